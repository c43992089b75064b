// One recovery job's work: download the image into the cache, check it, write it onto the disk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"
#include "recovery/disk_list.h"
#include "recovery/job_registry.h"
#include "recovery/raw_disk.h"
#include "recovery/volume_lock.h"
#include "tray_app.h"

namespace kelvo {

// One buffer of this size per transfer, reused for every piece: memory does not grow with the image.
inline constexpr std::size_t kTransferBufferSize = 4 * 1024 * 1024;
// A download that receives no byte for this long fails.
inline constexpr int kDownloadStallSeconds = 60;

// Called with a whole percent of the current phase.
using progressFunc = std::function<void(int)>;
// Called with the bytes of the current phase done so far, and its total when known.
using bytesFunc = std::function<void(std::int64_t done, std::optional<std::int64_t> total)>;
// What a download looks at between pieces, besides the percent.
struct pieceWatch {
  cancelToken cancel{};  // a request to stop; a fresh token is never requested
  bytesFunc bytes{};     // may be empty
  // Another reason to stop, asked as often as the cancel; may be empty.
  std::function<bool()> stopWhen{};
};
// The two steps on the device, each reported from 0 to 100, with the bytes done of the step's total.
enum class diskStep { writing, verifying };
using diskProgressFunc = std::function<void(diskStep, int percent, std::int64_t done, std::int64_t total)>;

using sha256Digest = std::array<std::uint8_t, 32>;
// The online USB disks, as the disk listing reports them.
using diskLister = std::function<Result<std::vector<recoveryDisk>>()>;
// Locks and dismounts the mounted volumes of a disk number until the result goes.
using volumeLocker = std::function<Result<volumeLocks>(std::int64_t)>;

// The privileged step of one job as the runner sees it: started with the job, before the download, so
// that whatever it needs (the administrator's approval) is asked for while the user is at the page.
class diskWriter {
 public:
  virtual ~diskWriter() = default;
  // The image is complete in the cache: write it. Returns once the writer has ended, with its outcome.
  virtual Status write(const diskProgressFunc& progress) = 0;
  // Asks the writer to stop between pieces; write then returns the writer's text for it.
  virtual void cancel() = 0;
  // Whether the writer has ended already, before any write (it refused what it was given, or died):
  // write then returns that outcome at once.
  virtual bool ended() { return false; }
};
// Starts the writer for the disk as listed when the job started, the cache file and the job's checksum.
using writerStarter = std::function<Result<std::unique_ptr<diskWriter>>(
    const recoveryDisk& disk, const std::string& imagePath, const std::string& checksum)>;

// What the runner touches outside itself. Members left empty take the product's own, but for
// startWriter: empty writes in this process, with the members above it.
struct recoveryRunnerSettings {
  diskOpener openDisk;  // empty: openPhysicalDisk
  std::string cacheDir;
  int stallSeconds = kDownloadStallSeconds;
  diskLister listDisks;      // empty: listRemovableDisks
  volumeLocker lockVolumes;  // empty: lockDiskVolumes on the system's volumes
  std::string powerShell;    // the program Set-Disk runs in; empty: "powershell" on PATH
  writerStarter startWriter;
};

// What the product runs with: the platform's disk devices, the cache under ProgramData, 60 s, and the
// privileged step in a writer process of its own (disk_writer.h).
recoveryRunnerSettings productRunnerSettings();

// ProgramData + "KelvoBackup" + "recovery-cache"; an empty ProgramData is not replaced by a default,
// so the cache then lies relative to the working directory.
std::string recoveryCacheDir();
// The last element of the address's path (after the last "/" or "\", trailing ones dropped), without
// query and fragment, made a name every system accepts: characters Windows forbids become "_", a
// reserved device name (CON, NUL, COM1, ... with or without an extension) gets a "_" in front, and an
// empty name (or "." or "..") becomes "recovery-image".
std::string cacheFileName(std::string_view imageURL);
std::string cacheFilePath(const std::string& cacheDir, std::string_view imageURL);

// The whole-number part of done / total * 100, the quotient formed first, in double precision.
int progressPercent(std::int64_t done, std::int64_t total);

// GET into filePath, created (or emptied) only once the server has answered 200; the SHA-256 of the
// body, computed as it arrives. A cancel stops it with "cancelled", the file left as it is.
Result<sha256Digest> downloadWithProgress(const std::string& url, const std::string& filePath,
                                          const progressFunc& progress, int stallSeconds = kDownloadStallSeconds,
                                          const pieceWatch& watch = {});
// SHA-256 of the file against the expected hexadecimal digest, letter case ignored.
Status verifyFileChecksum(const std::string& filePath, const std::string& expectedHex);
// A digest against the expected hexadecimal text, letter case ignored: "checksum mismatch".
Status checkDigest(const sha256Digest& digest, const std::string& expectedHex);

// What a write stopped on request leaves on the disk.
std::string cancelledWriteText(std::int64_t disk);

// The writer's work on an open disk: the image from byte 0 in whole sectors (the last one padded with
// zeros), flushed, then read back from the device and its SHA-256 compared with the checksum (hexadecimal,
// letter case ignored) or, without one, with the image's, computed while writing. Needs nothing of the
// tray, so it can run wherever the device is open. A stop request is honoured between pieces: what was
// written is flushed, and the error says the disk holds an incomplete image ("cancelled" alone when
// nothing was written yet).
Status writeImageToDevice(rawDisk& device, ioFile& image, std::int64_t disk, const diskProgressFunc& progress,
                          std::stop_token stop = {}, std::string_view checksum = {});

// The image onto the chosen disk. Before anything is touched: the image is not empty, the disk is still
// listed with the same name and size, and the image fits. Then the disk goes offline, its volumes are
// locked and dismounted, the image is written and verified, the device is closed, the locks are let go,
// and the disk comes back online, on every path once it was taken offline.
Status writeImageToDisk(const std::string& filePath, const recoveryDisk& disk, const diskProgressFunc& progress,
                        const recoveryRunnerSettings& settings, std::string_view checksum = {});
// The same with the image already open (the writer holds it shut to other writers for the whole job).
Status writeImageToDisk(ioFile& image, const recoveryDisk& disk, const diskProgressFunc& progress,
                        const recoveryRunnerSettings& settings, std::stop_token stop = {},
                        std::string_view checksum = {});

// The job from "downloading" to "completed" or "failed", reported through the registry with the bytes
// and pace of each phase. The claim, when given, is let go just before the last report. A cancel ends
// the job "failed" with "cancelled", or, once the write has begun, with cancelledWriteText.
void runRecoveryJob(trayApp& app, const recoveryRunnerSettings& settings, const std::string& id,
                    const recoveryDisk& disk, const std::string& imageURL, const std::string& checksum,
                    jobClaim claim = {}, cancelToken cancel = {});

}  // namespace kelvo
