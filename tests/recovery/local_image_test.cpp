// Tests for a local image file: the path as typed or pasted, and its copy into the cache with its digest.
#include "recovery/local_image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "foundation/host.h"
#include "foundation/native_file.h"
#include "generated_image.h"
#include "test_support.h"

namespace kelvo {
namespace {

using testing::generatedImage;
using testing::readFile;
using testing::sha256Hex;
using testing::tempDir;
using testing::writeFile;

TEST(localImagePath, aTypedOrPastedPathIsReadAsTheSystemWritesIt) {
  struct row {
    pathStyle style;
    const char* typed;
    const char* path;     // nullptr: refused
    const char* refusal;  // part of the refusal's text
  };
  const row rows[] = {
      {pathStyle::windows, R"(C:\Images\recovery.img)", R"(C:\Images\recovery.img)", ""},
      {pathStyle::windows, R"(  "C:\Images\recovery.img"  )", R"(C:\Images\recovery.img)", ""},
      {pathStyle::windows, "C:/Images/recovery.img", R"(C:\Images\recovery.img)", ""},
      {pathStyle::windows, R"(\\nas\images\recovery.img)", R"(\\nas\images\recovery.img)", ""},
      {pathStyle::windows, "file:///C:/My%20Images/r%C3%A9cup.img",
       "C:\\My Images\\r\xC3\xA9"
       "cup.img",
       ""},
      {pathStyle::windows, "FILE://localhost/D:/x.img", R"(D:\x.img)", ""},
      {pathStyle::windows, "file:///C|/x.img", R"(C:\x.img)", ""},
      {pathStyle::windows, R"(Images\recovery.img)", nullptr, "full path"},
      {pathStyle::windows, "C:recovery.img", nullptr, "full path"},
      {pathStyle::windows, "/home/me/recovery.img", nullptr, "full path"},
      {pathStyle::windows, "file://nas/images/x.img", nullptr, "a file on this PC"},
      {pathStyle::windows, "file:C:/x.img", nullptr, "file:///"},
      {pathStyle::windows, "file:///C:/x%2", nullptr, "broken %-escape"},
      {pathStyle::windows, "file:///C:/x%zz.img", nullptr, "broken %-escape"},
      {pathStyle::windows, "file:///C:/x%00.img", nullptr, "broken %-escape"},
      {pathStyle::windows, "   ", nullptr, "empty"},
      {pathStyle::windows, R"("")", nullptr, "empty"},
      {pathStyle::posix, "/home/me/recovery.img", "/home/me/recovery.img", ""},
      {pathStyle::posix, "file:///home/me/My%20Image.img", "/home/me/My Image.img", ""},
      {pathStyle::posix, "file://localhost/srv/x.img", "/srv/x.img", ""},
      {pathStyle::posix, "recovery.img", nullptr, "full path"},
      {pathStyle::posix, "~/recovery.img", nullptr, "full path"},
      {pathStyle::posix, R"(C:\Images\recovery.img)", nullptr, "full path"},
      {pathStyle::posix, "file:///srv/%2", nullptr, "broken %-escape"},
  };
  for (const auto& r : rows) {
    auto read = readLocalImagePath(r.typed, r.style);
    if (r.path) {
      ASSERT_TRUE(read) << r.typed << ": " << read.error().text();
      EXPECT_EQ(*read, r.path) << r.typed;
    } else {
      ASSERT_FALSE(read) << r.typed << " read as " << *read;
      EXPECT_NE(read.error().text().find(r.refusal), std::string::npos) << r.typed << ": " << read.error().text();
    }
  }
}

class localImageCopy : public ::testing::Test {
 protected:
  std::string cacheFile() const { return dir.file("cache") + "/recovery.img"; }
  // No temporary file is left in the cache folder, whatever the outcome.
  std::vector<std::string> cacheNames() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(fsPath(dir.file("cache")), ignored))
      names.push_back(pathText(entry.path().filename()));
    return names;
  }
  tempDir dir;
};

TEST_F(localImageCopy, aReadableFileIsCopiedWithItsDigestAndProgress) {
  // Larger than one transfer buffer, so that the copy takes more than one piece.
  const std::string image = generatedImage(kTransferBufferSize + 4097);
  const std::string source = dir.file("my image.img");
  writeFile(source, image);
  std::vector<int> percents;
  std::vector<std::int64_t> done;
  pieceWatch watch;
  watch.bytes = [&](std::int64_t bytes, std::optional<std::int64_t> total) {
    done.push_back(bytes);
    EXPECT_EQ(total, static_cast<std::int64_t>(image.size()));
  };
  auto digest = copyLocalImage(source, cacheFile(), [&](int p) { percents.push_back(p); }, watch);
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(hexLower(*digest), sha256Hex(image));
  EXPECT_EQ(readFile(cacheFile()), image);
  EXPECT_EQ(readFile(source), image);  // the user's file as it was
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  ASSERT_EQ(done.size(), 3u);  // the start, then each of the two pieces
  EXPECT_EQ(done.back(), static_cast<std::int64_t>(image.size()));
  EXPECT_EQ(cacheNames(), std::vector<std::string>{"recovery.img"});
}

TEST_F(localImageCopy, whatCannotBeCopiedFailsAndLeavesAnEarlierCopyAsItWas) {
  const std::string image = generatedImage(64 * 1024);
  std::filesystem::create_directories(fsPath(dir.file("cache")));
  writeFile(cacheFile(), "the earlier copy");
  std::filesystem::create_directories(fsPath(dir.file("a folder.img")));
  writeFile(dir.file("big.img"), image);
  std::stop_source cancelled;
  cancelled.request_stop();
  struct row {
    const char* what;
    std::string path;
    pieceWatch watch;
    std::string refusal;
  };
  pieceWatch cancelWatch;
  cancelWatch.cancel = cancelled.get_token();
  pieceWatch smallDisk;
  smallDisk.disk = recoveryDisk{.Number = 4, .Name = "Small", .SizeBytes = 1024, .PartitionStyle = ""};
  const row rows[] = {
      // The system's own text follows the path: the words differ between systems.
      {"a missing file", dir.file("missing.img"), {}, "open " + dir.file("missing.img") + ": "},
      {"a folder", dir.file("a folder.img"), {}, dir.file("a folder.img") + " is a folder, not an image file"},
      {"a cancel", dir.file("big.img"), cancelWatch, "cancelled"},
      // In the words a download uses.
      {"a disk too small", dir.file("big.img"), smallDisk,
       "the recovery image (65536 bytes) does not fit on disk 4 (1024 bytes)"},
  };
  for (const auto& r : rows) {
    auto digest = copyLocalImage(r.path, cacheFile(), nullptr, r.watch);
    ASSERT_FALSE(digest) << r.what;
    EXPECT_NE(digest.error().text().find(r.refusal), std::string::npos) << r.what << ": " << digest.error().text();
    EXPECT_EQ(readFile(cacheFile()), "the earlier copy") << r.what;
    EXPECT_EQ(cacheNames(), std::vector<std::string>{"recovery.img"}) << r.what;
  }
}

// A link the user made to an image is followed: the tray reads with the user's own rights.
TEST_F(localImageCopy, aLinkToAnImageIsFollowed) {
  const std::string image = generatedImage(1000);
  writeFile(dir.file("target.img"), image);
  std::error_code made;
  std::filesystem::create_symlink(fsPath(dir.file("target.img")), fsPath(dir.file("link.img")), made);
  if (made) GTEST_SKIP() << "this system makes no symbolic link here: " << made.message();
  auto digest = copyLocalImage(dir.file("link.img"), cacheFile(), nullptr);
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(hexLower(*digest), sha256Hex(image));
  EXPECT_EQ(readFile(cacheFile()), image);
}

}  // namespace
}  // namespace kelvo
