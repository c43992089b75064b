// Reading, verifying and fetching the provider's signed image manifest.
#include "recovery/image_manifest.h"

#include <algorithm>
#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/crypto.h"
#include "foundation/format.h"
#include "foundation/http_client.h"
#include "foundation/json_depth.h"

namespace kelvo {

namespace {

using json = nlohmann::json;

// Counted in bytes of UTF-8, not in characters, and inclusive: 200 bytes pass, 201 do not. The url
// and the release_date are read under this limit as well.
constexpr std::size_t kMaxManifestText = 200;

// A manifest nests no deeper than its one object.
constexpr std::size_t kManifestDepth = 2;

// Puts the member's name before the reason, so size with "must be above 0" reads "the manifest's
// size must be above 0".
Error memberError(std::string_view member, std::string_view why) { return errorf("the manifest's %s %s", member, why); }

Result<std::string> readManifestText(const json& value, std::string_view member) {
  if (!value.is_string()) return fail(memberError(member, "must be a text"));
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty()) return fail(memberError(member, "is empty"));
  if (text.size() > kMaxManifestText) return fail(memberError(member, "is too long"));
  // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 character would
  // otherwise be negative, count as below 0x20 and get an ordinary accented name refused.
  if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return fail(memberError(member, "holds a control character"));
  return text;
}

Result<std::int64_t> readManifestSize(const json& value, std::string_view member) {
  // 1.0 and "1" are not sizes; a negative or huge number is not one either.
  if (!value.is_number_integer()) return fail(memberError(member, "must be a whole number of bytes"));
  // The parser holds a non-negative integer as unsigned, so it is compared as one before any
  // conversion. 2^63 read straight into an int64_t would turn negative and slip under this limit.
  if (value.is_number_unsigned() ? value.get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxManifestImageSize)
                                 : value.get<std::int64_t>() > kMaxManifestImageSize)
    return fail(memberError(member, "is larger than any recovery image"));
  const std::int64_t size = value.get<std::int64_t>();
  // Negative numbers pass the upper limit and end here, together with 0: -5 is not above the
  // maximum, but it is not above 0 either.
  if (size <= 0) return fail(memberError(member, "must be above 0"));
  return size;
}

Result<std::string> readManifestDigest(const json& value, std::string_view member) {
  if (!value.is_string() || !isSha256Hex(value.get_ref<const std::string&>()))
    return fail(memberError(member, "must be a SHA-256 in 64 hexadecimal digits"));
  std::string digest = value.get<std::string>();
  // Only A to F change ('B' - 'A' + 'a' is 'b'), so two manifests that differ just in the case of
  // a digest compare equal.
  std::ranges::transform(digest, digest.begin(), [](char c) { return c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c; });
  return digest;
}

// Checks the form and the ranges, without a calendar: 2024-13-01 is refused, 2024-02-30 passes.
// The length is tested first, which keeps each index used below inside the text.
bool isReleaseDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (text[i] < '0' || text[i] > '9') return false;
  const int month = (text[5] - '0') * 10 + (text[6] - '0');
  const int day = (text[8] - '0') * 10 + (text[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// GET of a small file: the body, refused past kMaxManifestBytes or on any status but 200.
Result<std::string> fetchSmall(const std::string& url, int stallSeconds) {
  httpRequest request;
  request.url = url;
  request.stallSeconds = stallSeconds;
  std::string body;
  Status sent = httpSend(
      request,
      [&](const httpResponseHead& head) -> Status {
        if (head.status != 200) return fail(formatText("download failed: %s", head.statusText));
        // A declared length over the limit is refused from the head, before any of the body is
        // collected.
        if (head.contentLength && *head.contentLength > static_cast<std::int64_t>(kMaxManifestBytes))
          return fail(formatText("larger than %d bytes", kMaxManifestBytes));
        return {};
      },
      [&](std::span<const char> piece) -> Status {
        // The head may give no length, so the bytes are counted as they arrive too. Testing before
        // the append keeps the body from ever growing past the limit.
        if (body.size() + piece.size() > kMaxManifestBytes)
          return fail(formatText("larger than %d bytes", kMaxManifestBytes));
        body.append(piece.data(), piece.size());
        return {};
      });
  if (!sent) return fail(sent.error());
  return body;
}

}  // namespace

Result<imageManifest> parseImageManifest(std::string_view text) {
  if (text.size() > kMaxManifestBytes)
    return fail(formatText("the manifest is larger than %d bytes", kMaxManifestBytes));
  // Runs on the raw text ahead of the parser, so that deep nesting is refused before a tree is
  // built from it.
  if (auto depth = checkJSONDepth(text, kManifestDepth); !depth)
    return fail(Error::wrap("the manifest: ", depth.error()));
  json value;
  try {
    value = json::parse(text);  // the whole text: nothing may follow the object
  } catch (const json::exception& e) {
    return fail(errorf("the manifest is not JSON: %s", e.what()));
  }
  if (!value.is_object()) return fail("the manifest is not a JSON object");

  imageManifest manifest;
  std::array<bool, 8> seen{};
  // The position of a name here is its index in `seen` and its case in the switch below. The first
  // six are required and the last two are the optional pair, so a new member means changing the
  // order, the case numbers and the checks after the loop together.
  static constexpr std::array<std::string_view, 8> kMembers = {
      "name", "version", "release_date", "url", "size", "sha256", "uncompressed_size", "uncompressed_sha256"};
  for (const auto& [key, member] : value.items()) {
    const auto known = std::ranges::find(kMembers, key);
    if (known == kMembers.end()) return fail(errorf("the manifest has an unknown member %s", key));
    const auto index = static_cast<std::size_t>(known - kMembers.begin());
    seen[index] = true;
    Status ok;
    // Moves a good value into its field, or leaves the field alone and keeps the reader's error in
    // `ok`, which ends the parse after the switch.
    auto take = [&ok](auto read, auto& field) {
      if (read) {
        field = std::move(*read);
      } else {
        ok = fail(read.error());
      }
    };
    switch (index) {
      case 0: take(readManifestText(member, key), manifest.Name); break;
      case 1: take(readManifestText(member, key), manifest.Version); break;
      case 2:
        take(readManifestText(member, key), manifest.ReleaseDate);
        if (ok && !isReleaseDate(manifest.ReleaseDate)) ok = fail(memberError(key, "must be a date as YYYY-MM-DD"));
        break;
      case 3: {
        take(readManifestText(member, key), manifest.URL);
        if (!ok) break;
        auto parts = parseURL(manifest.URL);
        if (!parts || !parts->isWeb() || parts->normalized.empty()) {
          ok = fail(memberError(key, "must be an http or https address with a host"));
          break;
        }
        // The parser's own spelling of the address replaces the one in the manifest, so later
        // users see a single form.
        manifest.URL = parts->normalized;
        break;
      }
      case 4: take(readManifestSize(member, key), manifest.Size); break;
      case 5: take(readManifestDigest(member, key), manifest.SHA256); break;
      case 6: {
        // Read into a local first, so that the optional member stays empty unless the size was
        // good.
        std::int64_t size = 0;
        take(readManifestSize(member, key), size);
        if (ok) manifest.UncompressedSize = size;
        break;
      }
      default: {
        std::string digest;
        take(readManifestDigest(member, key), digest);
        if (ok) manifest.UncompressedSHA256 = std::move(digest);
        break;
      }
    }
    if (!ok) return fail(ok.error());
  }
  for (std::size_t i = 0; i < 6; ++i)
    if (!seen[i]) return fail(errorf("the manifest has no member %s", kMembers[i]));
  // With one of the pair alone, an unpacked size would have no digest to go with it, or a digest
  // no size.
  if (seen[6] != seen[7]) return fail("the manifest gives uncompressed_size and uncompressed_sha256 only together");
  return manifest;
}

// The signature covers the raw bytes, so it is checked before any JSON is parsed; even one added
// space in the manifest makes it fail.
Result<imageManifest> readSignedManifest(std::string_view manifestBytes, std::span<const std::uint8_t> signatureDER,
                                         const p256PublicKey& key) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(manifestBytes.data());
  if (auto verified = verifyP256Signature(key, std::span(data, manifestBytes.size()), signatureDER); !verified)
    return fail(verified.error());
  return parseImageManifest(manifestBytes);
}

std::string manifestAddress(const std::string& imageURL) { return imageURL + ".manifest.json"; }
std::string signatureAddress(const std::string& imageURL) { return imageURL + ".manifest.json.sig"; }

providerImage productProviderImage() {
  providerImage provider;
  provider.ImageURL = KELVO_RECOVERY_IMAGE_URL;
  const std::string_view pem = KELVO_IMAGE_SIGNING_KEY_PEM;
  // The configure step checked the key; a build without one offers the address alone.
  if (!pem.empty()) {
    // A key that does not parse leaves `Key` empty, and fetchImageManifest then refuses before it
    // sends a request.
    if (auto key = parseP256PublicKeyPEM(pem)) provider.Key = *key;
  }
  return provider;
}

Result<imageManifest> fetchImageManifest(const providerImage& provider) {
  // Joins the step and its cause, as in "the provider's image manifest is refused: " followed by
  // the reader's own text.
  auto failed = [](const char* step, const Error& cause) {
    return fail(Error::wrap(formatText("the provider's image manifest %s: ", step), cause));
  };
  if (!provider.Key) return fail("the provider's image manifest cannot be checked: this build has no signing key");
  auto manifest = fetchSmall(manifestAddress(provider.ImageURL), provider.stallSeconds);
  if (!manifest) return failed("could not be downloaded", manifest.error());
  auto signature = fetchSmall(signatureAddress(provider.ImageURL), provider.stallSeconds);
  if (!signature) return failed("signature could not be downloaded", signature.error());
  // The signature's body is taken as raw DER, byte for byte, with no text decoding in between.
  const std::vector<std::uint8_t> signatureBytes(signature->begin(), signature->end());
  auto read = readSignedManifest(*manifest, signatureBytes, *provider.Key);
  if (!read) return failed("is refused", read.error());
  return read;
}

}  // namespace kelvo
