// The recovery image into the cache: where it is kept, the download with progress and digest, its checksum.
#pragma once

#include <functional>
#include <string>
#include <string_view>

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
};

// The last element of the address's path (after the last "/" or "\", trailing ones dropped), without
// query and fragment, made a name every system accepts: characters Windows forbids become "_", a
// reserved device name (CON, NUL, COM1, ... with or without an extension) gets a "_" in front, and an
// empty name (or "." or "..") becomes "recovery-image".
std::string cacheFileName(std::string_view imageURL);
// The cache file of an address in a cache folder (recoveryCacheDir for the product).
std::string cacheFilePath(const std::string& cacheDir, std::string_view imageURL);

// GET into filePath, created (or emptied) only once the server has answered 200; the SHA-256 of the
// body, computed as it arrives. A cancel stops it with "cancelled", the file left as it is.
Result<sha256Digest> downloadWithProgress(const std::string& url, const std::string& filePath,
                                          const progressFunc& progress, int stallSeconds = kDownloadStallSeconds,
                                          const pieceWatch& watch = {});
// SHA-256 of the file against the expected hexadecimal digest, letter case ignored.
Status verifyFileChecksum(const std::string& filePath, const std::string& expectedHex);

}  // namespace kelvo
