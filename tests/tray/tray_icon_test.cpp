// The tray icon: PNG sizes, the ICO wrapper, and the order in which the candidate files are tried.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/host.h"
#include "test_support.h"
#include "tray/tray_icon.h"

namespace kelvo {
namespace {

using bytes = std::vector<std::uint8_t>;

// The first bytes of a PNG: signature, IHDR length and type, width, height, then a few more bytes.
bytes pngHeader(std::uint32_t width, std::uint32_t height) {
  bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  for (std::uint8_t tail : {8, 6, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD}) b.push_back(tail);
  return b;
}

std::string text(const bytes& b) { return std::string(b.begin(), b.end()); }
bytes fromText(const std::string& s) { return bytes(s.begin(), s.end()); }

TEST(pngDimensions, readsTheImageHeader) {
  EXPECT_EQ(pngDimensions(pngHeader(120, 120)), std::make_pair(120u, 120u));
  EXPECT_EQ(pngDimensions(pngHeader(70000, 3)), std::make_pair(70000u, 3u));

  bytes shortInput = pngHeader(120, 120);
  shortInput.resize(23);
  EXPECT_EQ(pngDimensions(shortInput), std::make_pair(0u, 0u));
  bytes badSignature = pngHeader(120, 120);
  badSignature[1] = 'Q';
  EXPECT_EQ(pngDimensions(badSignature), std::make_pair(0u, 0u));
  bytes otherChunk = pngHeader(120, 120);
  otherChunk[12] = 'i';
  EXPECT_EQ(pngDimensions(otherChunk), std::make_pair(0u, 0u));
  EXPECT_EQ(pngDimensions({}), std::make_pair(0u, 0u));
}

TEST(pngToICO, wrapsThePngBehindA22ByteHeader) {
  const bytes png = pngHeader(120, 120);
  auto ico = pngToICO(png);
  ASSERT_TRUE(ico);
  const std::uint32_t n = static_cast<std::uint32_t>(png.size());
  const bytes header = {
      0, 0, 1,  0, 1, 0, 120, 120, 0, 0, 1, 0, 32, 0, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
      0, 0, 22, 0, 0, 0};
  ASSERT_EQ(ico->size(), 22 + png.size());
  EXPECT_EQ(bytes(ico->begin(), ico->begin() + 22), header);
  EXPECT_EQ(bytes(ico->begin() + 22, ico->end()), png);
}

TEST(pngToICO, sizeBytesAreZeroFrom256Pixels) {
  struct sizeCase {
    std::uint32_t width, height;
    std::uint8_t widthByte, heightByte;
  };
  for (auto c : {sizeCase{256, 256, 0, 0}, sizeCase{255, 1, 255, 1}, sizeCase{300, 16, 0, 16}}) {
    auto ico = pngToICO(pngHeader(c.width, c.height));
    ASSERT_TRUE(ico);
    EXPECT_EQ((*ico)[6], c.widthByte) << c.width;
    EXPECT_EQ((*ico)[7], c.heightByte) << c.height;
  }
}

TEST(pngToICO, refusesWhatIsNotAPngWithASize) {
  for (const bytes& input :
       {bytes{}, fromText("GIF89a, not a PNG at all, long enough"), pngHeader(0, 16), pngHeader(16, 0)}) {
    auto ico = pngToICO(input);
    ASSERT_FALSE(ico);
    EXPECT_EQ(ico.error().text(), "invalid png");
  }
}

class iconFilesTest : public ::testing::Test {
 protected:
  void put(const std::string& name, const bytes& content) {
    std::filesystem::create_directories(fsPath(dir.file(name)).parent_path());
    testing::writeFile(dir.file(name), text(content));
  }
  testing::tempDir dir;
};

TEST_F(iconFilesTest, onlyAPngPresentIsWrapped) {
  put("tray_logo.png", pngHeader(120, 120));
  EXPECT_EQ(loadIconBytesFrom(dir.path()), *pngToICO(pngHeader(120, 120)));
}

TEST_F(iconFilesTest, anIcoIsPassedThroughUnchanged) {
  const bytes ico = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 4, 0, 0, 0, 22, 0, 0, 0, 1, 2, 3, 4};
  const bytes cursor = {0, 0, 2, 0, 9, 9, 9};
  put("tray_logo.ico", ico);
  put("tray_logo.png", pngHeader(120, 120));
  EXPECT_EQ(loadIconBytesFrom(dir.path()), ico);
  put("tray_logo.ico", cursor);  // a CUR header counts as well
  EXPECT_EQ(loadIconBytesFrom(dir.path()), cursor);
}

TEST_F(iconFilesTest, anIcoFileHoldingAPngIsWrapped) {
  put("tray_logo.ico", pngHeader(48, 48));
  put("tray_logo.png", pngHeader(120, 120));
  EXPECT_EQ(loadIconBytesFrom(dir.path()), *pngToICO(pngHeader(48, 48)));
}

TEST_F(iconFilesTest, unusableCandidatesArePassedOver) {
  put("tray_logo.ico", fromText("this is neither an icon nor a picture"));
  put("tray_logo-drk-orange.ico", {});                   // empty: skipped
  put("tray_logo.png", fromText("\x89PNG but broken"));  // no image header
  put("tray_logo-drk-orange120x120.png", pngHeader(64, 32));
  EXPECT_EQ(loadIconBytesFrom(dir.path()), *pngToICO(pngHeader(64, 32)));
}

TEST_F(iconFilesTest, theAssetsSubfolderIsTheLastCandidate) {
  put("assets/tray_logo-drk-orange120x120.png", pngHeader(120, 120));
  EXPECT_EQ(loadIconBytesFrom(dir.path()), *pngToICO(pngHeader(120, 120)));
}

// The executable's folder may be named with any letters (a user's profile, a localised folder).
TEST_F(iconFilesTest, aFolderNamedWithABlankAndNonASCIILetters) {
  const std::string folder = joinPath(dir.path(), "Jos\u00e9 \u041f\u0440\u0438\u0432\u0435\u0442 \u65e5\u672c");
  const bytes ico = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 4, 0, 0, 0, 22, 0, 0, 0, 1, 2, 3, 4};
  put("Jos\u00e9 \u041f\u0440\u0438\u0432\u0435\u0442 \u65e5\u672c/tray_logo.ico", ico);
  EXPECT_EQ(loadIconBytesFrom(folder), ico);
}

TEST_F(iconFilesTest, noCandidateGivesNoBytes) {
  EXPECT_TRUE(loadIconBytesFrom(dir.path()).empty());
  EXPECT_TRUE(loadIconBytesFrom(dir.file("missing-folder")).empty());
}

// The build puts the project's icon files beside the executables; this test program is one of them.
TEST(loadIconBytes, findsTheIconShippedBesideTheExecutable) {
  const bytes icon = loadIconBytes();
  ASSERT_GE(icon.size(), 6u);
  EXPECT_EQ(bytes(icon.begin(), icon.begin() + 4), (bytes{0, 0, 1, 0}));
  EXPECT_EQ(icon, fromText(testing::readFile(joinPath(*executableDirectory(), "tray_logo.ico"))));
}

TEST(taskbarTheme, aMissingValueOrZeroIsTheDarkTaskbar) {
  EXPECT_EQ(taskbarThemeFrom(std::nullopt), taskbarTheme::dark);
  EXPECT_EQ(taskbarThemeFrom(0u), taskbarTheme::dark);
  EXPECT_EQ(taskbarThemeFrom(1u), taskbarTheme::light);
  EXPECT_EQ(taskbarThemeFrom(2u), taskbarTheme::light);
}

// A picture of one colour everywhere, half transparent, like a logo's edge.
bgraPicture plain(int size) {
  bgraPicture p{size, size, {}};
  for (int i = 0; i < size * size; ++i) p.Pixels.insert(p.Pixels.end(), {10, 90, 230, 128});
  return p;
}

rgb pixelAt(const bgraPicture& p, int x, int y) {
  const std::uint8_t* px =
      p.Pixels.data() + (static_cast<size_t>(y) * static_cast<size_t>(p.Width) + static_cast<size_t>(x)) * 4;
  return {px[2], px[1], px[0]};
}
std::uint8_t alphaAt(const bgraPicture& p, int x, int y) {
  return p.Pixels[(static_cast<size_t>(y) * static_cast<size_t>(p.Width) + static_cast<size_t>(x)) * 4 + 3];
}

TEST(badges, eachBadgeIsDrawnInItsCornerRingedForTheTaskbar) {
  const std::vector<iconBadge> badges = {iconBadge::pause, iconBadge::question, iconBadge::arrow, iconBadge::cross};
  const rgb white{255, 255, 255};
  for (int size : {16, 20, 24, 32, 48}) {
    std::vector<std::vector<std::uint8_t>> drawn;
    for (iconBadge badge : badges) {
      for (taskbarTheme theme : {taskbarTheme::light, taskbarTheme::dark}) {
        const std::string what = "size " + std::to_string(size) + ", badge " + std::to_string(static_cast<int>(badge)) +
                                 (theme == taskbarTheme::light ? ", light" : ", dark");
        const bgraPicture before = plain(size);
        bgraPicture p = before;
        drawBadge(p, badge, theme);
        const badgeDisc disc = badgeDiscFor(size, size);
        // The ring's leftmost pixel on the disc's middle row, and the rightmost bottom pixel.
        const int ringX = static_cast<int>(disc.CenterX - disc.Radius + 0.5);
        const int middle = static_cast<int>(disc.CenterY);
        EXPECT_EQ(pixelAt(p, ringX, middle), badgeRing(theme)) << what;
        EXPECT_EQ(alphaAt(p, ringX, middle), 255) << what;
        // Outside the disc the logo is untouched: the top left corner, and the top right one.
        EXPECT_EQ(pixelAt(p, 0, 0), pixelAt(before, 0, 0)) << what;
        EXPECT_EQ(alphaAt(p, 0, 0), 128) << what;
        EXPECT_EQ(pixelAt(p, size - 1, 0), pixelAt(before, size - 1, 0)) << what;
        // Inside the ring: the badge's colour, and its white sign.
        int fill = 0, sign = 0;
        for (int y = 0; y < size; ++y)
          for (int x = 0; x < size; ++x) {
            if (pixelAt(p, x, y) == badgeFill(badge)) ++fill;
            if (pixelAt(p, x, y) == white && alphaAt(p, x, y) == 255 && theme == taskbarTheme::light) ++sign;
          }
        EXPECT_GT(fill, 0) << what;
        if (theme == taskbarTheme::light) {
          EXPECT_GT(sign, 0) << what;
          drawn.push_back(p.Pixels);
        }
      }
    }
    // Four different pictures: each sign can be told from the others.
    for (size_t a = 0; a < drawn.size(); ++a)
      for (size_t b = a + 1; b < drawn.size(); ++b) EXPECT_NE(drawn[a], drawn[b]) << "size " << size;
  }
}

TEST(badges, theRingContrastsWithTheTaskbar) {
  // Relative luminance far from the taskbar's: dark ring on the light taskbar, light ring on the dark one.
  auto luminance = [](rgb c) { return 0.2126 * c.R + 0.7152 * c.G + 0.0722 * c.B; };
  EXPECT_LT(luminance(badgeRing(taskbarTheme::light)), 64);
  EXPECT_GT(luminance(badgeRing(taskbarTheme::dark)), 192);
}

TEST(badges, noBadgeOrAPictureOfTheWrongSizeIsLeftAlone) {
  bgraPicture p = plain(16);
  const bgraPicture before = p;
  drawBadge(p, iconBadge::none, taskbarTheme::light);
  EXPECT_EQ(p.Pixels, before.Pixels);
  bgraPicture shortOne = plain(16);
  shortOne.Pixels.resize(shortOne.Pixels.size() - 4);
  const auto shortBefore = shortOne.Pixels;
  drawBadge(shortOne, iconBadge::cross, taskbarTheme::dark);
  EXPECT_EQ(shortOne.Pixels, shortBefore);
  bgraPicture empty;
  drawBadge(empty, iconBadge::cross, taskbarTheme::dark);
  EXPECT_TRUE(empty.Pixels.empty());
}

}  // namespace
}  // namespace kelvo
