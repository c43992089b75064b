// The recovery job runner: download with progress, SHA-256 check, raw copy between Set-Disk calls.
#include "recovery/job_runner.h"

#include <algorithm>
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
#include "recovery/raw_disk.h"

namespace kelvo {

namespace {

void setDisk(std::int64_t disk, bool offline) {
  std::string command = offline ? formatText("Set-Disk -Number %d -IsReadOnly $false -IsOffline $true", disk)
                                 : formatText("Set-Disk -Number %d -IsOffline $false", disk);
  // The outcome does not matter: a disk that stays online fails at the open or the write instead.
  (void)runCommand("powershell", {"-NoProfile", "-Command", command}, window::shown);
}

void report(const progressFunc& progress, std::int64_t done, std::int64_t total) {
  if (progress && total > 0) progress(progressPercent(done, total));
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

recoveryRunnerSettings productRunnerSettings() {
  return recoveryRunnerSettings{physicalDrivePath, recoveryCacheDir(), kDownloadStallSeconds};
}

std::string recoveryCacheDir() {
  return joinPath(joinPath(getEnv("ProgramData"), "KelvoBackup"), "recovery-cache");
}

std::string cacheFileName(std::string_view imageURL) {
  while (!imageURL.empty() && (imageURL.back() == '/' || imageURL.back() == '\\')) imageURL.remove_suffix(1);
  auto slash = imageURL.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? imageURL : imageURL.substr(slash + 1));
}

std::string cacheFilePath(const std::string& cacheDir, std::string_view imageURL) {
  return joinPath(cacheDir, cacheFileName(imageURL));
}

int progressPercent(std::int64_t done, std::int64_t total) {
  double quotient = static_cast<double>(done) / static_cast<double>(total);
  return static_cast<int>(std::trunc(quotient * 100));
}

Status downloadWithProgress(const std::string& url, const std::string& filePath, const progressFunc& progress,
                            int stallSeconds) {
  httpRequest request;
  request.url = url;
  request.stallSeconds = stallSeconds;

  std::optional<ioFile> file;
  std::vector<char> buffer;
  std::size_t filled = 0;
  std::optional<std::int64_t> total;
  std::int64_t received = 0;
  auto lastActivity = std::chrono::steady_clock::now();

  auto flush = [&]() -> Status {
    if (filled == 0) return {};
    auto written = file->writeAll(std::span<const char>(buffer.data(), filled));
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
        buffer.resize(kTransferBufferSize);
        total = head.contentLength;
        return {};
      },
      [&](std::span<const char> piece) -> Status {
        if (!file) return fail("download failed: body before the reply's head");
        lastActivity = std::chrono::steady_clock::now();
        const std::int64_t size = static_cast<std::int64_t>(piece.size());
        // The client hands over small pieces; they gather in the one buffer, written when full.
        while (!piece.empty()) {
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
        return {};
      });
  if (!sent) {
    // The client gives up on a silent server with a text of its own; the user reads what happened.
    if (stallSeconds > 0 && std::chrono::steady_clock::now() - lastActivity >= std::chrono::seconds(stallSeconds))
      return fail(formatText("download stalled: no data received for %d seconds", stallSeconds));
    return sent;
  }
  if (!file) return fail("download failed: no reply");
  if (auto ok = flush(); !ok) return ok;
  return file->close();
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
  if (!equalIgnoringCase(hexLower(digest.finish()), expectedHex)) return fail("checksum mismatch");
  return {};
}

Status writeImageToDisk(const std::string& filePath, std::int64_t disk, const progressFunc& progress,
                        const deviceNamer& device) {
  setDisk(disk, true);
  auto image = ioFile::openRead(filePath);
  if (!image) return std::unexpected(image.error());
  // Declared after the image, so on every early return the device is closed first.
  auto target = ioFile::openDevice(device ? device(disk) : physicalDrivePath(disk));
  if (!target) return fail(Error::wrap("open target disk: ", target.error()));

  const std::optional<std::int64_t> total = image->size();
  std::vector<char> buffer(kTransferBufferSize);
  std::int64_t written = 0;
  for (;;) {
    // Whole buffers keep every write but the last a multiple of the device's sector size.
    auto n = image->readFull(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto ok = target->writeAll(std::span<const char>(buffer.data(), *n)); !ok) return ok;
    written += static_cast<std::int64_t>(*n);
    if (total) report(progress, written, *total);
  }
  // The copy counts as complete only once the device has taken it all; a failure leaves the disk offline.
  if (auto ok = target->sync(); !ok) return ok;
  setDisk(disk, false);
  Status closed = target->close();
  (void)image->close();
  return closed;
}

void runRecoveryJob(trayApp& app, const recoveryRunnerSettings& settings, const std::string& id, std::int64_t disk,
                    const std::string& imageURL, const std::string& checksum, jobClaim claim) {
  // The claim goes first, so that whoever sees the final state can start the next job at once.
  auto finish = [&](const std::string& status, const std::string& message, int progress) {
    claim.release();
    app.updateRecoveryJob(id, status, message, progress);
  };
  auto phase = [&](const char* status, const char* message) {
    return [&app, &id, status, message](int percent) { app.updateRecoveryJob(id, status, message, percent); };
  };

  app.updateRecoveryJob(id, "downloading", "Downloading recovery image", 0);
  std::error_code ignored;
  std::filesystem::create_directories(fsPath(settings.cacheDir), ignored);
  const std::string cacheFile = cacheFilePath(settings.cacheDir, imageURL);

  if (auto ok = downloadWithProgress(imageURL, cacheFile, phase("downloading", "Downloading recovery image"),
                                     settings.stallSeconds);
      !ok) {
    finish("failed", ok.error().text(), -1);
    return;
  }
  if (!checksum.empty()) {
    app.updateRecoveryJob(id, "verifying", "Verifying checksum", 0);
    if (auto ok = verifyFileChecksum(cacheFile, checksum); !ok) {
      finish("failed", ok.error().text(), -1);
      return;
    }
  }
  app.updateRecoveryJob(id, "writing", "Writing image to USB", 0);
  if (auto ok = writeImageToDisk(cacheFile, disk, phase("writing", "Writing image to USB"), settings.device); !ok) {
    finish("failed", ok.error().text(), -1);
    return;
  }
  finish("completed", "Recovery media created", 100);
}

}  // namespace kelvo
