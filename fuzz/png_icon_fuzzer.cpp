// Icon files beside the executable, whatever they hold: a PNG's size is read or (0, 0), and a wrapped
// icon is the 22-byte header followed by the file unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz_check.h"
#include "tray/tray_icon.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> png(data, size);
  auto [width, height] = kelvo::pngDimensions(png);
  auto ico = kelvo::pngToICO(png);
  if (width == 0 || height == 0) {
    FUZZ_CHECK(!ico.has_value());
    return 0;
  }
  FUZZ_CHECK(ico.has_value());
  FUZZ_CHECK(ico->size() == 22 + size);
  FUZZ_CHECK(size == 0 || std::memcmp(ico->data() + 22, data, size) == 0);
  FUZZ_CHECK((*ico)[6] == (width <= 255 ? width : 0));
  FUZZ_CHECK((*ico)[7] == (height <= 255 ? height : 0));
  return 0;
}
