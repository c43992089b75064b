// Tests for SHA-256, the random source and random UUIDs.
#include <gtest/gtest.h>

#include <set>

#include "foundation/crypto.h"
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

}  // namespace
}  // namespace kelvo
