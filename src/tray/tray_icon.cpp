// The tray icon: candidate files in order, ICO passed through, PNG wrapped into a one-image ICO.
#include "tray/tray_icon.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <limits>

#include "foundation/host.h"

namespace kelvo {

namespace {

std::vector<std::uint8_t> readWholeFile(const std::string& path) {
  std::ifstream in(fsPath(path), std::ios::binary);  // a narrow path would go through the ANSI code page
  if (!in) return {};
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return data;
}

// ICO and CUR files start with 0, 0, then 1 (icon) or 2 (cursor), then 0.
bool hasIconHeader(std::span<const std::uint8_t> data) {
  return data.size() >= 4 && data[0] == 0 && data[1] == 0 && (data[2] == 1 || data[2] == 2) && data[3] == 0;
}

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

}  // namespace kelvo
