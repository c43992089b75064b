// The tray icon: read from image files beside the executable, a PNG wrapped into an ICO container.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace kelvo {

// The icon for the shell, from the first usable candidate file beside the executable; empty when none.
std::vector<std::uint8_t> loadIconBytes();
// The same search in `folder` (the executable's folder in the program).
std::vector<std::uint8_t> loadIconBytesFrom(const std::string& folder);

// (width, height) from the PNG's image header; (0, 0) when the bytes are not such a PNG.
std::pair<std::uint32_t, std::uint32_t> pngDimensions(std::span<const std::uint8_t> png);

// A one-image ICO container holding the PNG unchanged; the error "invalid png" when it has no size.
Result<std::vector<std::uint8_t>> pngToICO(std::span<const std::uint8_t> png);

}  // namespace kelvo
