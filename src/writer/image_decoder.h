// Packed recovery images (gzip, xz, zstd) told by their first bytes and unpacked piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "foundation/error.h"
#include "foundation/native_file.h"

namespace kelvo {

enum class imageFormat { raw, gzip, xz, zstd };

// The longest magic: the first bytes detectImageFormat needs to tell every format apart.
inline constexpr std::size_t kImageMagicBytes = 6;

// The format the image's first bytes name (gzip 1f 8b, xz fd 37 7a 58 5a 00, zstd 28 b5 2f fd); anything
// else, a head too short for a magic included, is a raw image. The name of a file says nothing.
imageFormat detectImageFormat(std::span<const char> head);
// The format of an open image by its first bytes; the file is left at its first byte (a positioned read
// moves a Windows file's pointer too).
Result<imageFormat> readImageFormat(ioFile& image);
// "gzip", "xz", "zstd", "raw": as the texts about a damaged image name it.
std::string_view imageFormatName(imageFormat format);

// The text of an image found damaged: it names what is wrong and asks for the image again.
Error damagedImage(imageFormat format, std::string_view why);

// One packed stream being unpacked: input goes in as it arrives, unpacked bytes come out into whatever
// room the caller has. Gzip members and zstd frames that follow one another (as concatenating files
// makes them) and xz streams one after another unpack as one image. Corrupt data is an error at once; an
// input that ends before the last stream does is an error once the caller says the input has ended.
class imageDecoder {
 public:
  virtual ~imageDecoder() = default;
  struct step {
    std::size_t consumed = 0;  // bytes of `in` taken (the rest must be given again)
    std::size_t produced = 0;  // bytes written to the front of `out`
    bool finished = false;     // the input has ended on the end of a stream and every byte is out
  };
  // Takes from `in` and unpacks into `out`. `inputEnds`: `in` holds all the input there is left (once
  // said, it must be said on every later call). A call that returns no progress while `out` has room
  // needs more input; with the input ended that is a truncated image, returned as an error.
  virtual Result<step> decode(std::span<const char> in, std::span<char> out, bool inputEnds) = 0;
};

// A decoder for a packed format (not raw). Its memory is bounded whatever the stream asks for: xz and
// zstd streams that need a larger window than the writer allows are refused as damaged.
Result<std::unique_ptr<imageDecoder>> makeImageDecoder(imageFormat format);

// How many bytes the image unpacks to at least, from the format's own fields; the file is left at its
// first byte. Nullopt when the format keeps no such field or it cannot be read. xz: the sum of
// its streams' indexes (exact). zstd: the first frame's content size, when its header holds one. gzip:
// the last member's ISIZE (its size modulo 4 GiB, so never more than it), unless deflate data of the
// file's size could not unpack to that many bytes at all. Only a guess at the disk space needed and the progress: the
// write itself stops at the disk's end whatever this says.
std::optional<std::int64_t> unpackedSizeAtLeast(ioFile& image, imageFormat format);

}  // namespace kelvo
