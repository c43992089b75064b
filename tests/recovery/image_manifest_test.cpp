// Tests for the provider's image manifest: its strict reading, its signature, and fetching both.
#include "recovery/image_manifest.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "test_signing.h"

namespace kelvo {
namespace {

// Already in lower case, so it compares equal to the stored SHA256, which the reader keeps in
// lower case.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// A well-formed digest that differs from kDigest: a manifest carrying it still reads correctly, so
// only its signature can give it away.
const std::string kOtherDigest = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// A manifest with every member but `drop`, `extra` added before the closing brace.
std::string manifestText(const std::string& drop = "", const std::string& extra = "") {
  // The values are raw JSON, quotes included, which is why size stands bare and the texts carry
  // their own quotation marks.
  std::map<std::string, std::string> members = {
      {"name", R"("Kelvo Recovery")"},
      {"version", R"("2.4.1")"},
      {"release_date", R"("2026-11-30")"},
      {"url", R"("https://downloads.example.net/recovery/kelvo-2.4.1.img.zst")"},
      {"size", "734003200"},
      {"sha256", "\"" + kDigest + "\""},
  };
  // No member has an empty name, so the default `drop` erases nothing and the manifest stays
  // complete.
  members.erase(drop);
  std::string text = "{";
  for (const auto& [key, value] : members) text += "\"" + key + "\": " + value + ",";
  text += extra;
  // The loop leaves a comma after the last member. With an empty `extra` that comma would sit
  // before the brace and break the JSON, so it goes; with `"size": 0` appended the text ends in 0
  // and the comma before it stays as the separator.
  if (text.back() == ',') text.pop_back();
  return text + "}";
}

TEST(imageManifest, aCompleteManifestIsReadWithEveryMember) {
  auto read = parseImageManifest(
      manifestText("", "\"uncompressed_size\": 2147483648, \"uncompressed_sha256\": \"" + std::string(64, 'A') + "\""));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->Name, "Kelvo Recovery");
  EXPECT_EQ(read->Version, "2.4.1");
  EXPECT_EQ(read->ReleaseDate, "2026-11-30");
  EXPECT_EQ(read->URL, "https://downloads.example.net/recovery/kelvo-2.4.1.img.zst");
  EXPECT_EQ(read->Size, 734003200);
  EXPECT_EQ(read->SHA256, kDigest);
  // 2147483648 is 2^31, one more than a signed 32-bit integer holds, so a size narrowed on the way
  // would show here.
  EXPECT_EQ(read->UncompressedSize, 2147483648);
  EXPECT_EQ(read->UncompressedSHA256, std::string(64, 'a'));  // kept in lower case
  // The uncompressed size wins over Size when the manifest gives it; the plain manifest below
  // falls back to Size, 734003200.
  EXPECT_EQ(read->imageSize(), 2147483648);

  auto plain = parseImageManifest(manifestText());
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_FALSE(plain->UncompressedSize);
  EXPECT_EQ(plain->imageSize(), 734003200);
}

TEST(imageManifest, anythingOutsideTheFormIsRefusedNamingTheMember) {
  // `refusal` is a fragment searched for anywhere in the error text, so the wording around it may
  // change without breaking a row.
  struct row {
    const char* what;
    std::string text;
    const char* refusal;
  };
  // One byte above 1 TiB, 1099511627777. The 64-bit one is needed because shifting a plain int by
  // 40 is undefined.
  const std::string big = std::to_string((std::int64_t{1} << 40) + 1);
  // A row that spoils a member drops the good one first and passes the bad one as `extra`, so the
  // key isn't there twice and the refusal comes from the one fault under test. The digest rows
  // work on length the same way: `substr(1)` leaves 63 digits, and adding "g" brings it back to 64
  // so that only the letter is wrong. 18446744073709551615 is 2^64 - 1; wrapped into a signed
  // 64-bit value it would be -1 and draw "above 0" instead of "larger than any".
  const row rows[] = {
      {"no name", manifestText("name"), "has no member name"},
      {"no url", manifestText("url"), "has no member url"},
      {"no sha256", manifestText("sha256"), "has no member sha256"},
      {"no size", manifestText("size"), "has no member size"},
      {"an unknown member", manifestText("", R"("signature": "x")"), "unknown member signature"},
      {"a member in other letter case", manifestText("name", R"("Name": "Kelvo")"), "unknown member Name"},
      {"uncompressed size alone", manifestText("", R"("uncompressed_size": 5)"), "only together"},
      {"uncompressed digest alone", manifestText("", "\"uncompressed_sha256\": \"" + kDigest + "\""), "only together"},
      {"a name that is a number", manifestText("name", R"("name": 7)"), "name must be a text"},
      {"a null version", manifestText("version", R"("version": null)"), "version must be a text"},
      {"an empty name", manifestText("name", R"("name": "")"), "name is empty"},
      {"a control character", manifestText("name", R"("name": "Kelvo\u001b[31m")"), "control character"},
      {"a long version", manifestText("version", "\"version\": \"" + std::string(201, '1') + "\""), "too long"},
      {"a date in another form", manifestText("release_date", R"("release_date": "30.11.2026")"), "YYYY-MM-DD"},
      {"month 13", manifestText("release_date", R"("release_date": "2026-13-01")"), "YYYY-MM-DD"},
      {"a size as text", manifestText("size", R"("size": "734003200")"), "size must be a whole number"},
      {"a fractional size", manifestText("size", R"("size": 1.5)"), "size must be a whole number"},
      {"a size written with a point", manifestText("size", R"("size": 1.0)"), "size must be a whole number"},
      {"a zero size", manifestText("size", R"("size": 0)"), "size must be above 0"},
      {"a negative size", manifestText("size", R"("size": -1)"), "size must be above 0"},
      {"a size above 1 TiB", manifestText("size", "\"size\": " + big), "larger than any recovery image"},
      {"a size past 64 bits", manifestText("size", R"("size": 18446744073709551615)"), "larger than any"},
      {"a zero uncompressed size",
       manifestText("", "\"uncompressed_size\": 0, \"uncompressed_sha256\": \"" + kDigest + "\""),
       "uncompressed_size must be above 0"},
      {"63 digits", manifestText("sha256", "\"sha256\": \"" + kDigest.substr(1) + "\""), "64 hexadecimal digits"},
      {"65 digits", manifestText("sha256", "\"sha256\": \"" + kDigest + "0\""), "64 hexadecimal digits"},
      {"a letter past f", manifestText("sha256", "\"sha256\": \"" + kDigest.substr(1) + "g\""), "64 hexadecimal"},
      {"a bad uncompressed digest", manifestText("", R"("uncompressed_size": 5, "uncompressed_sha256": "abc")"),
       "uncompressed_sha256 must be"},
      {"an ftp address", manifestText("url", R"("url": "ftp://downloads.example.net/x.img")"), "url must be an http"},
      {"an address without host", manifestText("url", R"("url": "https://")"), "url must be an http"},
      {"a file address", manifestText("url", R"("url": "file:///C:/x.img")"), "url must be an http"},
      {"an array", "[" + manifestText() + "]", "not a JSON object"},
      {"two objects", manifestText() + manifestText(), "not JSON"},
      {"not JSON", "name: Kelvo", "not JSON"},
      {"nested deeper than the form", manifestText("name", R"("name": [[["x"]]])"), "nested deeper"},
      {"larger than a manifest", std::string(kMaxManifestBytes + 1, ' '), "larger than"},
  };
  for (const auto& r : rows) {
    auto read = parseImageManifest(r.text);
    // An accepted row ends the whole test here, because the error read on the next line exists
    // only when parsing failed. A wrong message merely records a failure and the remaining rows
    // still run.
    ASSERT_FALSE(read) << r.what;
    EXPECT_NE(read.error().text().find(r.refusal), std::string::npos) << r.what << ": " << read.error().text();
  }
}

TEST(imageManifest, anHttpAddressIsTakenAsTheParserWritesIt) {
  // The scheme is in capitals and has a single slash, yet the address is accepted; what is stored
  // is the normalised form, not the text of the manifest.
  auto read = parseImageManifest(manifestText("url", R"("url": "HTTP:/mirror.example.net/x.img")"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->URL, "http://mirror.example.net/x.img");
}

p256PublicKey testKey(const std::string& name) {
  auto key = parseP256PublicKeyPEM(testing::testPublicKeyPEM(name));
  // ASSERT_TRUE can't be used in a function that returns a value, so a bad key is recorded as a
  // failure and an empty key is returned to let the caller go on.
  EXPECT_TRUE(key) << key.error().text();
  return key.value_or(p256PublicKey{});
}

// The manifest and its signature served beside an image address, as the provider publishes them.
struct manifestServer {
  testing::loopbackServer loopback;
  std::map<std::string, std::string> files;  // path -> body; any other path: 404
  int requests = 0;
  manifestServer() {
    // The handler keeps `this`, so a manifestServer must stay where it was built; the tests create
    // it as a local and never copy or move it. The route is registered before the server starts.
    loopback.server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before the lookup, so a request that ends in 404 counts too and zero really means
      // nothing was asked for.
      ++requests;
      auto found = files.find(req.path);
      if (found == files.end()) {
        res.status = 404;
        return;
      }
      res.set_content(found->second, "application/octet-stream");
    });
    loopback.start();
  }
  providerImage provider(const std::string& keyName) {
    // This is the image's own address, which `publish` never serves: the fetch derives the two
    // file addresses from it, and the image itself isn't needed.
    return {.ImageURL = loopback.url("/recovery/image.img"), .Key = testKey(keyName), .stallSeconds = 5};
  }
  void publish(const std::string& manifest, const std::vector<std::uint8_t>& signature) {
    files["/recovery/image.img.manifest.json"] = manifest;
    // Built from the iterator range, so zero bytes inside the binary signature are kept.
    files["/recovery/image.img.manifest.json.sig"] = std::string(signature.begin(), signature.end());
  }
};

TEST(imageManifest, fetchedOnlyWhenTheProvidersKeySignedTheseExactBytes) {
  const std::string manifest = manifestText();
  const auto good = testing::signWithTestKey("a", manifest);
  auto truncated = good;
  // One byte short, the signature no longer decodes, so the refusal speaks of its form rather than
  // of a mismatch with the key.
  truncated.pop_back();
  // Same form, different digest: parsing alone would accept it.
  const std::string altered = manifestText("sha256", "\"sha256\": \"" + kOtherDigest + "\"");
  // Its url is a number, and in spite of the variable's name the last row signs it properly, so
  // the refusal has to come from the reader.
  const std::string unsigned_ = manifestText("url", R"("url": 5)");

  struct row {
    const char* what;
    std::string manifest;
    std::vector<std::uint8_t> signature;
    const char* key;
    const char* refusal;  // nullptr: read
  };
  const row rows[] = {
      {"signed by the provider's key", manifest, good, "a", nullptr},
      {"signed by another key", manifest, good, "b", "is refused: the signature does not match the provider's key"},
      {"altered after signing", altered, good, "a", "is refused: the signature does not match"},
      {"a truncated signature", manifest, truncated, "a", "is refused: the signature is not an ECDSA P-256"},
      {"a signature that is not DER", manifest, {'s', 'i', 'g'}, "a", "is refused: the signature is not an ECDSA"},
      // A malformed manifest is read only after its signature: its own fault shows once that holds.
      {"a signed manifest of the wrong form", unsigned_, testing::signWithTestKey("a", unsigned_), "a",
       "is refused: the manifest's url must be a text"},
  };
  for (const auto& r : rows) {
    // A fresh server for each row, so files from the previous row can't answer for this one.
    manifestServer server;
    server.publish(r.manifest, r.signature);
    auto fetched = fetchImageManifest(server.provider(r.key));
    if (!r.refusal) {
      ASSERT_TRUE(fetched) << r.what << ": " << fetched.error().text();
      EXPECT_EQ(fetched->SHA256, kDigest);
    } else {
      ASSERT_FALSE(fetched) << r.what;
      // `rfind` with position 0 can match only at the start, so this checks the prefix of the
      // message.
      EXPECT_EQ(fetched.error().text().rfind("the provider's image manifest ", 0), 0u) << fetched.error().text();
      EXPECT_NE(fetched.error().text().find(r.refusal), std::string::npos) << r.what << ": " << fetched.error().text();
    }
  }
}

TEST(imageManifest, aMissingOrOversizedFileAndABuildWithoutKeyAreRefusedByStep) {
  const std::string manifest = manifestText();
  const auto good = testing::signWithTestKey("a", manifest);
  {
    manifestServer server;
    // Nothing is published, and the message names the manifest rather than the signature: the
    // manifest's failure is the one reported.
    auto fetched = fetchImageManifest(server.provider("a"));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().text(),
              "the provider's image manifest could not be downloaded: download failed: 404 Not Found");
  }
  {
    manifestServer server;
    server.publish(manifest, good);
    // With only the signature gone, the manifest downloads and the error names the second step.
    server.files.erase("/recovery/image.img.manifest.json.sig");
    auto fetched = fetchImageManifest(server.provider("a"));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().text(),
              "the provider's image manifest signature could not be downloaded: download failed: 404 Not Found");
  }
  {
    manifestServer server;
    // One byte over the limit of 65536. The refusal comes from the download, before the signature,
    // which doesn't fit these blanks, could matter.
    server.publish(std::string(kMaxManifestBytes + 1, ' '), good);
    auto fetched = fetchImageManifest(server.provider("a"));
    ASSERT_FALSE(fetched);
    EXPECT_NE(fetched.error().text().find("could not be downloaded: larger than 65536 bytes"), std::string::npos)
        << fetched.error().text();
  }
  {
    manifestServer server;
    server.publish(manifest, good);
    providerImage keyless = server.provider("a");
    keyless.Key.reset();
    auto fetched = fetchImageManifest(keyless);
    ASSERT_FALSE(fetched);
    EXPECT_NE(fetched.error().text().find("this build has no signing key"), std::string::npos);
    // The key is checked before anything is requested: without one, neither file is even asked
    // for.
    EXPECT_EQ(server.requests, 0);
  }
}

TEST(imageManifest, itsAddressesAreTheImagesWithTheirSuffixes) {
  // The suffixes are appended to the full address, extension included, and the signature's goes
  // after the manifest's. `publish` spells out the same names, so a change to either must be made
  // in both.
  EXPECT_EQ(manifestAddress("https://d.example/r/k.img"), "https://d.example/r/k.img.manifest.json");
  EXPECT_EQ(signatureAddress("https://d.example/r/k.img"), "https://d.example/r/k.img.manifest.json.sig");
}

}  // namespace
}  // namespace kelvo
