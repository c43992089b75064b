// Tests for SHA-256, the random source, random UUIDs and ECDSA P-256 signature checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "foundation/crypto.h"
#include "test_signing.h"
#include "test_support.h"

namespace kelvo {
namespace {

std::string digestOf(const std::string& data) {
  sha256 h;
  h.update(data.data(), data.size());
  auto d = h.finish();
  return hexLower(d);
}

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(digestOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digestOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digestOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, PiecewiseEqualsWholeAndFinishResets) {
  std::string million(1000000, 'a');
  sha256 h;
  for (size_t i = 0; i < million.size(); i += 4093) {
    size_t n = std::min<size_t>(4093, million.size() - i);
    h.update(million.data() + i, n);
  }
  EXPECT_EQ(hexLower(h.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  h.update("abc", 3);  // the object starts over after finish
  EXPECT_EQ(hexLower(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Pieces hashed on the second thread while the caller refills the other of two buffers, as the
// writer does: the digest is the one of all the bytes in order, whatever the piece sizes.
TEST(Sha256Beside, AlternatingBuffersGiveTheWholeDigest) {
  std::string data(3 * 1024 * 1024 + 77, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
  for (size_t pieceSize : {size_t{1}, size_t{4096}, size_t{1000003}, data.size()}) {
    std::string buffers[2];
    sha256Beside beside;
    size_t current = 0;
    for (size_t at = 0; at < data.size(); at += pieceSize, current ^= 1) {
      buffers[current].assign(data, at, pieceSize);
      beside.add(buffers[current]);
      if (pieceSize == 1 && at == 63) break;  // byte by byte: a prefix is enough
    }
    const size_t hashed = pieceSize == 1 ? 64 : data.size();
    EXPECT_EQ(hexLower(beside.finish()), digestOf(data.substr(0, hashed))) << "pieces of " << pieceSize;
  }
  sha256Beside nothing;
  EXPECT_EQ(hexLower(nothing.finish()), digestOf(""));
}

TEST(RandomBytes, FillsAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::array<std::uint8_t, 16> b{};
    ASSERT_TRUE(randomBytes(b).has_value());
    seen.insert(hexLower(b));
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(RandomBytes, FillsABufferLongerThanOneKernelReadToItsEnd) {
  // Sizes on both sides of 256 bytes, the most one read from the kernel's source is sure to give.
  for (std::size_t size : {255u, 256u, 257u, 4096u, 1u << 20}) {
    std::vector<std::uint8_t> b(size, 0);
    ASSERT_TRUE(randomBytes(b).has_value()) << size;
    const std::size_t tail = std::min<std::size_t>(size, 32);
    EXPECT_TRUE(
        std::any_of(b.end() - static_cast<std::ptrdiff_t>(tail), b.end(), [](std::uint8_t v) { return v != 0; }))
        << "the last " << tail << " of " << size << " bytes stayed zero";
  }
}

TEST(randomUUID, newUUIDv4HasTheVersion4ShapeAndDiffersEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto id = newUUIDv4();
    ASSERT_TRUE(id) << id.error().text();
    ASSERT_TRUE(testing::isUUIDv4(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

using bytes = std::vector<std::uint8_t>;

bytes bytesOf(std::string_view text) { return bytes(text.begin(), text.end()); }

std::string base64(const bytes& data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    std::uint32_t n = data[i] << 16;
    if (i + 1 < data.size()) n |= data[i + 1] << 8;
    if (i + 2 < data.size()) n |= data[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

std::string pemOf(const bytes& der) {
  return "-----BEGIN PUBLIC KEY-----\n" + base64(der) + "\n-----END PUBLIC KEY-----\n";
}

p256PublicKey testKey(const std::string& name) {
  auto key = parseP256PublicKeyPEM(testing::testPublicKeyPEM(name));
  EXPECT_TRUE(key) << key.error().text();
  return key.value_or(p256PublicKey{});
}

// The DER of a signature with the two numbers given as they are written, lengths computed.
bytes derSignature(const bytes& r, const bytes& s) {
  bytes out;
  out.reserve(6 + r.size() + s.size());
  out.push_back(0x30);
  out.push_back(static_cast<std::uint8_t>(4 + r.size() + s.size()));
  for (const bytes* number : {&r, &s}) {
    out.push_back(0x02);
    out.push_back(static_cast<std::uint8_t>(number->size()));
    for (std::uint8_t b : *number) out.push_back(b);
  }
  return out;
}

// The numbers of a DER signature as written (a sign byte included).
std::pair<bytes, bytes> numbersOf(const bytes& der) {
  const std::size_t rLength = der.at(3);
  bytes r(der.begin() + 4, der.begin() + 4 + static_cast<std::ptrdiff_t>(rLength));
  const std::size_t sAt = 4 + rLength + 2;
  bytes s(der.begin() + static_cast<std::ptrdiff_t>(sAt), der.end());
  return {r, s};
}

TEST(p256PublicKeyPEM, readsWhatOpensslWritesAndRefusesEveryOtherKeyOrBlock) {
  const std::string pem = testing::testPublicKeyPEM("a");
  auto key = parseP256PublicKeyPEM(pem);
  ASSERT_TRUE(key) << key.error().text();
  // Written back as DER, the key is the block's content byte for byte.
  const auto der = p256PublicKeyDER(*key);
  EXPECT_EQ(pemOf(bytes(der.begin(), der.end())).substr(27, 124), [&] {
    std::string body = pem.substr(pem.find('\n') + 1);
    std::erase(body, '\n');
    return body.substr(0, 124);
  }());

  bytes compressed{0x30, 0x39, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
                   0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x22, 0x00, 0x02};
  compressed.resize(compressed.size() + 32, 0x11);
  bytes p384Header(der.begin(), der.end());
  p384Header[21] = 0x22;  // the curve's OID ends in another number
  std::string crlf;
  for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

  struct row {
    const char* what;
    std::string text;
    const char* refusal;  // nullptr: read
  };
  const row rows[] = {
      {"text around the block, CRLF line ends", "key of the provider\r\n" + crlf + "trailing words", nullptr},
      {"no END line", pem.substr(0, pem.find("-----END")), "not a PEM public key block"},
      {"a private key block", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "not a PEM public key"},
      {"a character outside base64", "-----BEGIN PUBLIC KEY-----\nMFkw*EwY\n-----END PUBLIC KEY-----",
       "not valid base64"},
      {"padding in the middle", "-----BEGIN PUBLIC KEY-----\nMF==kwEw\n-----END PUBLIC KEY-----", "not valid base64"},
      {"a compressed point", pemOf(compressed), "not an ECDSA P-256 public key"},
      {"another curve", pemOf(p384Header), "not an ECDSA P-256 public key"},
      {"one byte short", pemOf(bytes(der.begin(), der.end() - 1)), "not an ECDSA P-256 public key"},
      {"an empty text", "", "not a PEM public key block"},
  };
  for (const auto& r : rows) {
    auto read = parseP256PublicKeyPEM(r.text);
    if (!r.refusal) {
      ASSERT_TRUE(read) << r.what << ": " << read.error().text();
      EXPECT_EQ(*read, *key) << r.what;
    } else {
      ASSERT_FALSE(read) << r.what;
      EXPECT_NE(read.error().text().find(r.refusal), std::string::npos) << r.what << ": " << read.error().text();
    }
  }
}

TEST(p256Signature, onlyTheKeysSignatureOfTheseExactBytesIsTaken) {
  const std::string manifest = R"({"name":"Kelvo Recovery","version":"2.4.1"})";
  const bytes good = testing::signWithTestKey("a", manifest);
  ASSERT_FALSE(good.empty());
  const auto [r, s] = numbersOf(good);
  const p256PublicKey keyA = testKey("a");
  const p256PublicKey keyB = testKey("b");
  bytes truncated(good.begin(), good.end() - 1);
  bytes trailing = good;
  trailing.push_back(0);
  bytes paddedR = r;
  paddedR.insert(paddedR.begin(), 0);  // a zero byte that no sign needs: DER has one way to write a number
  bytes negativeS = s;
  if (negativeS[0] == 0) negativeS.erase(negativeS.begin());
  negativeS[0] |= 0x80;
  bytes longLength = good;
  longLength[1] = 0x81;  // a long-form length where the short form serves
  bytes raw(64, 0);      // r||s as CNG writes it, not DER
  const std::string changed = R"({"name":"Kelvo Recovery","version":"2.4.2"})";

  constexpr const char* kMismatch = "does not match the provider's key";
  constexpr const char* kNotDER = "not an ECDSA P-256 signature in DER form";
  struct row {
    const char* what;
    p256PublicKey key;
    std::string data;
    bytes signature;
    const char* refusal;  // nullptr: taken
  };
  const row rows[] = {
      {"the key's signature of the bytes", keyA, manifest, good, nullptr},
      {"one byte of the data changed", keyA, changed, good, kMismatch},
      {"another key", keyB, manifest, good, kMismatch},
      {"r and s swapped", keyA, manifest, derSignature(s, r), kMismatch},
      {"s replaced by r", keyA, manifest, derSignature(r, r), kMismatch},
      {"truncated", keyA, manifest, truncated, kNotDER},
      {"a byte after the sequence", keyA, manifest, trailing, kNotDER},
      {"an empty signature", keyA, manifest, {}, kNotDER},
      {"raw r||s instead of DER", keyA, manifest, raw, kNotDER},
      {"garbage", keyA, manifest, bytesOf("-----BEGIN SIGNATURE-----"), kNotDER},
      {"a zero r", keyA, manifest, derSignature({0x00}, s), kNotDER},
      {"a negative s", keyA, manifest, derSignature(r, negativeS), kNotDER},
      {"a number longer than 32 bytes", keyA, manifest, derSignature(bytes(33, 0x7f), s), kNotDER},
      {"a long-form length", keyA, manifest, longLength, kNotDER},
      {"a needless leading zero", keyA, manifest, derSignature(paddedR, s), kNotDER},
  };
  for (const auto& row : rows) {
    auto checked = verifyP256Signature(row.key, bytesOf(row.data), row.signature);
    if (!row.refusal) {
      EXPECT_TRUE(checked) << row.what << ": " << checked.error().text();
    } else {
      ASSERT_FALSE(checked) << row.what;
      EXPECT_NE(checked.error().text().find(row.refusal), std::string::npos)
          << row.what << ": " << checked.error().text();
    }
  }
}

// A point that is not on the curve never verifies anything. OpenSSL refuses it as a key; Wine's bcrypt
// imports it and then finds that the signature does not match; both refuse.
TEST(p256Signature, aKeyOffTheCurveVerifiesNothing) {
  p256PublicKey offCurve;
  offCurve.Point.fill(0x01);
  const bytes signature = testing::signWithTestKey("a", "data");
  auto checked = verifyP256Signature(offCurve, bytesOf("data"), signature);
  ASSERT_FALSE(checked);
  const std::string& text = checked.error().text();
  EXPECT_TRUE(text.find("key cannot be used") != std::string::npos ||
              text == "the signature does not match the provider's key")
      << text;
}

}  // namespace
}  // namespace kelvo
