// Packed image data from the download: unpacked in pieces of varying sizes, with the output bounded.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "writer/image_decoder.h"

namespace {
// Enough to pass several pieces of every size through; a bomb stops here rather than at the disk's end.
constexpr std::size_t kOutputLimit = 4 * 1024 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the piece sizes; the rest is the file, whose magic picks the format.
  const std::size_t inPiece = std::size_t{1} << (data[0] & 0x0f);
  const std::size_t outRoom = std::size_t{1} << (data[0] >> 4);
  const std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);
  const kelvo::imageFormat format = kelvo::detectImageFormat(file);
  if (format == kelvo::imageFormat::raw) return 0;
  auto decoder = kelvo::makeImageDecoder(format);
  FUZZ_CHECK(decoder.has_value());
  std::string room(outRoom, '\0');
  std::size_t at = 0;
  std::size_t out = 0;
  while (out < kOutputLimit) {
    const std::size_t n = std::min(inPiece, file.size() - at);
    const bool ends = at + n == file.size();
    auto step = (*decoder)->decode(file.substr(at, n), room, ends);
    if (!step) {
      FUZZ_CHECK(step.error().text().starts_with("the recovery image is damaged: "));
      return 0;
    }
    FUZZ_CHECK(step->consumed <= n && step->produced <= room.size());
    FUZZ_CHECK(!step->finished || ends);
    at += step->consumed;
    out += step->produced;
    if (step->finished) return 0;
    // Every byte given and room to spare, yet nothing moved: the decoder must have called it truncated.
    FUZZ_CHECK(!(ends && step->consumed == 0 && step->produced == 0));
  }
  return 0;
}
