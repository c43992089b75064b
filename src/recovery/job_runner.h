// One recovery job's work: download the image into the cache, check it, write it onto the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "recovery/job_registry.h"
#include "tray_app.h"

namespace kelvo {

// One buffer of this size per transfer, reused for every piece: memory does not grow with the image.
inline constexpr std::size_t kTransferBufferSize = 4 * 1024 * 1024;
// A download that receives no byte for this long fails.
inline constexpr int kDownloadStallSeconds = 60;

// Called with a whole percent of the current phase.
using progressFunc = std::function<void(int)>;
// Names the device written for a disk number.
using deviceNamer = std::function<std::string(std::int64_t)>;

struct recoveryRunnerSettings {
  deviceNamer device;
  std::string cacheDir;
  int stallSeconds = kDownloadStallSeconds;
};

// What the product runs with: the platform's disk devices, the cache under ProgramData, 60 s.
recoveryRunnerSettings productRunnerSettings();

// ProgramData + "KelvoBackup" + "recovery-cache"; an empty ProgramData is not replaced by a default,
// so the cache then lies relative to the working directory.
std::string recoveryCacheDir();
// The last element of the address taken as a path (after the last "/" or "\", trailing ones
// dropped), query included.
std::string cacheFileName(std::string_view imageURL);
std::string cacheFilePath(const std::string& cacheDir, std::string_view imageURL);

// The whole-number part of done / total * 100, the quotient formed first, in double precision.
int progressPercent(std::int64_t done, std::int64_t total);

// GET into filePath, created (or emptied) only once the server has answered 200.
Status downloadWithProgress(const std::string& url, const std::string& filePath, const progressFunc& progress,
                            int stallSeconds = kDownloadStallSeconds);
// SHA-256 of the file against the expected hexadecimal digest, letter case ignored.
Status verifyFileChecksum(const std::string& filePath, const std::string& expectedHex);
// Takes the disk offline, copies the image onto its device from byte 0, brings it online after a
// complete copy only.
Status writeImageToDisk(const std::string& filePath, std::int64_t disk, const progressFunc& progress,
                        const deviceNamer& device);

// The job from "downloading" to "completed" or "failed", reported through the registry. The claim,
// when given, is let go just before the last report.
void runRecoveryJob(trayApp& app, const recoveryRunnerSettings& settings, const std::string& id, std::int64_t disk,
                    const std::string& imageURL, const std::string& checksum, jobClaim claim = {});

}  // namespace kelvo
