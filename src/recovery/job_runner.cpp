// The recovery job runner: download with progress and digest, checks, raw copy and read-back between Set-Disk calls.
#include "recovery/job_runner.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "foundation/command_runner.h"
#include "foundation/crypto.h"
#include "foundation/format.h"
#include "foundation/host.h"
#include "foundation/http_client.h"
#include "recovery/disk_writer.h"
#include "recovery/raw_disk.h"

namespace kelvo {

namespace {

constexpr std::size_t kCacheWriteSlice = 256 * 1024;

// One PowerShell run, two statements: read-only and offline belong to different parameter sets of
// Set-Disk, and the attributes can be changed only while the disk is still online.
std::string powerShellOf(const recoveryRunnerSettings& settings) {
  return settings.powerShell.empty() ? std::string("powershell") : settings.powerShell;
}

void setDiskOffline(const std::string& powerShell, std::int64_t disk) {
  std::string command =
      formatText("Set-Disk -Number %d -IsReadOnly $false; Set-Disk -Number %d -IsOffline $true", disk, disk);
  // The outcome does not matter: many USB sticks cannot go offline at all; their volumes are locked instead.
  (void)runCommand(powerShell, {"-NoProfile", "-Command", command}, window::shown);
}

void setDiskOnline(const std::string& powerShell, std::int64_t disk) {
  (void)runCommand(powerShell, {"-NoProfile", "-Command", formatText("Set-Disk -Number %d -IsOffline $false", disk)},
                   window::shown);
}

// Brings the disk back online when it goes, whatever path the write took: an offline disk drops out of
// the listing, and the user could not try again.
class onlineAgain {
 public:
  onlineAgain(std::string powerShell, std::int64_t disk) : powerShell_(std::move(powerShell)), disk_(disk) {}
  ~onlineAgain() { setDiskOnline(powerShell_, disk_); }
  onlineAgain(const onlineAgain&) = delete;
  onlineAgain& operator=(const onlineAgain&) = delete;

 private:
  std::string powerShell_;
  std::int64_t disk_;
};

void report(const progressFunc& progress, std::int64_t done, std::int64_t total) {
  if (progress && total > 0) progress(progressPercent(done, total));
}

void report(const diskProgressFunc& progress, diskStep step, std::int64_t done, std::int64_t total) {
  if (progress && total > 0) progress(step, progressPercent(done, total), done, total);
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::int64_t roundUp(std::int64_t n, std::int64_t unit) { return (n + unit - 1) / unit * unit; }

// Names Windows keeps for devices, in any letter case, with or without an extension.
bool reservedDeviceName(std::string_view name) {
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (auto& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9';
}

Error unopenedDisk(const Error& cause) { return Error::wrap("open target disk: ", cause); }

Result<std::unique_ptr<rawDisk>> openDisk(const recoveryRunnerSettings& settings, std::int64_t disk) {
  return settings.openDisk ? settings.openDisk(disk) : openPhysicalDisk(disk);
}

}  // namespace

recoveryRunnerSettings productRunnerSettings() {
  recoveryRunnerSettings settings;
  settings.openDisk = openPhysicalDisk;
  settings.cacheDir = recoveryCacheDir();
  settings.stallSeconds = kDownloadStallSeconds;
  settings.listDisks = [] { return listRemovableDisks(); };
  settings.lockVolumes = [](std::int64_t disk) { return lockDiskVolumes(disk, systemVolumes()); };
  // The tray runs unelevated: the disk is written by a writer process with an administrator's rights.
  settings.startWriter = childWriterStarter();
  return settings;
}

std::string recoveryCacheDir() {
  return joinPath(joinPath(getEnv("ProgramData"), "KelvoBackup"), "recovery-cache");
}

std::string cacheFileName(std::string_view imageURL) {
  // Query and fragment first: either may hold a "/" of its own.
  imageURL = imageURL.substr(0, imageURL.find_first_of("?#"));
  while (!imageURL.empty() && (imageURL.back() == '/' || imageURL.back() == '\\')) imageURL.remove_suffix(1);
  auto slash = imageURL.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? imageURL : imageURL.substr(slash + 1));
  for (auto& c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos) c = '_';
  }
  if (name.empty() || name == "." || name == "..") return "recovery-image";
  if (reservedDeviceName(name)) return "_" + name;
  return name;
}

std::string cacheFilePath(const std::string& cacheDir, std::string_view imageURL) {
  return joinPath(cacheDir, cacheFileName(imageURL));
}

int progressPercent(std::int64_t done, std::int64_t total) {
  double quotient = static_cast<double>(done) / static_cast<double>(total);
  return static_cast<int>(std::trunc(quotient * 100));
}

Result<sha256Digest> downloadWithProgress(const std::string& url, const std::string& filePath,
                                          const progressFunc& progress, int stallSeconds, const pieceWatch& watch) {
  const cancelToken cancel = watch.cancel;
  const std::function<bool()> stopWhen = watch.stopWhen;
  auto stopping = [cancel, stopWhen] { return cancel.requested() || (stopWhen && stopWhen()); };
  httpRequest request;
  request.url = url;
  request.stallSeconds = stallSeconds;
  // A silent server sends no piece to look between: the client asks as it waits.
  request.stopRequested = stopping;

  std::optional<ioFile> file;
  // Two buffers: one fills while the other's bytes are hashed.
  std::array<std::vector<char>, 2> buffers;
  std::size_t current = 0;
  std::size_t filled = 0;
  std::optional<std::int64_t> total;
  std::int64_t received = 0;
  // Hashed as it arrives, so that checking the checksum needs no second pass over the file.
  sha256Beside digest;
  auto lastActivity = std::chrono::steady_clock::now();

  auto flush = [&]() -> Status {
    if (filled == 0) return {};
    const std::span<const char> full(buffers[current].data(), filled);
    digest.add(full);
    // Written in slices of a few hundred KiB, as a file copier writes: measured on Linux, single 4 MiB
    // writes into the page cache took up to 2.5 times as long now and then, the slices never did.
    Status written;
    for (std::size_t at = 0; at < full.size() && written; at += kCacheWriteSlice)
      written = file->writeAll(full.subspan(at, std::min(kCacheWriteSlice, full.size() - at)));
    current ^= 1;
    filled = 0;
    return written;
  };

  Status sent = httpSend(
      request,
      [&](const httpResponseHead& head) -> Status {
        lastActivity = std::chrono::steady_clock::now();
        if (head.status != 200) return fail(formatText("download failed: %s", head.statusText));
        // Only a 200 touches the cache file: an error reply leaves an earlier download as it was.
        auto created = ioFile::createTruncate(filePath);
        if (!created) return std::unexpected(created.error());
        file = std::move(*created);
        for (auto& b : buffers) b.resize(kTransferBufferSize);
        total = head.contentLength;
        if (watch.bytes) watch.bytes(0, total);
        return {};
      },
      [&](std::span<const char> piece) -> Status {
        if (!file) return fail("download failed: body before the reply's head");
        if (stopping()) return fail("cancelled");
        lastActivity = std::chrono::steady_clock::now();
        const std::int64_t size = static_cast<std::int64_t>(piece.size());
        // The client hands over small pieces; they gather in a buffer, hashed and written when full.
        while (!piece.empty()) {
          std::vector<char>& buffer = buffers[current];
          std::size_t n = std::min(piece.size(), buffer.size() - filled);
          std::memcpy(buffer.data() + filled, piece.data(), n);
          filled += n;
          piece = piece.subspan(n);
          if (filled == buffer.size()) {
            if (auto ok = flush(); !ok) return ok;
          }
        }
        received += size;
        if (total) report(progress, received, *total);
        if (watch.bytes) watch.bytes(received, total);
        return {};
      });
  if (!sent) {
    if (stopping()) return fail("cancelled");
    // The client gives up on a silent server with a text of its own; the user reads what happened.
    if (stallSeconds > 0 && std::chrono::steady_clock::now() - lastActivity >= std::chrono::seconds(stallSeconds))
      return fail(formatText("download stalled: no data received for %d seconds", stallSeconds));
    return std::unexpected(sent.error());
  }
  if (!file) return fail("download failed: no reply");
  if (auto ok = flush(); !ok) return std::unexpected(ok.error());
  if (auto ok = file->close(); !ok) return std::unexpected(ok.error());
  return digest.finish();
}

Status verifyFileChecksum(const std::string& filePath, const std::string& expectedHex) {
  auto file = ioFile::openRead(filePath);
  if (!file) return std::unexpected(file.error());
  sha256 digest;
  std::vector<char> buffer(kTransferBufferSize);
  for (;;) {
    auto n = file->read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    digest.update(buffer.data(), *n);
  }
  return checkDigest(digest.finish(), expectedHex);
}

Status checkDigest(const sha256Digest& digest, const std::string& expectedHex) {
  if (!equalIgnoringCase(hexLower(digest), expectedHex)) return fail("checksum mismatch");
  return {};
}

std::string cancelledWriteText(std::int64_t disk) {
  return formatText("cancelled: disk %d holds an incomplete image; write it again before use", disk);
}

Status writeImageToDevice(rawDisk& device, ioFile& image, std::int64_t disk, const diskProgressFunc& progress,
                          std::stop_token stop, std::string_view checksum) {
  const std::int64_t sector = device.sectorSize();
  // Whole buffers are whole sectors only when the sector size divides the buffer (512 and 4096 do).
  if (sector <= 0 || static_cast<std::int64_t>(kTransferBufferSize) % sector != 0)
    return fail(formatText("disk %d has an unsupported sector size of %d bytes", disk, sector));
  const std::optional<std::int64_t> total = image.size();
  // Two buffers: the next piece is read while the last one is still being hashed.
  alignedBuffer buffers[2] = {alignedBuffer(kTransferBufferSize), alignedBuffer(kTransferBufferSize)};
  std::size_t current = 0;

  // Between pieces: what went down is flushed, so the disk holds whole pieces when it comes back online.
  auto stopped = [&](bool anyWritten) -> Status {
    if (!anyWritten) return fail("cancelled");
    (void)device.flush();
    return fail(cancelledWriteText(disk));
  };
  // The digest the disk must read back as: the checksum when there is one, else the image's own, taken
  // while writing. With a checksum nothing is hashed here, so the write goes as fast as the disk takes it.
  std::optional<sha256Beside> imageDigest;
  if (checksum.empty()) imageDigest.emplace();
  std::int64_t done = 0;
  for (;; current ^= 1) {
    if (stop.stop_requested()) return stopped(done > 0);
    const alignedBuffer& buffer = buffers[current];
    auto n = image.readFull(buffer.span());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (imageDigest) imageDigest->add(buffer.span().first(*n));
    // A disk takes whole sectors only: the last piece is padded with zeros.
    const auto whole = static_cast<std::size_t>(roundUp(static_cast<std::int64_t>(*n), sector));
    std::memset(buffer.data() + *n, 0, whole - *n);
    if (auto ok = device.write(buffer.span().first(whole)); !ok) return ok;
    done += static_cast<std::int64_t>(*n);
    if (total) report(progress, diskStep::writing, done, *total);
  }
  if (auto ok = device.flush(); !ok) return ok;
  const std::string expected = imageDigest ? hexLower(imageDigest->finish()) : std::string(checksum);
  const std::int64_t writtenBytes = done;

  // What the device holds now, read back from the medium and compared by digest.
  if (progress) progress(diskStep::verifying, 0, 0, writtenBytes);
  const Error mismatch =
      errorf("verification failed: the data read back from disk %d differs from the image", disk);
  sha256Beside diskDigest;
  std::int64_t checked = 0;
  for (; checked < writtenBytes; current ^= 1) {
    // Written whole but not yet checked: the disk cannot be trusted either.
    if (stop.stop_requested()) return stopped(true);
    const alignedBuffer& buffer = buffers[current];
    const auto piece = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), roundUp(writtenBytes - checked, sector)));
    auto n = device.readAt(checked, buffer.span().first(piece));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(mismatch);  // the disk ended before the image did
    const auto used =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(*n), writtenBytes - checked));
    diskDigest.add(buffer.span().first(used));
    checked += static_cast<std::int64_t>(used);
    report(progress, diskStep::verifying, checked, writtenBytes);
  }
  if (!equalIgnoringCase(hexLower(diskDigest.finish()), expected)) return std::unexpected(mismatch);
  return {};
}

Status writeImageToDisk(const std::string& filePath, const recoveryDisk& disk, const diskProgressFunc& progress,
                        const recoveryRunnerSettings& settings, std::string_view checksum) {
  auto image = ioFile::openRead(filePath);
  if (!image) return std::unexpected(image.error());
  return writeImageToDisk(*image, disk, progress, settings, {}, checksum);
}

Status writeImageToDisk(ioFile& image, const recoveryDisk& disk, const diskProgressFunc& progress,
                        const recoveryRunnerSettings& settings, std::stop_token stop, std::string_view checksum) {
  const std::int64_t number = disk.Number;
  const std::optional<std::int64_t> size = image.size();
  if (!size)
    return fail(formatText("the size of the recovery image %s cannot be read; nothing was written", image.path()));
  if (*size == 0) return fail("the recovery image is empty; nothing was written");

  // Windows gives a disk number to the next disk plugged in: the number alone does not say it is the same.
  auto listed = settings.listDisks ? settings.listDisks() : listRemovableDisks();
  if (!listed) return fail(Error::wrap(formatText("disk %d cannot be checked before writing: ", number), listed.error()));
  auto same = std::ranges::find_if(*listed, [&](const recoveryDisk& d) { return d.Number == number; });
  if (same == listed->end() || same->Name != disk.Name || same->SizeBytes != disk.SizeBytes)
    return fail(formatText("disk %d changed since the job started; nothing was written", number));

  {
    auto probe = openDisk(settings, number);
    if (!probe) return fail(unopenedDisk(probe.error()));
    const std::int64_t length = (*probe)->length();
    const std::int64_t needed = roundUp(*size, std::max<std::int64_t>((*probe)->sectorSize(), 1));
    if (auto ok = (*probe)->close(); !ok) return ok;
    if (needed > length)
      return fail(formatText("the recovery image (%d bytes) does not fit on disk %d (%d bytes)", *size, number, length));
  }

  if (stop.stop_requested()) return fail("cancelled");
  // Declared in this order so that they go in the reverse one: the device is closed first, then the
  // volume locks are let go, then the disk comes back online.
  const std::string powerShell = powerShellOf(settings);
  setDiskOffline(powerShell, number);
  onlineAgain online(powerShell, number);
  auto locks = settings.lockVolumes ? settings.lockVolumes(number) : lockDiskVolumes(number, systemVolumes());
  if (!locks) return std::unexpected(locks.error());
  auto device = openDisk(settings, number);
  if (!device) return fail(unopenedDisk(device.error()));
  if (auto ok = writeImageToDevice(**device, image, number, progress, stop, checksum); !ok) return ok;
  return (*device)->close();
}

namespace {

// The privileged step in this process: for a tray that already has the rights, and for tests.
class inProcessWriter final : public diskWriter {
 public:
  inProcessWriter(const recoveryRunnerSettings& settings, recoveryDisk disk, std::string image, std::string checksum)
      : settings_(settings), disk_(std::move(disk)), image_(std::move(image)), checksum_(std::move(checksum)) {}
  Status write(const diskProgressFunc& progress) override {
    auto image = ioFile::openRead(image_);
    if (!image) return std::unexpected(image.error());
    // What the disk reads back as is held against the checksum: a file changed since the download was
    // checked does not pass.
    return writeImageToDisk(*image, disk_, progress, settings_, stop_.get_token(), checksum_);
  }
  void cancel() override { stop_.request_stop(); }

 private:
  const recoveryRunnerSettings& settings_;
  recoveryDisk disk_;
  std::string image_;
  std::string checksum_;
  std::stop_source stop_;
};

Result<std::unique_ptr<diskWriter>> startWriter(const recoveryRunnerSettings& settings, const recoveryDisk& disk,
                                                const std::string& image, const std::string& checksum) {
  if (settings.startWriter) return settings.startWriter(disk, image, checksum);
  // A job that will not be able to write fails now rather than after a long download.
  auto device = openDisk(settings, disk.Number);
  if (!device) return fail(unopenedDisk(device.error()));
  (void)(*device)->close();
  return std::make_unique<inProcessWriter>(settings, disk, image, checksum);
}

}  // namespace

void runRecoveryJob(trayApp& app, const recoveryRunnerSettings& settings, const std::string& id,
                    const recoveryDisk& disk, const std::string& imageURL, const std::string& checksum,
                    jobClaim claim, cancelToken cancel) {
  // The claim goes first, so that whoever sees the final state can start the next job at once.
  auto finish = [&](const std::string& status, const std::string& message, int progress) {
    claim.release();
    app.updateRecoveryJob(id, status, message, progress);
  };
  auto phase = [&](const char* status, const char* message) {
    return [&app, &id, status, message](int percent) { app.updateRecoveryJob(id, status, message, percent); };
  };
  // Each phase counts its bytes and its pace afresh.
  transferRate rate;
  const bytesFunc bytes = [&](std::int64_t done, std::optional<std::int64_t> total) {
    rate.add(transferRate::clock::now(), done);
    app.updateRecoveryBytes(id, done, total, rate.perSecond());
  };
  const pieceWatch watch{cancel, bytes, {}};
  auto cancelled = [&] {
    if (!cancel.requested()) return false;
    finish("failed", "cancelled", -1);
    return true;
  };

  app.updateRecoveryJob(id, "downloading", "Downloading recovery image", 0);
  if (cancelled()) return;
  const std::string cacheFile = cacheFilePath(settings.cacheDir, imageURL);

  // Started before the download: an approval the writer needs is asked for while the user is at the page,
  // and it waits for the image. Whatever ends the job before the write lets it go without writing.
  auto writer = startWriter(settings, disk, cacheFile, checksum);
  if (!writer) {
    finish("failed", writer.error().text(), -1);
    return;
  }
  std::error_code ignored;
  std::filesystem::create_directories(fsPath(settings.cacheDir), ignored);

  // A writer that refuses its job (a disk gone, an image it will not take) says so while the download
  // runs: the download stops then, and the job ends with the writer's text.
  pieceWatch downloadWatch = watch;
  downloadWatch.stopWhen = [&writer] { return (*writer)->ended(); };
  auto digest = downloadWithProgress(imageURL, cacheFile, phase("downloading", "Downloading recovery image"),
                                     settings.stallSeconds, downloadWatch);
  if (!digest && !cancel.requested() && (*writer)->ended()) {
    Status refused = (*writer)->write(nullptr);
    writer->reset();
    finish("failed", refused ? std::string("the disk writer ended before writing") : refused.error().text(), -1);
    return;
  }
  if (!digest) {
    writer->reset();
    finish("failed", cancel.requested() ? std::string("cancelled") : digest.error().text(), -1);
    return;
  }
  if (cancelled()) return;
  if (!checksum.empty()) {
    app.updateRecoveryJob(id, "verifying", "Verifying checksum", 0);
    // The cache file is the one just written, and its digest was taken on the way in.
    if (auto ok = checkDigest(*digest, checksum); !ok) {
      writer->reset();
      finish("failed", ok.error().text(), -1);
      return;
    }
    if (cancelled()) return;
  }
  rate = {};
  app.updateRecoveryJob(id, "writing", "Writing image to USB", 0);
  auto writing = phase("writing", "Writing image to USB");
  auto validating = phase("validating", "Verifying written data");
  diskStep step = diskStep::writing;
  bool cancelSent = false;
  auto onDisk = [&](diskStep now, int percent, std::int64_t done, std::int64_t total) {
    if (now != step) rate = {};
    step = now;
    (now == diskStep::writing ? writing : validating)(percent);
    bytes(done, total);
    // The writer looks for a cancel between its pieces, and reports after each one.
    if (cancel.requested() && !cancelSent) {
      cancelSent = true;
      (*writer)->cancel();
    }
  };
  if (cancelled()) return;
  auto written = (*writer)->write(onDisk);
  writer->reset();
  if (!written) {
    finish("failed", written.error().text(), -1);
    return;
  }
  finish("completed", "Recovery media created", 100);
}

}  // namespace kelvo
