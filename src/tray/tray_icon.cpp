// The tray icon: candidate files in order, ICO passed through, PNG wrapped into a one-image ICO.
#include "tray/tray_icon.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include "foundation/host.h"

namespace kelvo {

namespace {

// A missing file, a failed read and an empty file all come back as an empty vector, so
// loadIconBytesFrom has one test for moving on to the next candidate.
std::vector<std::uint8_t> readWholeFile(const std::string& path) {
  std::ifstream in(fsPath(path), std::ios::binary);  // a narrow path would go through the ANSI code page
  if (!in) return {};
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return data;
}

// ICO and CUR files start with 0, 0, then 1 (icon) or 2 (cursor), then 0.
bool hasIconHeader(std::span<const std::uint8_t> data) {
  // The size test comes first, so shorter data is never indexed past its end. A PNG fails on its
  // first byte, 0x89, and goes on to pngToICO.
  return data.size() >= 4 && data[0] == 0 && data[1] == 0 && (data[2] == 1 || data[2] == 2) && data[3] == 0;
}

// The caller must make sure that at + 4 bytes are there: nothing is checked here. The bytes 00 00
// 01 00 give 256.
std::uint32_t bigEndian32(std::span<const std::uint8_t> d, size_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) |
         std::uint32_t{d[at + 3]};
}

void putLittle16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void putLittle32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The ICO directory stores 256 and more as 0.
std::uint8_t iconSizeByte(std::uint32_t pixels) {
  return pixels >= 1 && pixels <= 255 ? static_cast<std::uint8_t>(pixels) : 0;
}

}  // namespace

// The 24 bytes needed are the signature (8), the first chunk's length (4) and type (4), then width
// and height (4 each), which is why the type is read at 12 and the sizes at 16 and 20. The chunk's
// length field and whatever follows byte 24 are not examined.
std::pair<std::uint32_t, std::uint32_t> pngDimensions(std::span<const std::uint8_t> png) {
  static constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (png.size() < 24) return {0, 0};
  if (!std::equal(kSignature.begin(), kSignature.end(), png.begin())) return {0, 0};
  if (png[12] != 'I' || png[13] != 'H' || png[14] != 'D' || png[15] != 'R') return {0, 0};
  return {bigEndian32(png, 16), bigEndian32(png, 20)};
}

Result<std::vector<std::uint8_t>> pngToICO(std::span<const std::uint8_t> png) {
  auto [width, height] = pngDimensions(png);
  // The directory's size field is 32 bits wide.
  if (width == 0 || height == 0 || png.size() > std::numeric_limits<std::uint32_t>::max()) return fail("invalid png");
  // Six bytes of file header (three 16-bit fields) and one 16-byte directory entry. The image
  // follows directly, so the same number serves as its offset in the last directory field; a field
  // added or dropped below must change it too.
  constexpr std::uint32_t kHeaderSize = 22;
  std::vector<std::uint8_t> ico;
  ico.reserve(kHeaderSize + png.size());
  putLittle16(ico, 0);  // reserved
  putLittle16(ico, 1);  // type: icon
  putLittle16(ico, 1);  // one image
  ico.push_back(iconSizeByte(width));
  ico.push_back(iconSizeByte(height));
  ico.push_back(0);      // colour count
  ico.push_back(0);      // reserved
  putLittle16(ico, 1);   // colour planes
  putLittle16(ico, 32);  // bits per pixel
  // The cast loses nothing because a PNG too large for 32 bits was refused above.
  putLittle32(ico, static_cast<std::uint32_t>(png.size()));
  putLittle32(ico, kHeaderSize);
  ico.insert(ico.end(), png.begin(), png.end());
  return ico;
}

std::vector<std::uint8_t> loadIconBytesFrom(const std::string& folder) {
  const std::string candidates[] = {
      joinPath(folder, "tray_logo.ico"),
      joinPath(folder, "tray_logo-drk-orange.ico"),
      joinPath(folder, "tray_logo.png"),
      joinPath(folder, "tray_logo-drk-orange120x120.png"),
      joinPath(joinPath(folder, "assets"), "tray_logo-drk-orange120x120.png"),
  };
  // The order is the preference: the first file that works wins. Its content decides, not its
  // extension, so PNG data under an .ico name is still wrapped, and a file that is neither kind is
  // passed over for the next one.
  for (const auto& path : candidates) {
    std::vector<std::uint8_t> data = readWholeFile(path);
    if (data.empty()) continue;
    if (hasIconHeader(data)) return data;
    if (auto ico = pngToICO(data)) return std::move(*ico);
  }
  return {};
}

std::vector<std::uint8_t> loadIconBytes() {
  auto folder = executableDirectory();
  if (!folder) return {};
  return loadIconBytesFrom(*folder);
}

taskbarTheme taskbarThemeFrom(std::optional<std::uint32_t> systemUsesLightTheme) {
  return systemUsesLightTheme && *systemUsesLightTheme != 0 ? taskbarTheme::light : taskbarTheme::dark;
}

// The disc touches the right and bottom edges, and the shorter side sets its size. For 16 by 16:
// 4.8 rounds to a radius of 5, the centre is (11, 11) and the ring is 1 wide. For 32 by 32: radius
// 10, centre (22, 22), ring 2. At 10 by 10 the radius would be 3 and is raised to 4.
badgeDisc badgeDiscFor(int width, int height) {
  const double side = std::min(width, height);
  // About 60 % of the icon across: at 16 pixels a 5 by 5 sign still fits inside the ring.
  const double radius = std::max(4.0, std::round(side * 0.3));
  return {width - radius, height - radius, radius, std::max(1.0, std::floor(radius / 4))};
}

rgb badgeFill(iconBadge badge) {
  switch (badge) {
    case iconBadge::pause: return {214, 140, 0};      // amber: not backing up
    case iconBadge::question: return {30, 110, 200};  // blue: not known
    case iconBadge::arrow: return {30, 140, 60};      // green: writing
    case iconBadge::cross: return {200, 35, 35};      // red: failed
    case iconBadge::none: break;
  }
  // Only iconBadge::none is meant to get here, and drawBadge has returned before asking for its
  // colour.
  return {};
}

rgb badgeRing(taskbarTheme theme) { return theme == taskbarTheme::light ? rgb{32, 32, 32} : rgb{255, 255, 255}; }

namespace {

// Each sign on a 5 by 5 grid, the top row first; 'X' is drawn.
using signGrid = std::array<const char*, 5>;
// Every row needs its five characters, since drawBadge indexes them directly with columns 0 to 4.
constexpr signGrid kPause{".....", ".X.X.", ".X.X.", ".X.X.", "....."};
constexpr signGrid kQuestion{".XXX.", "...X.", "..X..", ".....", "..X.."};
constexpr signGrid kArrow{"..X..", "..X..", "XXXXX", ".XXX.", "..X.."};
constexpr signGrid kCross{"X...X", ".X.X.", "..X..", ".X.X.", "X...X"};

// The null for iconBadge::none is what makes drawBadge leave the picture untouched.
const signGrid* signOf(iconBadge badge) {
  switch (badge) {
    case iconBadge::pause: return &kPause;
    case iconBadge::question: return &kQuestion;
    case iconBadge::arrow: return &kArrow;
    case iconBadge::cross: return &kCross;
    case iconBadge::none: break;
  }
  return nullptr;
}

// The pixel must lie inside the picture; drawBadge ensures that by its size check and loop bounds.
// Pixel (3, 2) of a picture 16 wide starts at byte (2 * 16 + 3) * 4 = 140. The old pixel is
// replaced, not blended, and becomes opaque.
void paint(bgraPicture& picture, int x, int y, rgb colour) {
  std::uint8_t* p = picture.Pixels.data() +
                    (static_cast<size_t>(y) * static_cast<size_t>(picture.Width) + static_cast<size_t>(x)) * 4;
  p[0] = colour.B;
  p[1] = colour.G;
  p[2] = colour.R;
  p[3] = 255;
}

}  // namespace

void drawBadge(bgraPicture& picture, iconBadge badge, taskbarTheme theme) {
  const signGrid* sign = signOf(badge);
  if (!sign || picture.Width <= 0 || picture.Height <= 0 ||
      picture.Pixels.size() != static_cast<size_t>(picture.Width) * static_cast<size_t>(picture.Height) * 4)
    return;
  const badgeDisc disc = badgeDiscFor(picture.Width, picture.Height);
  const rgb fill = badgeFill(badge);
  const rgb ring = badgeRing(theme);
  const rgb white{255, 255, 255};
  // The sign's square inside the ring.
  const double inner = disc.Radius - disc.Ring;
  // Half the side of the sign's square. At 0.72 of the inner radius its corners lie about 1.02
  // radii from the centre, so they just reach the ring.
  const double half = inner * 0.72;
  for (int y = 0; y < picture.Height; ++y) {
    for (int x = 0; x < picture.Width; ++x) {
      // Distances are measured from the pixel's middle, hence the 0.5, which keeps the disc
      // symmetric about its centre.
      const double dx = x + 0.5 - disc.CenterX;
      const double dy = y + 0.5 - disc.CenterY;
      const double distance = std::sqrt(dx * dx + dy * dy);
      if (distance > disc.Radius) continue;
      if (distance > inner) {
        paint(picture, x, y, ring);
        continue;
      }
      // Maps the square onto grid cells 0 to 4. In a 16-pixel icon half is 2.88, so columns 8 to
      // 13 give cells 0, 1, 2, 2, 3, 4. Column 7 gives -0.54, which floor turns into -1, outside
      // the grid; a bare cast would make it 0 and widen the sign's first column.
      const int gx = static_cast<int>(std::floor((dx + half) / (2 * half) * 5));
      const int gy = static_cast<int>(std::floor((dy + half) / (2 * half) * 5));
      const bool onSign = gx >= 0 && gx < 5 && gy >= 0 && gy < 5 && (*sign)[static_cast<size_t>(gy)][gx] == 'X';
      paint(picture, x, y, onSign ? white : fill);
    }
  }
}

}  // namespace kelvo
