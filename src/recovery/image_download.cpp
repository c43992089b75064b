// Downloading the recovery image into the cache with progress and digest, and the cache's file names.
#include "recovery/image_download.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/crypto.h"
#include "foundation/file_replace.h"
#include "foundation/format.h"
#include "foundation/host.h"
#include "foundation/http_client.h"
#include "foundation/json_depth.h"
#include "foundation/native_file.h"
#include "foundation/text.h"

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

// A record is a few hundred bytes; anything much larger is not one.
constexpr std::size_t kMaxRecordBytes = 16 * 1024;

// A value that can go into a request header as it is: printable ASCII, of a sensible length.
bool headerSafe(std::string_view value) {
  return value.size() <= 512 && std::ranges::all_of(value, [](char c) { return c >= 0x20 && c < 0x7f; });
}

// A count of decimal digits only; -1 for anything else, or one too large.
std::int64_t parseCount(std::string_view text) {
  if (text.empty() || text.size() > 18 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return -1;
  std::int64_t value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

// A file of the cache opened for reading as the writer opens an image: its last element never followed,
// a FIFO never waited on, and only a regular file with one name accepted.
Result<ioFile> openCacheFile(const std::string& path) {
  auto file = ioFile::openImage(path);
  if (!file) return fail(file.error());
  auto facts = file->readImageFacts();
  if (!facts) return fail(facts.error());
  if (!facts->regular || facts->links != 1) return fail(errorf("open %s: not a regular file with one name", path));
  return file;
}

// A small file of the cache whole; nullopt when it is missing, not a plain file, or larger than `most`.
std::optional<std::string> readSmallCacheFile(const std::string& path, std::size_t most) {
  auto file = openCacheFile(path);
  if (!file) return std::nullopt;
  std::string text(most + 1, '\0');
  auto n = file->readFull(text);
  if (!n || *n > most) return std::nullopt;
  text.resize(*n);
  return text;
}

// The digest and size of the file at a cache file's name, read as openCacheFile opens it; a cancel or a
// stop request is looked at between pieces.
struct keptFile {
  sha256Digest Digest{};
  std::int64_t Size = 0;
};
Result<keptFile> readKeptFile(const std::string& path, const pieceWatch& watch) {
  auto file = openCacheFile(path);
  if (!file) return fail(file.error());
  std::array<std::vector<char>, 2> buffers;
  for (auto& b : buffers) b.resize(kTransferBufferSize);
  sha256Beside digest;
  keptFile kept;
  for (std::size_t current = 0;; current ^= 1) {
    if (watch.cancel.stop_requested() || (watch.stopWhen && watch.stopWhen())) return fail(cancelledError());
    auto n = file->readFull(buffers[current]);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    digest.add(std::span<const char>(buffers[current].data(), *n));
    kept.Size += static_cast<std::int64_t>(*n);
  }
  kept.Digest = digest.finish();
  return kept;
}

// A file used again: its download phase shown as done.
void reportKept(const progressFunc& progress, const pieceWatch& watch, std::int64_t size) {
  if (progress) progress(100);
  if (watch.bytes) watch.bytes(size, size);
}

Status prepareFolderOf(const std::string& filePath) {
  const std::filesystem::path folder = fsPath(filePath).parent_path();
  return prepareCacheFolder(folder.empty() ? std::string(".") : pathText(folder));
}

Error imageTooLarge(const std::string& size, const recoveryDisk& disk) {
  return Error(imageDoesNotFitText(size, disk.Number, disk.SizeBytes));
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
  if (!facts) return fail(facts.error());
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

std::string downloadRecordPath(const std::string& filePath) { return filePath + ".download.json"; }

std::string downloadRecordText(const downloadRecord& record) {
  nlohmann::ordered_json j;
  j["url"] = record.URL;
  j["size"] = record.Size;
  j["sha256"] = record.SHA256;
  j["etag"] = record.ETag;
  j["last_modified"] = record.LastModified;
  return j.dump();
}

std::optional<downloadRecord> parseDownloadRecord(std::string_view text) {
  if (text.size() > kMaxRecordBytes || !checkJSONDepth(text)) return std::nullopt;
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto textOf = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  downloadRecord record;
  auto url = textOf("url");
  auto digest = textOf("sha256");
  auto etag = textOf("etag");
  auto lastModified = textOf("last_modified");
  auto size = j.find("size");
  if (!url || !digest || !etag || !lastModified || size == j.end() || !size->is_number_integer() ||
      size->get<std::int64_t>() < 0)
    return std::nullopt;
  if (digest->size() != 64 ||
      !std::ranges::all_of(*digest, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  if ((etag->empty() && lastModified->empty()) || !headerSafe(*etag) || !headerSafe(*lastModified)) return std::nullopt;
  record.URL = std::move(*url);
  record.Size = size->get<std::int64_t>();
  record.SHA256 = std::move(*digest);
  record.ETag = std::move(*etag);
  record.LastModified = std::move(*lastModified);
  return record;
}

namespace {

// One download into the cache: the attempts of one image, with what they share.
class imageTransfer {
 public:
  imageTransfer(const std::string& url, const std::string& filePath, const progressFunc& progress, int stallSeconds,
                const pieceWatch& watch)
      : url_(url),
        filePath_(filePath),
        recordPath_(downloadRecordPath(filePath)),
        progress_(progress),
        stallSeconds_(stallSeconds),
        watch_(watch) {}
  ~imageTransfer() { discardPart(); }
  imageTransfer(const imageTransfer&) = delete;
  imageTransfer& operator=(const imageTransfer&) = delete;

  Result<sha256Digest> run(bool mayAskIfChanged) {
    if (mayAskIfChanged) known_ = readRecordOfCacheFile();
    auto failedSince = std::chrono::steady_clock::now();
    int failuresInRow = 0;
    std::int64_t mostKept = 0;
    for (;;) {
      const attemptEnd end = attempt();
      switch (end.kind) {
        case attemptEnd::complete: return finish();
        case attemptEnd::notModified:
          if (auto kept = keptFileStillRecorded()) return *kept;
          known_.reset();  // the file is not what the record says: fetched whole, unconditionally
          continue;
        case attemptEnd::final: return abandon(*end.error);
        case attemptEnd::broken: break;
      }
      // Broken: retried only once a body had begun; a server that never sent one is not asked again.
      if (!bodyBegun_) return abandon(*end.error);
      const auto now = std::chrono::steady_clock::now();
      if (received_ > mostKept || failuresInRow == 0) {
        mostKept = std::max(mostKept, received_);
        failuresInRow = 0;
        failedSince = now;
      }
      const auto delay = std::chrono::milliseconds(kFirstResumeDelayMilliseconds << failuresInRow);
      ++failuresInRow;
      if (failuresInRow > kResumeRetries ||
          (stallSeconds_ > 0 && now + delay - failedSince >= std::chrono::seconds(stallSeconds_)))
        return abandon(*end.error);
      if (!waitOrStop(delay)) return abandon(cancelledError());
    }
  }

 private:
  struct attemptEnd {
    enum kindOf { complete, notModified, broken, final } kind;
    std::optional<Error> error;
  };

  bool stopping() const { return watch_.cancel.stop_requested() || (watch_.stopWhen && watch_.stopWhen()); }

  // Sleeps for `delay` unless asked to stop first; false when asked.
  bool waitOrStop(std::chrono::milliseconds delay) const {
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
      if (stopping()) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
    }
    return !stopping();
  }

  // The record, when it names this address and the size of a regular file at the cache file's name.
  std::optional<downloadRecord> readRecordOfCacheFile() const {
    auto text = readSmallCacheFile(recordPath_, kMaxRecordBytes);
    if (!text) return std::nullopt;
    auto record = parseDownloadRecord(*text);
    if (!record || record->URL != urlWithoutCredentials(url_)) return std::nullopt;
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(fsPath(filePath_), ec);
    if (ec || !std::filesystem::is_regular_file(status)) return std::nullopt;
    const auto size = std::filesystem::file_size(fsPath(filePath_), ec);
    if (ec || static_cast<std::int64_t>(size) != record->Size) return std::nullopt;
    return record;
  }

  // After a 304: the cache file's digest, when it is still the one recorded.
  std::optional<sha256Digest> keptFileStillRecorded() {
    auto kept = readKeptFile(filePath_, watch_);
    if (!kept || kept->Size != known_->Size || hexLower(kept->Digest) != known_->SHA256) return std::nullopt;
    reportKept(progress_, watch_, kept->Size);
    return kept->Digest;
  }

  // The part downloaded so far goes, under its temporary name too.
  void discardPart() {
    digest_.reset();
    file_.reset();
    if (!tempPath_.empty()) (void)removeCacheName(tempPath_);
    tempPath_.clear();
    received_ = 0;
    filled_ = 0;
  }

  Result<sha256Digest> abandon(Error error) {
    discardPart();
    return fail(std::move(error));
  }

  // A fresh temporary file for a body from its first byte.
  Status startPart() {
    discardPart();
    // Leftovers of a download killed midway go first.
    removeLeftoverTempFiles(filePath_);
    for (unsigned attempt = 0; attempt < kTempNameAttempts && !file_; ++attempt) {
      tempPath_ = tempFileName(filePath_, attempt);
      auto created = ioFile::createFresh(tempPath_);
      if (created) {
        file_ = std::move(*created);
      } else if (attempt + 1 == kTempNameAttempts) {
        tempPath_.clear();  // not ours to remove
        return fail(created.error());
      }
    }
    for (auto& b : buffers_) b.resize(kTransferBufferSize);
    digest_ = std::make_unique<sha256Beside>();
    return {};
  }

  Status flush() {
    if (filled_ == 0) return {};
    const std::span<const char> full(buffers_[current_].data(), filled_);
    digest_->add(full);
    // Written in slices of a few hundred KiB, as a file copier writes: measured on Linux, single 4 MiB
    // writes into the page cache took up to 2.5 times as long now and then, the slices never did.
    Status written;
    for (std::size_t at = 0; at < full.size() && written; at += kCacheWriteSlice)
      written = file_->writeAll(full.subspan(at, std::min(kCacheWriteSlice, full.size() - at)));
    current_ ^= 1;
    filled_ = 0;
    return written;
  }

  // The validator an If-Range may carry: a strong ETag, else Last-Modified; empty when there is none.
  static std::string rangeValidator(const std::string& etag, const std::string& lastModified) {
    if (!etag.empty() && !etag.starts_with("W/")) return etag;
    return lastModified;
  }

  // The head of a reply to a request that asked for the rest from received_: what to do with it.
  Status acceptPartHead(const httpResponseHead& head, bool& restart) {
    auto startAgain = [&](const char* why) {
      restart = true;
      return fail(formatText("download failed: %s", why));
    };
    if (head.status == 416) return startAgain("the server cannot send the rest");
    if (head.status != 206) return {};  // a 200 starts again from the first byte; others fail below
    if (head.header("Content-Encoding").value_or("identity") != "identity") return startAgain("the rest came packed");
    // "bytes FIRST-LAST/TOTAL", TOTAL possibly "*".
    const std::string range = head.header("Content-Range").value_or("");
    std::int64_t first = -1, last = -1;
    std::optional<std::int64_t> whole;
    if (range.starts_with("bytes ")) {
      const std::string_view bounds = std::string_view(range).substr(6);
      const auto dash = bounds.find('-');
      const auto slash = bounds.find('/');
      if (dash != std::string_view::npos && slash != std::string_view::npos && dash < slash) {
        first = parseCount(bounds.substr(0, dash));
        last = parseCount(bounds.substr(dash + 1, slash - dash - 1));
        if (bounds.substr(slash + 1) != "*") whole = parseCount(bounds.substr(slash + 1));
      }
    }
    if (first != received_ || last < first || (whole && *whole < 0)) return startAgain("the rest began elsewhere");
    if ((whole && total_ && *whole != *total_) || (head.contentLength && *head.contentLength != last - first + 1))
      return startAgain("the image's size changed");
    const std::string etag = head.header("ETag").value_or("");
    const std::string modified = head.header("Last-Modified").value_or("");
    if ((!etag.empty() && etag != etag_) || (!modified.empty() && modified != lastModified_))
      return startAgain("the image changed");
    if (!total_) total_ = whole ? whole : std::optional<std::int64_t>(last + 1);
    resuming_ = true;
    return {};
  }

  attemptEnd attempt() {
    httpRequest request;
    request.url = url_;
    request.stallSeconds = stallSeconds_;
    // A silent server sends no piece to look between: the client asks as it waits.
    request.stopRequested = [this] { return stopping(); };
    const bool askRest = file_ && received_ > 0 && !validator_.empty();
    if (askRest) {
      request.headers.emplace_back("Range", formatText("bytes=%d-", received_));
      request.headers.emplace_back("If-Range", validator_);
    } else if (file_) {
      discardPart();  // nothing to build on: the next body starts from its first byte
    }
    if (!askRest && known_) {
      if (!known_->ETag.empty()) request.headers.emplace_back("If-None-Match", known_->ETag);
      if (!known_->LastModified.empty()) request.headers.emplace_back("If-Modified-Since", known_->LastModified);
    }
    bool refused = false;  // our own refusal: final, unless it asks to start again
    bool restart = false;
    bool notModified = false;
    resuming_ = false;
    auto lastActivity = std::chrono::steady_clock::now();

    Status sent = httpSend(
        request,
        [&](const httpResponseHead& head) -> Status {
          lastActivity = std::chrono::steady_clock::now();
          refused = true;
          if (head.status == 304 && known_ && !askRest) {
            notModified = true;
            refused = false;
            return {};
          }
          if (askRest) {
            if (auto ok = acceptPartHead(head, restart); !ok) return ok;
            if (resuming_) {
              if (watch_.disk && total_ && *total_ > watch_.disk->SizeBytes)
                return fail(imageTooLarge(std::to_string(*total_), *watch_.disk));
              if (watch_.bytes) watch_.bytes(received_, total_);
              refused = false;
              return {};
            }
          }
          if (head.status != 200) return fail(formatText("download failed: %s", head.statusText));
          if (watch_.disk && head.contentLength && *head.contentLength > watch_.disk->SizeBytes)
            return fail(imageTooLarge(std::to_string(*head.contentLength), *watch_.disk));
          // Only a 200 touches the cache: an error reply leaves an earlier download as it was.
          if (auto started = startPart(); !started) return started;
          bodyBegun_ = true;
          total_ = head.contentLength;
          etag_ = head.header("ETag").value_or("");
          lastModified_ = head.header("Last-Modified").value_or("");
          // A packed body's bytes are not the server's: a range of them could not be asked for.
          const bool packed = head.header("Content-Encoding").value_or("identity") != "identity";
          validator_ = packed ? std::string() : rangeValidator(etag_, lastModified_);
          if (watch_.bytes) watch_.bytes(0, total_);
          refused = false;
          return {};
        },
        [&](std::span<const char> piece) -> Status {
          refused = true;
          if (!file_) return fail("download failed: body before the reply's head");
          if (stopping()) return fail(cancelledError());
          lastActivity = std::chrono::steady_clock::now();
          const std::int64_t size = static_cast<std::int64_t>(piece.size());
          // A body without a length (or a packed one) is bounded by the disk as it arrives.
          if (watch_.disk && received_ + size > watch_.disk->SizeBytes)
            return fail(imageTooLarge("more than " + std::to_string(watch_.disk->SizeBytes), *watch_.disk));
          // The client hands over small pieces; they gather in a buffer, hashed and written when full.
          while (!piece.empty()) {
            std::vector<char>& buffer = buffers_[current_];
            std::size_t n = std::min(piece.size(), buffer.size() - filled_);
            std::memcpy(buffer.data() + filled_, piece.data(), n);
            filled_ += n;
            piece = piece.subspan(n);
            if (filled_ == buffer.size()) {
              if (auto ok = flush(); !ok) return ok;
            }
          }
          received_ += size;
          if (total_) report(progress_, received_, *total_);
          if (watch_.bytes) watch_.bytes(received_, total_);
          refused = false;
          return {};
        });
    if (sent) {
      if (notModified) return {attemptEnd::notModified, std::nullopt};
      if (!file_) return {attemptEnd::final, Error("download failed: no reply")};
      return {attemptEnd::complete, std::nullopt};
    }
    if (stopping()) return {attemptEnd::final, cancelledError()};
    if (restart) {
      bodyBegun_ = true;
      discardPart();
      return {attemptEnd::broken, sent.error()};
    }
    if (refused) return {attemptEnd::final, sent.error()};
    // The client gives up on a silent server with a text of its own; the user reads what happened.
    if (stallSeconds_ > 0 && std::chrono::steady_clock::now() - lastActivity >= std::chrono::seconds(stallSeconds_))
      return {attemptEnd::broken, errorf("download stalled: no data received for %d seconds", stallSeconds_)};
    return {attemptEnd::broken, sent.error()};
  }

  Result<sha256Digest> finish() {
    if (total_ && received_ != *total_) return abandon(Error("download failed: the reply ended early"));
    if (auto ok = flush(); !ok) return abandon(ok.error());
    if (auto ok = file_->close(); !ok) return abandon(ok.error());
    const sha256Digest digest = digest_->finish();
    // The old record goes before the new file takes the name: no moment pairs one with the other's record.
    if (auto ok = removeCacheName(recordPath_); !ok) return abandon(ok.error());
    if (auto ok = moveIntoPlace(tempPath_, filePath_); !ok) return abandon(ok.error());
    tempPath_.clear();
    file_.reset();
    if (!etag_.empty() || !lastModified_.empty()) {
      // Only ever saves a later download: a record that cannot be written is no failure of this one.
      // The address as the log would show it: a password has no place in a file that only saves a download.
      (void)writeRecord({urlWithoutCredentials(url_), received_, hexLower(digest), etag_, lastModified_});
    }
    return digest;
  }

  Status writeRecord(const downloadRecord& record) const {
    if (!headerSafe(record.ETag) || !headerSafe(record.LastModified)) return {};
    const std::string text = downloadRecordText(record);
    for (unsigned attempt = 0; attempt < kTempNameAttempts; ++attempt) {
      const std::string temp = tempFileName(recordPath_, attempt);
      auto created = ioFile::createFresh(temp);
      if (!created) continue;
      Status written = created->writeAll(text);
      if (written) written = created->close();
      if (written) written = moveIntoPlace(temp, recordPath_);
      if (!written) (void)removeCacheName(temp);
      return written;
    }
    return fail(errorf("create %s: no free temporary name", recordPath_));
  }

  const std::string url_;
  const std::string filePath_;
  const std::string recordPath_;
  const progressFunc& progress_;
  const int stallSeconds_;
  const pieceWatch& watch_;

  std::optional<downloadRecord> known_;  // asked about with a conditional request
  std::optional<ioFile> file_;
  std::string tempPath_;
  // Two buffers: one fills while the other's bytes are hashed.
  std::array<std::vector<char>, 2> buffers_;
  std::size_t current_ = 0;
  std::size_t filled_ = 0;
  // Hashed as it arrives, so that checking the checksum needs no second pass over the file; it goes on
  // over a resumed body, whose first byte follows the last one hashed.
  std::unique_ptr<sha256Beside> digest_;
  std::optional<std::int64_t> total_;
  std::int64_t received_ = 0;  // bytes of the body from its first byte, the buffered ones included
  std::string etag_;
  std::string lastModified_;
  std::string validator_;   // what an If-Range carries; empty: the body cannot be resumed
  bool resuming_ = false;   // this attempt's body follows the part kept
  bool bodyBegun_ = false;  // some attempt's body began: a break after it is retried
};

}  // namespace

Result<sha256Digest> downloadWithProgress(const std::string& url, const std::string& filePath,
                                          const progressFunc& progress, int stallSeconds, const pieceWatch& watch) {
  if (auto ready = prepareFolderOf(filePath); !ready) return fail(ready.error());
  return imageTransfer(url, filePath, progress, stallSeconds, watch).run(true);
}

Result<sha256Digest> fetchImage(const std::string& url, const std::string& filePath, const std::string& checksum,
                                const progressFunc& progress, int stallSeconds, const pieceWatch& watch) {
  if (auto ready = prepareFolderOf(filePath); !ready) return fail(ready.error());
  if (!checksum.empty()) {
    auto kept = readKeptFile(filePath, watch);
    if (!kept && kept.error().is(errorKind::cancelled)) return fail(kept.error());
    // One too large for its disk is fetched again, and refused as the download's head arrives.
    if (kept && checkDigest(kept->Digest, checksum) && (!watch.disk || kept->Size <= watch.disk->SizeBytes)) {
      reportKept(progress, watch, kept->Size);
      return kept->Digest;
    }
  }
  if (watch.keptUnused) watch.keptUnused();
  return imageTransfer(url, filePath, progress, stallSeconds, watch).run(checksum.empty());
}

Result<ioFile> createFreshTemp(const std::string& filePath, std::string& tempPath) {
  removeLeftoverTempFiles(filePath);
  for (unsigned attempt = 0;; ++attempt) {
    tempPath = tempFileName(filePath, attempt);
    auto created = ioFile::createFresh(tempPath);
    if (created || attempt + 1 == kTempNameAttempts) {
      if (!created) tempPath.clear();  // not ours to remove
      return created;
    }
  }
}

Status verifyFileChecksum(const std::string& filePath, const std::string& expectedHex) {
  auto file = ioFile::openRead(filePath);
  if (!file) return fail(file.error());
  auto digest = fileDigest(*file);
  if (!digest) return fail(digest.error());
  return checkDigest(*digest, expectedHex);
}

}  // namespace kelvo
