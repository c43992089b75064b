// Packed images: the format told by the first bytes, unpacking in pieces of any size, damage found, and
// the size fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/host.h"
#include "generated_image.h"
#include "packed_images.h"
#include "test_support.h"
#include "writer/image_decoder.h"

namespace kelvo {
namespace {

using testing::flipped;
using testing::generatedImage;
using testing::gzipped;
using testing::halfZeros;
using testing::writeFile;
using testing::xzed;
using testing::zstded;

// The whole of `packed` unpacked, handed over `inPiece` bytes at a time into `outRoom` bytes of room.
Result<std::string> unpack(imageFormat format, const std::string& packed, std::size_t inPiece, std::size_t outRoom) {
  // A decoder that cannot be made and a step that fails both come back as this function's error,
  // so the tests read one error text whichever it was.
  auto decoder = makeImageDecoder(format);
  if (!decoder) return std::unexpected(decoder.error());
  std::string out;
  std::string room(outRoom, '\0');
  std::size_t at = 0;
  // The bound turns a decoder that neither advances nor finishes into an ordinary failure instead
  // of a hung test.
  for (int calls = 0; calls < 10'000'000; ++calls) {
    // Once all input is consumed n is 0, and the decoder is still called with an empty piece so
    // that it can hand out what it holds back.
    const std::size_t n = std::min(inPiece, packed.size() - at);
    // True from the call that offers the last byte onwards. It lets the decoder tell data that was
    // cut off from data whose next piece is still to come.
    const bool ends = at + n == packed.size();
    auto step = (*decoder)->decode(std::string_view(packed).substr(at, n), room, ends);
    if (!step) return std::unexpected(step.error());
    // A step may take less than it was offered, for instance when the room fills first. The
    // untaken bytes are offered again at the start of the next piece.
    at += step->consumed;
    // Only the first `produced` bytes are new; the rest of the room still holds bytes of earlier
    // calls.
    out.append(room.data(), step->produced);
    if (step->finished) return out;
  }
  return fail("the decoder never finished");
}

TEST(imageFormat, theFirstBytesNameTheFormat) {
  struct row {
    std::string head;
    imageFormat format;
  };
  // The explicit lengths keep the zero bytes, at which a plain literal would end. The literals are
  // split after \xfd and \x90 because the 7 or E that follows is a hex digit and would be read as
  // part of the escape.
  const std::vector<row> rows = {
      {std::string("\x1f\x8b\x08\x00", 4), imageFormat::gzip},
      {std::string("\xfd"
                   "7zXZ\0\0",
                   7),
       imageFormat::xz},
      {std::string("\x28\xb5\x2f\xfd\x24", 5), imageFormat::zstd},
      // Too short for its magic, or one byte off: an image like any other.
      {std::string("\x1f"), imageFormat::raw},
      {std::string("\xfd"
                   "7zXZ",
                   5),
       imageFormat::raw},
      {std::string("\xfd"
                   "7zXZ\1",
                   6),
       imageFormat::raw},
      {std::string("\x28\xb5\x2f\xfe", 4), imageFormat::raw},
      {"", imageFormat::raw},
      {std::string("\xebX\x90"
                   "EXFAT   ",
                   11),
       imageFormat::raw},
  };
  for (const auto& r : rows) EXPECT_EQ(detectImageFormat(r.head), r.format) << ::testing::PrintToString(r.head);
}

TEST(imageDecoder, everyFormatUnpacksWholeWhateverThePiecesAndTheRoom) {
  const std::string image = halfZeros(generatedImage(300 * 1024 + 11));
  const std::string other = generatedImage(70 * 1024, 7);
  struct row {
    const char* name;
    imageFormat format;
    std::string packed, unpacked;
  };
  const std::vector<row> rows = {
      {"gzip", imageFormat::gzip, gzipped(image), image},
      {"xz", imageFormat::xz, xzed(image), image},
      {"zstd", imageFormat::zstd, zstded(image), image},
      {"zstd without its size", imageFormat::zstd, zstded(image, false), image},
      // Files packed one by one and joined are one image.
      {"two gzip members", imageFormat::gzip, gzipped(image) + gzipped(other), image + other},
      {"two xz streams", imageFormat::xz, xzed(image) + xzed(other), image + other},
      {"two zstd frames", imageFormat::zstd, zstded(image) + zstded(other, false), image + other},
      {"an empty member first", imageFormat::gzip, gzipped("") + gzipped(other), other},
  };
  struct sizes {
    std::size_t in, out;
  };
  // The pairs strain one side at a time: everything at once, output starved at 7 bytes so that
  // input is left over, input starved at 13 bytes, then both at a single byte, so that headers and
  // trailers are split between calls too.
  for (const auto& r : rows)
    for (auto s : {sizes{1 << 20, 1 << 20}, sizes{4096, 7}, sizes{13, 64 * 1024}, sizes{1, 1}}) {
      if (s.in == 1 && s.out == 1 && r.packed.size() > 200 * 1024) continue;  // a byte at a time: the small rows
      SCOPED_TRACE(::testing::Message() << r.name << " in " << s.in << " out " << s.out);
      auto out = unpack(r.format, r.packed, s.in, s.out);
      ASSERT_TRUE(out) << out.error().text();
      // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes, not hundreds of
      // kilobytes of binary data.
      EXPECT_TRUE(*out == r.unpacked) << out->size() << " bytes instead of " << r.unpacked.size();
    }
}

TEST(imageDecoder, damagedDataIsAnErrorThatAsksForTheImageAgain) {
  const std::string image = halfZeros(generatedImage(200 * 1024));
  const std::string gz = gzipped(image), xz = xzed(image), zst = zstded(image);
  struct row {
    const char* name;
    imageFormat format;
    std::string packed;
    // A key, not the message itself: "cut" selects the text for data that ends early, and any
    // other value the text for corrupt data.
    const char* why;
  };
  const std::string corrupt = "its packed data is corrupt";
  const std::string cut = "it ends before its packed data does";
  std::string reservedBit = zst;
  // Byte 4 follows the four magic bytes. Setting this one bit leaves the other descriptor flags
  // alone, so the header keeps its length and layout and the reserved bit is all that is wrong.
  reservedBit[4] = static_cast<char>(reservedBit[4] | 0x08);  // the frame header's reserved bit
  // Negative positions count from the end. A gzip file closes with four CRC bytes and four size
  // bytes, so -6 lands in the CRC; -1 is in the zstd checksum.
  const std::vector<row> rows = {
      // Each format's own checks: header fields, then the checksums over the data.
      {"gzip method", imageFormat::gzip, flipped(gz, 2), "corrupt"},
      {"gzip data", imageFormat::gzip, flipped(gz, static_cast<std::int64_t>(gz.size() / 2)), "corrupt"},
      {"gzip CRC", imageFormat::gzip, flipped(gz, -6), "corrupt"},
      {"xz flags", imageFormat::xz, flipped(xz, 7), "corrupt"},
      {"xz data", imageFormat::xz, flipped(xz, static_cast<std::int64_t>(xz.size() / 2)), "corrupt"},
      {"zstd descriptor", imageFormat::zstd, reservedBit, "corrupt"},
      {"zstd data", imageFormat::zstd, flipped(zst, static_cast<std::int64_t>(zst.size() / 2)), "corrupt"},
      {"zstd checksum", imageFormat::zstd, flipped(zst, -1), "corrupt"},
      // What follows the last member must be another member.
      {"gzip with bytes after it", imageFormat::gzip, gz + "trailing", "corrupt"},
      {"zstd with bytes after it", imageFormat::zstd, zst + "trailing", "corrupt"},
      // Cut anywhere: in the data, in the trailer, in the next member's header.
      {"gzip cut", imageFormat::gzip, gz.substr(0, gz.size() / 2), "cut"},
      {"gzip without its last byte", imageFormat::gzip, gz.substr(0, gz.size() - 1), "cut"},
      {"gzip then half a header", imageFormat::gzip, gz + gz.substr(0, 5), "cut"},
      {"xz cut", imageFormat::xz, xz.substr(0, xz.size() / 2), "cut"},
      {"xz without its last byte", imageFormat::xz, xz.substr(0, xz.size() - 1), "cut"},
      {"zstd cut", imageFormat::zstd, zst.substr(0, zst.size() / 2), "cut"},
      {"zstd without its last byte", imageFormat::zstd, zst.substr(0, zst.size() - 1), "cut"},
      {"zstd then half a header", imageFormat::zstd, zst + zst.substr(0, 3), "cut"},
      {"a magic alone", imageFormat::zstd, zst.substr(0, 4), "cut"},
  };
  // The damage must give the same message whether the decoder meets it within one large piece or
  // after many small ones.
  for (const auto& r : rows)
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{1000}}) {
      SCOPED_TRACE(::testing::Message() << r.name << " in pieces of " << piece);
      auto out = unpack(r.format, r.packed, piece, 64 * 1024);
      ASSERT_FALSE(out);
      const std::string text = out.error().text();
      EXPECT_TRUE(text.starts_with("the recovery image is damaged: ")) << text;
      EXPECT_TRUE(text.ends_with("; download it again")) << text;
      // Telling the two apart matters: a file that merely stops early must not be reported as
      // corrupt, nor the other way round.
      EXPECT_NE(text.find(std::string(r.why) == "cut" ? cut : corrupt), std::string::npos) << text;
    }
}

TEST(imageDecoder, aStreamAskingForMoreMemoryThanAnyImageNeedsIsRefused) {
  // A zstd frame header declaring a 2 GiB window (window descriptor 0xa8: a window log of 10 + 21).
  const std::string frame = std::string("\x28\xb5\x2f\xfd\x00\xa8", 6) + std::string(64, '\0');
  auto out = unpack(imageFormat::zstd, frame, 1 << 20, 1 << 20);
  ASSERT_FALSE(out);
  // This refusal has words of its own, since the frame is neither corrupt nor cut by its header:
  // 2^31 bytes of window is a legal request, just too large a one.
  EXPECT_NE(out.error().text().find("more memory than any recovery image needs"), std::string::npos)
      << out.error().text();
}

TEST(imageDecoder, theSizeFieldsOfEachFormatAreReadAndTheFileIsLeftAtItsFirstByte) {
  testing::tempDir dir;
  const std::string image = halfZeros(generatedImage(100 * 1024 + 3));
  const std::string other = generatedImage(5000, 9);
  const auto imageSize = static_cast<std::int64_t>(image.size());
  const auto otherSize = static_cast<std::int64_t>(other.size());
  std::string implausible = gzipped("tiny");
  // The last four bytes of a gzip file are its unpacked size, low byte first, so this claims
  // 0x7fffffff, or 2147483647 bytes. Deflate expands by roughly 1032 to 1 at most, which a file of
  // a few dozen bytes cannot bring near that.
  implausible.replace(implausible.size() - 4, 4, "\xff\xff\xff\x7f");
  struct row {
    const char* name;
    std::string file;
    // Empty when the file gives no size that can be relied on.
    std::optional<std::int64_t> size;
  };
  // The answer is a lower bound, not always the total: two gzip members give just the last one's
  // 5000 bytes and two zstd frames just the first one's size, while xz adds up both streams.
  const std::vector<row> rows = {
      {"raw: the file's size", image, imageSize},
      {"gzip: ISIZE", gzipped(image), imageSize},
      // Only the last member's trailer is at hand: a bound below the whole.
      {"two gzip members: the last one's", gzipped(image) + gzipped(other), otherSize},
      {"gzip whose ISIZE no deflate data of its size reaches", implausible, std::nullopt},
      {"xz: every stream's index", xzed(image) + xzed(other), imageSize + otherSize},
      {"zstd: the first frame's content size", zstded(image) + zstded(other), imageSize},
      {"zstd without a content size", zstded(image, false), std::nullopt},
      {"xz cut: no index to read", xzed(image).substr(0, 100), std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    writeFile(dir.file("image"), r.file);
    // The file object lives for one pass of the loop, so it is gone before the next row writes the
    // same path again.
    auto file = ioFile::openRead(dir.file("image"));
    ASSERT_TRUE(file);
    // The next four bytes: each call below starts away from the first byte and must leave the file there,
    // whether its positioned reads move the position (Windows) or not (POSIX).
    auto nextFour = [&] {
      // A failed read counts as 0 bytes. Failures and short reads both return a text longer than
      // four characters, which can never equal the expected four bytes.
      std::string four(4, '\0');
      return file->read(four).value_or(0) == 4 ? four : std::string("short read");
    };
    (void)nextFour();
    auto format = readImageFormat(*file);
    ASSERT_TRUE(format);
    // This check also moves the position on by four bytes again, which gives the size read below
    // its start away from the first byte.
    EXPECT_EQ(nextFour(), r.file.substr(0, 4)) << "the format read leaves the file at its first byte";
    // The format just detected decides which size field is looked for; a raw image has none and
    // answers with the file's own length.
    EXPECT_EQ(unpackedSizeAtLeast(*file, *format), r.size);
    EXPECT_EQ(nextFour(), r.file.substr(0, 4)) << "the size read leaves the file at its first byte";
  }
}

}  // namespace
}  // namespace kelvo
