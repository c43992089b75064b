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

}  // namespace
}  // namespace kelvo
