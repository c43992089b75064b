// Downloading the recovery image into the cache with progress and digest, and the cache's file names.
#include "recovery/image_download.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "foundation/crypto.h"
#include "foundation/file_replace.h"
#include "foundation/format.h"
#include "foundation/host.h"
#include "foundation/http_client.h"
#include "foundation/text.h"
#include "writer/disk_copy.h"
#include "writer/raw_disk.h"

namespace kelvo {

namespace {

constexpr std::size_t kCacheWriteSlice = 256 * 1024;

void report(const progressFunc& progress, std::int64_t done, std::int64_t total) {
  if (progress && total > 0) progress(progressPercent(done, total));
}

// Names Windows keeps for devices, in any letter case, with or without an extension.
bool reservedDeviceName(std::string_view name) {
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (const char* device : {"CON", "PRN", "AUX", "NUL"})
    if (equalsIgnoringAsciiCase(base, device)) return true;
  return base.size() == 4 && (startsWithIgnoringAsciiCase(base, "COM") || startsWithIgnoringAsciiCase(base, "LPT")) &&
         base[3] >= '1' && base[3] <= '9';
}

// Temporary names tried before a download gives up: a name taken means a leftover of this very
// process id, so a handful is plenty.
constexpr unsigned kTempNameAttempts = 16;

Error imageTooLarge(const std::string& size, const recoveryDisk& disk) {
  return errorf("the recovery image (%s bytes) does not fit on disk %d (%d bytes)", size, disk.Number, disk.SizeBytes);
}

}  // namespace

std::string userRecoveryCacheDir() { return joinPath(recoveryCacheDir(), userCacheFolderName()); }

Status judgeCacheFolder(const std::string& folder, const cacheFolderFacts& facts) {
  auto refuse = [&](const char* why) {
    return fail(errorf("the recovery cache folder %s cannot be used: %s", folder, why));
  };
  if (!facts.Exists) return refuse("it does not exist");
  // A link could lead the download anywhere its maker chose.
  if (facts.IsLink) return refuse("it is a link to another place");
  if (!facts.IsDirectory) return refuse("it is not a folder");
  if (!facts.OwnedByUser) return refuse("it belongs to another account");
  if (facts.WritableByOthers) return refuse("other accounts may change what is in it");
  return {};
}

Status prepareCacheFolder(const std::string& folder) {
  auto facts = readCacheFolderFacts(folder);
  if (facts && !facts->Exists) {
    std::error_code ignored;
    const std::filesystem::path parent = fsPath(folder).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
    if (auto made = makePrivateFolder(folder); !made) return made;
    facts = readCacheFolderFacts(folder);
  }
  if (!facts) return std::unexpected(facts.error());
  return judgeCacheFolder(folder, *facts);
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

Result<sha256Digest> downloadWithProgress(const std::string& url, const std::string& filePath,
                                          const progressFunc& progress, int stallSeconds, const pieceWatch& watch) {
  const std::filesystem::path folder = fsPath(filePath).parent_path();
  if (auto ready = prepareCacheFolder(folder.empty() ? std::string(".") : pathText(folder)); !ready)
    return std::unexpected(ready.error());

  const cancelToken cancel = watch.cancel;
  const std::function<bool()> stopWhen = watch.stopWhen;
  auto stopping = [cancel, stopWhen] { return cancel.requested() || (stopWhen && stopWhen()); };
  httpRequest request;
  request.url = url;
  request.stallSeconds = stallSeconds;
  // A silent server sends no piece to look between: the client asks as it waits.
  request.stopRequested = stopping;

  std::optional<freshFile> file;
  std::string tempPath;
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
  // Whatever ends the download early leaves no part of it behind under any name.
  auto abandon = [&](Error error) -> Result<sha256Digest> {
    file.reset();
    if (!tempPath.empty()) (void)removeCacheName(tempPath);
    return fail(std::move(error));
  };

  Status sent = httpSend(
      request,
      [&](const httpResponseHead& head) -> Status {
        lastActivity = std::chrono::steady_clock::now();
        if (head.status != 200) return fail(formatText("download failed: %s", head.statusText));
        if (watch.disk && head.contentLength && *head.contentLength > watch.disk->SizeBytes)
          return fail(imageTooLarge(std::to_string(*head.contentLength), *watch.disk));
        // Only a 200 touches the cache: an error reply leaves an earlier download as it was. Leftovers
        // of a download killed midway go first.
        removeLeftoverTempFiles(filePath);
        for (unsigned attempt = 0; attempt < kTempNameAttempts && !file; ++attempt) {
          tempPath = tempFileName(filePath, attempt);
          auto created = freshFile::create(tempPath);
          if (created) {
            file = std::move(*created);
          } else if (attempt + 1 == kTempNameAttempts) {
            tempPath.clear();  // not ours to remove
            return std::unexpected(created.error());
          }
        }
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
        // A body without a length (or a packed one) is bounded by the disk as it arrives.
        if (watch.disk && received + size > watch.disk->SizeBytes)
          return fail(imageTooLarge("more than " + std::to_string(watch.disk->SizeBytes), *watch.disk));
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
    if (stopping()) return abandon(Error("cancelled"));
    // The client gives up on a silent server with a text of its own; the user reads what happened.
    if (stallSeconds > 0 && std::chrono::steady_clock::now() - lastActivity >= std::chrono::seconds(stallSeconds))
      return abandon(errorf("download stalled: no data received for %d seconds", stallSeconds));
    return abandon(sent.error());
  }
  if (!file) return fail("download failed: no reply");
  if (auto ok = flush(); !ok) return abandon(ok.error());
  if (auto ok = file->close(); !ok) return abandon(ok.error());
  if (auto ok = moveIntoPlace(tempPath, filePath); !ok) return abandon(ok.error());
  return digest.finish();
}

Result<freshFile> createFreshTemp(const std::string& filePath, std::string& tempPath) {
  removeLeftoverTempFiles(filePath);
  for (unsigned attempt = 0;; ++attempt) {
    tempPath = tempFileName(filePath, attempt);
    auto created = freshFile::create(tempPath);
    if (created || attempt + 1 == kTempNameAttempts) {
      if (!created) tempPath.clear();  // not ours to remove
      return created;
    }
  }
}

Status verifyFileChecksum(const std::string& filePath, const std::string& expectedHex) {
  auto file = ioFile::openRead(filePath);
  if (!file) return std::unexpected(file.error());
  auto digest = fileDigest(*file);
  if (!digest) return std::unexpected(digest.error());
  return checkDigest(*digest, expectedHex);
}

}  // namespace kelvo
