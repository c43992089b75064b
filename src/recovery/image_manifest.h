// The provider's description of its recovery image: a JSON manifest beside the image, signed with the
// provider's ECDSA P-256 key, read only once its signature is verified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/crypto.h"
#include "foundation/error.h"

namespace kelvo {

// A manifest is a few hundred bytes; anything larger is not one.
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;
// No recovery image is larger than this (1 TiB); a size above it is a damaged manifest.
inline constexpr std::int64_t kMaxManifestImageSize = std::int64_t{1} << 40;
// A manifest and its signature that do not arrive within this long are given up.
inline constexpr int kManifestStallSeconds = 20;

struct imageManifest {
  std::string Name;
  std::string Version;
  std::string ReleaseDate;  // YYYY-MM-DD
  std::string URL;          // http or https, as the client's URL parser writes it
  std::int64_t Size = 0;    // of the file as downloaded
  std::string SHA256;       // of the file as downloaded, 64 lower-case hexadecimal digits
  // A compressed image: what it unpacks to. Both or neither.
  std::optional<std::int64_t> UncompressedSize;
  std::optional<std::string> UncompressedSHA256;
  bool operator==(const imageManifest&) const = default;

  // The size the image unpacks to: the uncompressed size, else the size.
  std::int64_t imageSize() const { return UncompressedSize.value_or(Size); }
};

// The manifest's JSON, strictly: one object with exactly the members name, version, release_date, url,
// size and sha256 (and, together, uncompressed_size and uncompressed_sha256), each of its type; texts
// non-empty and without control characters; sizes positive integers up to kMaxManifestImageSize; digests
// of 64 hexadecimal digits (kept in lower case); the url an http or https address with a host. The
// refusal names the member at fault.
Result<imageManifest> parseImageManifest(std::string_view text);

// The manifest's bytes read only when `signatureDER` is the key's signature of exactly those bytes.
Result<imageManifest> readSignedManifest(std::string_view manifestBytes, std::span<const std::uint8_t> signatureDER,
                                         const p256PublicKey& key);

// Where the manifest and its detached signature of an image address are published.
std::string manifestAddress(const std::string& imageURL);   // <image address>.manifest.json
std::string signatureAddress(const std::string& imageURL);  // <image address>.manifest.json.sig

// The provider's image as this build knows it: its address and the key its manifest is signed with.
struct providerImage {
  std::string ImageURL;
  std::optional<p256PublicKey> Key;  // none: the build has no key, and the image has no manifest
  int stallSeconds = kManifestStallSeconds;
};
// The product's: KELVO_RECOVERY_IMAGE_URL and KELVO_IMAGE_SIGNING_KEY, built in.
providerImage productProviderImage();

// Fetches the manifest and its signature of the provider's image with the HTTP client (each bounded to
// kMaxManifestBytes), verifies and reads it. Every failure says which step failed, starting
// "the provider's image manifest".
Result<imageManifest> fetchImageManifest(const providerImage& provider);

}  // namespace kelvo
