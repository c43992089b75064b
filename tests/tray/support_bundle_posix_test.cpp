// The support bundle's new file on POSIX: a folder reached through a planted symbolic link is refused.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"
#include "tray/support_bundle.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

TEST(supportFilesPosix, aFolderReachedThroughALinkIsRefusedAndNothingIsWritten) {
  testing::tempDir dir;
  fs::create_directories(dir.file("elsewhere/Desktop"));
  fs::create_directories(dir.file("home"));
  struct row {
    const char* name;
    std::string folder;
  };
  // The folder itself a link, and a folder above it a link.
  fs::create_directory_symlink(dir.file("elsewhere/Desktop"), dir.file("home/Desktop"));
  fs::create_directory_symlink(dir.file("elsewhere"), dir.file("up"));
  const std::vector<row> rows = {
      {"the folder is a link", dir.file("home/Desktop")},
      {"a folder above is a link", dir.file("up/Desktop")},
  };
  for (const row& c : rows) {
    Result<std::string> got = writeNewFile(c.folder, "kelvo-support-2026-12-16", ".zip", "bundle");
    ASSERT_FALSE(got) << c.name << " wrote " << *got;
    EXPECT_NE(got.error().text().find("link"), std::string::npos) << c.name << ": " << got.error().text();
    EXPECT_TRUE(fs::is_empty(dir.file("elsewhere/Desktop"))) << c.name;
  }
  // The same folder by its own path takes the file.
  Result<std::string> direct =
      writeNewFile(dir.file("elsewhere/Desktop"), "kelvo-support-2026-12-16", ".zip", "bundle");
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(testing::readFile(*direct), "bundle");
}

}  // namespace
}  // namespace kelvo
