// The three unpackers (zlib, liblzma, libzstd) behind one piecewise interface, and the size fields they keep.
#include "writer/image_decoder.h"

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "foundation/format.h"

namespace kelvo {

namespace {

constexpr unsigned char kGzipMagic[] = {0x1f, 0x8b};
constexpr unsigned char kXzMagic[] = {0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00};
constexpr unsigned char kZstdMagic[] = {0x28, 0xb5, 0x2f, 0xfd};

// What the writer lets a stream ask for: xz -9 needs 65 MiB, zstd's largest ordinary window is 128 MiB.
// A stream asking for more is not one a provider ships.
constexpr std::uint64_t kXzMemoryLimit = 128ULL * 1024 * 1024;
constexpr int kZstdWindowLogMax = 27;
// The longest zstd frame header (magic, descriptor, window, dictionary id, content size).
constexpr std::size_t kZstdFrameHeaderMax = 18;
// Deflate packs at most 1032 bytes into one (a run of one byte value): a larger ISIZE is no size at all.
constexpr std::int64_t kDeflateMaxRatio = 1032;

bool startsWith(std::span<const char> head, std::span<const unsigned char> magic) {
  return head.size() >= magic.size() &&
         std::equal(magic.begin(), magic.end(), head.begin(),
                    [](unsigned char m, char h) { return m == static_cast<unsigned char>(h); });
}

Error truncated(imageFormat format) { return damagedImage(format, "it ends before its packed data does"); }
Error corrupt(imageFormat format) { return damagedImage(format, "its packed data is corrupt"); }
Error tooLarge(imageFormat format) {
  return damagedImage(format, "it asks for more memory than any recovery image needs");
}

// Most bytes one call hands a library whose counters are 32-bit (zlib's uInt).
std::size_t capped(std::size_t n) { return std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()); }

class gzipDecoder final : public imageDecoder {
 public:
  gzipDecoder() = default;
  ~gzipDecoder() override {
    if (ready_) inflateEnd(&z_);
  }
  gzipDecoder(const gzipDecoder&) = delete;
  gzipDecoder& operator=(const gzipDecoder&) = delete;

  Status start() {
    // 16 + 15: a gzip wrapper only (no zlib or bare deflate), with the largest window.
    if (inflateInit2(&z_, 16 + 15) != Z_OK) return fail(errorf("the gzip unpacker cannot start"));
    ready_ = true;
    return {};
  }

  Result<step> decode(std::span<const char> in, std::span<char> out, bool inputEnds) override {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(capped(in.size()));
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(capped(out.size()));
    const uInt inBefore = z_.avail_in;
    const uInt outBefore = z_.avail_out;
    for (;;) {
      if (memberEnded_) {
        if (z_.avail_in == 0) break;
        // Another member follows: concatenated gzip files are one image.
        if (inflateReset(&z_) != Z_OK) return fail(corrupt(imageFormat::gzip));
        memberEnded_ = false;
      }
      if (z_.avail_out == 0) break;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        memberEnded_ = true;
        continue;
      }
      if (rc == Z_BUF_ERROR) break;  // no progress possible: more input or more room needed
      if (rc != Z_OK) return fail(corrupt(imageFormat::gzip));
      // Z_OK: on, since output may still be held inside; a call that cannot move is a Z_BUF_ERROR.
    }
    step s{inBefore - z_.avail_in, outBefore - z_.avail_out, false};
    const bool allIn = inputEnds && s.consumed == in.size();
    if (allIn && memberEnded_) s.finished = true;
    if (allIn && !memberEnded_ && s.produced == 0 && !out.empty()) return fail(truncated(imageFormat::gzip));
    return s;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
  bool memberEnded_ = false;
};

class xzDecoder final : public imageDecoder {
 public:
  xzDecoder() = default;
  ~xzDecoder() override { lzma_end(&strm_); }
  xzDecoder(const xzDecoder&) = delete;
  xzDecoder& operator=(const xzDecoder&) = delete;

  Status start() {
    if (lzma_stream_decoder(&strm_, kXzMemoryLimit, LZMA_CONCATENATED) != LZMA_OK)
      return fail(errorf("the xz unpacker cannot start"));
    return {};
  }

  Result<step> decode(std::span<const char> in, std::span<char> out, bool inputEnds) override {
    if (finished_) {
      // Every stream has ended and the input with it: nothing is left to come out.
      return step{0, 0, true};
    }
    strm_.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    strm_.avail_in = in.size();
    strm_.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    strm_.avail_out = out.size();
    // Finishing tells the decoder no further stream follows; it is said only with all the input given.
    const lzma_ret rc = lzma_code(&strm_, inputEnds ? LZMA_FINISH : LZMA_RUN);
    step s{in.size() - strm_.avail_in, out.size() - strm_.avail_out, false};
    switch (rc) {
      case LZMA_OK:
        // Finishing with room to spare and nothing moving: the last stream wants input that never comes.
        if (inputEnds && !out.empty() && s.consumed == 0 && s.produced == 0) return fail(truncated(imageFormat::xz));
        break;
      case LZMA_STREAM_END:
        finished_ = true;
        s.finished = true;
        break;
      case LZMA_BUF_ERROR:
        // No progress: with all the input given, the last stream is cut short.
        if (inputEnds && !out.empty()) return fail(truncated(imageFormat::xz));
        break;
      case LZMA_MEMLIMIT_ERROR:
      case LZMA_MEM_ERROR: return fail(tooLarge(imageFormat::xz));
      case LZMA_OPTIONS_ERROR: return fail(damagedImage(imageFormat::xz, "it uses settings no recovery image uses"));
      default: return fail(corrupt(imageFormat::xz));
    }
    return s;
  }

 private:
  lzma_stream strm_ = LZMA_STREAM_INIT;
  bool finished_ = false;
};

class zstdDecoder final : public imageDecoder {
 public:
  zstdDecoder() = default;
  ~zstdDecoder() override { ZSTD_freeDCtx(ctx_); }
  zstdDecoder(const zstdDecoder&) = delete;
  zstdDecoder& operator=(const zstdDecoder&) = delete;

  Status start() {
    ctx_ = ZSTD_createDCtx();
    if (ctx_ == nullptr || ZSTD_isError(ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, kZstdWindowLogMax)))
      return fail(errorf("the zstd unpacker cannot start"));
    return {};
  }

  Result<step> decode(std::span<const char> in, std::span<char> out, bool inputEnds) override {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    // Frames one after another are read on by the same stream; 0 says a frame has ended and is all out.
    while (input.pos < input.size || (frameEnded_ == false && output.pos < output.size)) {
      const std::size_t before = input.pos + output.pos;
      const std::size_t hint = ZSTD_decompressStream(ctx_, &output, &input);
      if (ZSTD_isError(hint)) {
        if (ZSTD_getErrorCode(hint) == ZSTD_error_frameParameter_windowTooLarge)
          return fail(tooLarge(imageFormat::zstd));
        return fail(corrupt(imageFormat::zstd));
      }
      frameEnded_ = hint == 0;
      if (output.pos == output.size || input.pos + output.pos == before) break;
    }
    step s{input.pos, output.pos, false};
    const bool allIn = inputEnds && input.pos == input.size;
    if (allIn && frameEnded_) s.finished = true;
    if (allIn && !frameEnded_ && s.produced == 0 && !out.empty()) return fail(truncated(imageFormat::zstd));
    return s;
  }

 private:
  ZSTD_DCtx* ctx_ = nullptr;
  bool frameEnded_ = false;
};

template <class decoder>
Result<std::unique_ptr<imageDecoder>> started() {
  auto d = std::make_unique<decoder>();
  if (auto ok = d->start(); !ok) return fail(ok.error());
  return std::unique_ptr<imageDecoder>(std::move(d));
}

// Bytes at an offset, exactly that many or nothing.
bool readExactly(ioFile& image, std::int64_t offset, std::span<char> out) {
  auto n = image.readAt(offset, out);
  return n && *n == out.size();
}

std::optional<std::int64_t> gzipSize(ioFile& image, std::int64_t fileSize) {
  // The last member's trailer: CRC-32, then ISIZE, little-endian.
  std::array<char, 4> field{};
  if (fileSize < 18 || !readExactly(image, fileSize - 4, field)) return std::nullopt;
  std::int64_t isize = 0;
  for (int i = 3; i >= 0; --i) isize = isize << 8 | static_cast<unsigned char>(field[static_cast<std::size_t>(i)]);
  if (isize > fileSize * kDeflateMaxRatio) return std::nullopt;
  return isize;
}

std::optional<std::int64_t> zstdSize(ioFile& image) {
  std::array<char, kZstdFrameHeaderMax> head{};
  auto n = image.readAt(0, head);
  if (!n) return std::nullopt;
  const unsigned long long size = ZSTD_getFrameContentSize(head.data(), *n);
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR ||
      size > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return static_cast<std::int64_t>(size);
}

std::optional<std::int64_t> xzSize(ioFile& image, std::int64_t fileSize) {
  // liblzma reads the stream footers and indexes, asking for the places it needs from the end backwards.
  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_index* index = nullptr;
  if (lzma_file_info_decoder(&strm, &index, kXzMemoryLimit, static_cast<std::uint64_t>(fileSize)) != LZMA_OK) {
    lzma_end(&strm);
    return std::nullopt;
  }
  std::array<char, 64 * 1024> buffer{};
  std::int64_t position = 0;
  std::optional<std::int64_t> size;
  for (;;) {
    if (strm.avail_in == 0) {
      auto n = image.readAt(position, buffer);
      if (!n) break;
      strm.next_in = reinterpret_cast<const std::uint8_t*>(buffer.data());
      strm.avail_in = *n;
      position += static_cast<std::int64_t>(*n);
    }
    const lzma_ret rc = lzma_code(&strm, LZMA_RUN);
    if (rc == LZMA_SEEK_NEEDED) {
      if (strm.seek_pos > static_cast<std::uint64_t>(fileSize)) break;
      position = static_cast<std::int64_t>(strm.seek_pos);
      strm.avail_in = 0;
      continue;
    }
    if (rc == LZMA_STREAM_END) {
      const lzma_vli total = lzma_index_uncompressed_size(index);
      if (total <= static_cast<lzma_vli>(std::numeric_limits<std::int64_t>::max()))
        size = static_cast<std::int64_t>(total);
      lzma_index_end(index, nullptr);
      break;
    }
    if (rc != LZMA_OK || (strm.avail_in == 0 && position >= fileSize)) break;
  }
  lzma_end(&strm);
  return size;
}

}  // namespace

imageFormat detectImageFormat(std::span<const char> head) {
  if (startsWith(head, kGzipMagic)) return imageFormat::gzip;
  if (startsWith(head, kXzMagic)) return imageFormat::xz;
  if (startsWith(head, kZstdMagic)) return imageFormat::zstd;
  return imageFormat::raw;
}

Result<imageFormat> readImageFormat(ioFile& image) {
  std::array<char, kImageMagicBytes> magic{};
  auto n = image.readAt(0, magic);
  if (!n) return fail(n.error());
  if (auto ok = image.rewind(); !ok) return fail(ok.error());
  return detectImageFormat(std::span<const char>(magic).first(*n));
}

std::string_view imageFormatName(imageFormat format) {
  switch (format) {
    case imageFormat::gzip: return "gzip";
    case imageFormat::xz: return "xz";
    case imageFormat::zstd: return "zstd";
    case imageFormat::raw: break;
  }
  return "raw";
}

Error damagedImage(imageFormat format, std::string_view why) {
  return errorf("the recovery image is damaged: %s (%s); download it again", why, imageFormatName(format));
}

Result<std::unique_ptr<imageDecoder>> makeImageDecoder(imageFormat format) {
  switch (format) {
    case imageFormat::gzip: return started<gzipDecoder>();
    case imageFormat::xz: return started<xzDecoder>();
    case imageFormat::zstd: return started<zstdDecoder>();
    case imageFormat::raw: break;
  }
  return fail(errorf("a raw image is not unpacked"));
}

std::optional<std::int64_t> unpackedSizeAtLeast(ioFile& image, imageFormat format) {
  const std::optional<std::int64_t> fileSize = image.size();
  if (!fileSize) return std::nullopt;
  std::optional<std::int64_t> size = fileSize;
  switch (format) {
    case imageFormat::gzip: size = gzipSize(image, *fileSize); break;
    case imageFormat::xz: size = xzSize(image, *fileSize); break;
    case imageFormat::zstd: size = zstdSize(image); break;
    case imageFormat::raw: break;
  }
  // The reads above were positioned; the file's own position is where the write begins.
  if (!image.rewind()) return std::nullopt;
  return size;
}

}  // namespace kelvo
