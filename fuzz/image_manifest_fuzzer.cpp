// The provider's image manifest as any server could send it: read strictly, and what is read holds its rules.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/http_client.h"
#include "fuzz_check.h"
#include "recovery/image_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = kelvo::parseImageManifest(text);
  if (!manifest) return 0;
  auto isLowerHex = [](const std::string& digest) {
    return digest.size() == 64 &&
           std::ranges::all_of(digest, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  FUZZ_CHECK(!manifest->Name.empty() && !manifest->Version.empty() && manifest->ReleaseDate.size() == 10);
  FUZZ_CHECK(manifest->Size > 0 && manifest->Size <= kelvo::kMaxManifestImageSize);
  FUZZ_CHECK(isLowerHex(manifest->SHA256));
  FUZZ_CHECK(manifest->UncompressedSize.has_value() == manifest->UncompressedSHA256.has_value());
  if (manifest->UncompressedSize) {
    FUZZ_CHECK(*manifest->UncompressedSize > 0 && *manifest->UncompressedSize <= kelvo::kMaxManifestImageSize);
    FUZZ_CHECK(isLowerHex(*manifest->UncompressedSHA256));
  }
  // The address is a web address by the download's own parser, and reads the same when parsed again.
  auto parts = kelvo::parseURL(manifest->URL);
  FUZZ_CHECK(parts.has_value() && parts->isWeb() && parts->normalized == manifest->URL);
  auto again = kelvo::parseImageManifest(text);
  FUZZ_CHECK(again.has_value() && *again == *manifest);
  return 0;
}
