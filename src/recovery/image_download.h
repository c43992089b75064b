// The recovery image into the cache: where it is kept, the download with progress and digest, its checksum.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/error.h"
#include "recovery/cancel_token.h"
#include "writer/disk_vocabulary.h"

namespace kelvo {

// A download that receives no byte for this long fails.
inline constexpr int kDownloadStallSeconds = 60;

// What a download looks at between pieces, besides the percent.
struct pieceWatch {
  cancelToken cancel{};  // a request to stop; a fresh token is never requested
  bytesFunc bytes{};     // may be empty
  // Another reason to stop, asked as often as the cancel; may be empty.
  std::function<bool()> stopWhen{};
  // The disk the image is for: a reply declaring more bytes than it holds is refused before anything is
  // written, and a body that grows past it stops. Unset: no bound.
  std::optional<recoveryDisk> disk{};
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

// A file this process has just made: never one that was there before, never reached through a link,
// checked once open to be a regular file of this account with one name. Closed when destroyed.
class freshFile {
 public:
  static Result<freshFile> create(const std::string& path);
  freshFile() = default;
  ~freshFile();
  freshFile(freshFile&& other) noexcept;
  freshFile& operator=(freshFile&& other) noexcept;
  freshFile(const freshFile&) = delete;
  freshFile& operator=(const freshFile&) = delete;

  Status writeAll(std::span<const char> data);
  Status close();

 private:
  freshFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = -1;  // a file descriptor, or a Windows HANDLE
  std::string path_;
};

// A fresh file under a temporary name beside `filePath` (tempFileName), leftovers of earlier killed
// writers removed first; `tempPath` is set to its name, or left empty when none could be made.
Result<freshFile> createFreshTemp(const std::string& filePath, std::string& tempPath);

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

// GET into filePath, whose folder is prepared and judged first (prepareCacheFolder). The body goes into
// a fresh file under a temporary name once the server has answered 200, and takes filePath's name only
// when complete, in place of whatever was there; a failure or a cancel ("cancelled") removes it, so an
// earlier download stays as it was. The answer is the SHA-256 of exactly the bytes written, computed as
// they arrive.
Result<sha256Digest> downloadWithProgress(const std::string& url, const std::string& filePath,
                                          const progressFunc& progress, int stallSeconds = kDownloadStallSeconds,
                                          const pieceWatch& watch = {});
// SHA-256 of the file against the expected hexadecimal digest, letter case ignored.
Status verifyFileChecksum(const std::string& filePath, const std::string& expectedHex);

}  // namespace kelvo
