// The tray icon: read from image files beside the executable, a PNG wrapped into an ICO container.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "foundation/error.h"
#include "tray/tray_shell.h"

namespace kelvo {

// The icon for the shell, from the first usable candidate file beside the executable; empty when none.
std::vector<std::uint8_t> loadIconBytes();
// The same search in `folder` (the executable's folder in the program).
std::vector<std::uint8_t> loadIconBytesFrom(const std::string& folder);

// (width, height) from the PNG's image header; (0, 0) when the bytes are not such a PNG.
std::pair<std::uint32_t, std::uint32_t> pngDimensions(std::span<const std::uint8_t> png);

// A one-image ICO container holding the PNG unchanged; the error "invalid png" when it has no size.
Result<std::vector<std::uint8_t>> pngToICO(std::span<const std::uint8_t> png);

// The colour of the taskbar the icon sits on.
enum class taskbarTheme { dark, light };
// From the user's SystemUsesLightTheme value: missing or 0 is the dark taskbar (as before Windows 10 1903).
taskbarTheme taskbarThemeFrom(std::optional<std::uint32_t> systemUsesLightTheme);

// A picture in memory: 4 bytes a pixel (blue, green, red, alpha; alpha not premultiplied), rows top to bottom.
struct bgraPicture {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Pixels;
};

// The disc a badge covers, in pixels, centred in the picture's lower right corner.
struct badgeDisc {
  double CenterX = 0;
  double CenterY = 0;
  double Radius = 0;
  double Ring = 0;  // the width of its outer ring
};
badgeDisc badgeDiscFor(int width, int height);

// The badge's colours (red, green, blue): its disc, and the ring that stands out against the taskbar.
struct rgb {
  std::uint8_t R = 0, G = 0, B = 0;
  bool operator==(const rgb&) const = default;
};
rgb badgeFill(iconBadge badge);
rgb badgeRing(taskbarTheme theme);

// Draws `badge` over the picture: a coloured disc with a white sign, ringed to stand out on the
// taskbar. iconBadge::none leaves the picture as it is. A picture whose pixels do not match its size
// is left alone.
void drawBadge(bgraPicture& picture, iconBadge badge, taskbarTheme theme);

}  // namespace kelvo
