// The recovery image into the cache: where it is kept, the download with progress and digest, its checksum.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/error.h"
#include "foundation/native_file.h"
#include "writer/disk_vocabulary.h"

namespace kelvo {

// A download that receives no byte for this long fails.
inline constexpr int kDownloadStallSeconds = 60;

// What a download looks at between pieces, besides the percent.
struct pieceWatch {
  std::stop_token cancel{};  // a request to stop; an empty token is never requested
  bytesFunc bytes{};         // may be empty
  // Another reason to stop, asked as often as the cancel; may be empty.
  std::function<bool()> stopWhen{};
  // The disk the image is for: a reply declaring more bytes than it holds is refused before anything is
  // written, and a body that grows past it stops. Unset: no bound.
  std::optional<recoveryDisk> disk{};
  // Called when a kept file is not used, before a download replaces it: whoever else holds it open lets
  // go first (a file held open cannot be replaced on Windows). May be empty.
  std::function<void()> keptUnused{};
};

// This account's name for its own folder in the cache: the user id (POSIX) or the user's SID string
// (Windows); empty when the system does not say.
std::string userCacheFolderName();
// The folder this account downloads into: recoveryCacheDir() + userCacheFolderName().
std::string userRecoveryCacheDir();

// What the system says of the folder a download goes into.
struct cacheFolderFacts {
  bool Exists = false;
  bool IsLink = false;  // a symbolic link, junction or any other reparse point
  bool IsDirectory = false;
  bool OwnedByUser = false;       // owned by the account this process runs as
  bool WritableByOthers = false;  // POSIX: group or other may write; Windows leaves this to inherited rules
  bool operator==(const cacheFolderFacts&) const = default;
};
// Whether a download may go into the folder with these facts: only a real folder of this account that
// no other account may write. The refusal names the folder and what is wrong with it.
Status judgeCacheFolder(const std::string& folder, const cacheFolderFacts& facts);
// The folder's facts as they are, without following a link at its name.
Result<cacheFolderFacts> readCacheFolderFacts(const std::string& folder);
// A new folder that only this account may change (POSIX 0700; Windows: the inherited rules, with this
// account as owner); an existing name is left for the judgement that follows.
Status makePrivateFolder(const std::string& folder);
// The folder made when missing (its parents as well), private to this account (POSIX 0700; Windows: its
// owner is this account, the cache folder's inherited rules give the rest), then judged.
Status prepareCacheFolder(const std::string& folder);

// A fresh file (ioFile::createFresh) under a temporary name beside `filePath` (tempFileName), leftovers of earlier
// killed writers removed first; `tempPath` is set to its name, or left empty when none could be made.
Result<ioFile> createFreshTemp(const std::string& filePath, std::string& tempPath);

// Whatever is at `path` removed: a link itself, never what it leads to; a missing name is no error.
Status removeCacheName(const std::string& path);
// `from` given the name `to`, in place of whatever was there (a link replaced, not followed).
Status moveIntoPlace(const std::string& from, const std::string& to);

// The last element of the address's path (after the last "/" or "\", trailing ones dropped), without
// query and fragment, made a name every system accepts: characters Windows forbids become "_", a
// reserved device name (CON, NUL, COM1, ... with or without an extension) gets a "_" in front, and an
// empty name (or "." or "..") becomes "recovery-image".
std::string cacheFileName(std::string_view imageURL);
// The cache file of an address in a cache folder (recoveryCacheDir for the product).
std::string cacheFilePath(const std::string& cacheDir, std::string_view imageURL);

// Retries of a download whose connection broke or went silent mid-body, in a row without a new byte.
inline constexpr int kResumeRetries = 4;
// The wait before the first of them; each next one waits twice as long.
inline constexpr int kFirstResumeDelayMilliseconds = 250;

// What the cache keeps beside a file downloaded whole, so that the server can be asked whether it changed.
struct downloadRecord {
  std::string URL;  // without user name and password
  std::int64_t Size = 0;
  std::string SHA256;        // 64 lower-case hexadecimal digits
  std::string ETag;          // as the server sent it, quotes included; may be empty
  std::string LastModified;  // as the server sent it; may be empty
  bool operator==(const downloadRecord&) const = default;
};
// The record's name beside the cache file.
std::string downloadRecordPath(const std::string& filePath);
// The record as JSON.
std::string downloadRecordText(const downloadRecord& record);
// The record in `text`, or nullopt for anything that is not one to rely on: not JSON, too deep, a member
// missing or of the wrong type, a size out of range, a digest that is not 64 hexadecimal digits, no
// validator, or a validator that could not go into a request header as it is (control characters,
// too long).
std::optional<downloadRecord> parseDownloadRecord(std::string_view text);

// GET into filePath, whose folder is prepared and judged first (prepareCacheFolder). The body goes into
// a fresh file under a temporary name once the server has answered 200, and takes filePath's name only
// when complete, in place of whatever was there; a failure or a cancel ("cancelled") removes it, so an
// earlier download stays as it was. The answer is the SHA-256 of the file now at filePath.
//
// A download record beside filePath that names this address and the file's size turns the request into a
// conditional one (If-None-Match, If-Modified-Since); a 304 keeps the file when its digest is still the
// record's, and downloads it again otherwise. The record is replaced only after a complete download that
// came with an ETag or a Last-Modified, and removed before the new file takes the name.
//
// A connection that breaks or goes silent (stallSeconds) once the body has begun is opened again up to
// kResumeRetries times in a row, after a growing wait, while the first of those failures is less than
// stallSeconds ago: with Range and If-Range when the first reply gave a validator (a strong ETag, else
// Last-Modified) and an unpacked body. A 206 from the byte asked for, with the same validator and total,
// is appended and the digest goes on; a 200 starts again from the first byte, as do a 416, a 206 from
// another byte, and a changed validator. A cancel is honoured during the waits too.
Result<sha256Digest> downloadWithProgress(const std::string& url, const std::string& filePath,
                                          const progressFunc& progress, int stallSeconds = kDownloadStallSeconds,
                                          const pieceWatch& watch = {});
// The image for a job: with a checksum, the cache file as it is when its digest equals it (no request
// is made; progress shows 100 and the bytes the file's size); otherwise downloadWithProgress, asking the
// server whether the file changed only when there is no checksum (a file that fails the checksum is
// fetched whole).
Result<sha256Digest> fetchImage(const std::string& url, const std::string& filePath, const std::string& checksum,
                                const progressFunc& progress, int stallSeconds = kDownloadStallSeconds,
                                const pieceWatch& watch = {});
// SHA-256 of the file against the expected hexadecimal digest, letter case ignored.
Status verifyFileChecksum(const std::string& filePath, const std::string& expectedHex);

}  // namespace kelvo
