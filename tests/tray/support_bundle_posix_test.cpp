// The support bundle's new file on POSIX: this account's and root's links followed, another account's refused.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"
#include "tray/support_bundle.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// An account that is neither root nor this one, to own a planted link.
constexpr uid_t kOtherAccount = 54321;

TEST(supportFilesPosix, aFolderReachedThroughAnotherAccountsLinkIsRefusedAndNothingIsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another account needs root";
  testing::tempDir dir;
  fs::create_directories(dir.file("elsewhere/Desktop"));
  fs::create_directories(dir.file("home"));
  struct row {
    const char* name;
    std::string folder;
  };
  // The folder itself a link, a folder above it a link, and a link to a link of this account's.
  fs::create_directory_symlink(dir.file("elsewhere/Desktop"), dir.file("home/Desktop"));
  fs::create_directory_symlink(dir.file("elsewhere"), dir.file("up"));
  fs::create_directory_symlink("up", dir.file("own-to-other"));
  for (const char* link : {"home/Desktop", "up"}) ASSERT_EQ(::lchown(dir.file(link).c_str(), kOtherAccount, -1), 0);
  const std::vector<row> rows = {
      {"the folder is a link", dir.file("home/Desktop")},
      {"a folder above is a link", dir.file("up/Desktop")},
      {"this account's link leads to another's", dir.file("own-to-other/Desktop")},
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

// A data folder below a link the system or the user made (/home leading to /var/home): the folder is
// the account's own, and the file is written where the link leads.
TEST(supportFilesPosix, aFolderBelowThisAccountsOwnLinksTakesTheFile) {
  testing::tempDir dir;
  fs::create_directories(dir.file("var/home/ann/data"));
  fs::create_directory_symlink(dir.file("var/home"), dir.file("home"));      // absolute
  fs::create_directory_symlink("../home/ann", dir.file("var/ann-link"));     // relative, through another link
  fs::create_directory_symlink("data", dir.file("var/home/ann/data-link"));  // the folder itself
  const std::vector<std::string> folders = {
      dir.file("home/ann/data"),    dir.file("var/ann-link/data"),    dir.file("home/ann/data-link"),
      dir.file("home/ann/./data/"), dir.file("home/ann/../ann/data"),
  };
  for (const std::string& folder : folders) {
    Result<std::string> got = writeNewFile(folder, "kelvo-support-2026-12-16", ".zip", "bundle");
    ASSERT_TRUE(got) << folder << ": " << got.error().text();
    EXPECT_EQ(testing::readFile(dir.file("var/home/ann/data/" + fs::path(*got).filename().string())), "bundle")
        << folder;
  }
}

}  // namespace
}  // namespace kelvo
