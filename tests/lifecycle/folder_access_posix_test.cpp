// The data folder on POSIX systems: the modes the setup step leaves, and links or odd files put in its way.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "foundation/host.h"
#include "lifecycle/folder_access.h"
#include "test_support.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::tempDir;
using testing::writeFile;

constexpr std::array<sharedFolder, 2> kChildren{{
    {"logs", folderAccess::usersAddFiles},
    {"recovery-cache", folderAccess::usersAddFolders},
}};

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class machineFoldersTest : public ::testing::Test {
 protected:
  tempDir parent;
  std::string root = parent.file("KelvoBackup");
  std::string logs = joinPath(root, "logs");
  std::string log = joinPath(logs, "tray.log");
  std::string cache = joinPath(root, "recovery-cache");
  Result<folderStep> prepare() { return prepareMachineFolders(root, kChildren, "logs", "tray.log"); }
};

// Nothing a more privileged process writes into is writable by other accounts; the cache takes each
// account's own subfolder without letting anyone list or remove another's.
TEST_F(machineFoldersTest, foldersGetModesNoOtherAccountCanMisuse) {
  // Left by an older install, which made the shared folders writable by all.
  fs::create_directories(fsPath(logs));
  fs::create_directories(fsPath(cache));
  for (const std::string& old : {logs, cache}) ::chmod(old.c_str(), 01777);
  ASSERT_TRUE(prepare());
  const struct {
    std::string path;
    mode_t mode;
  } expected[] = {{root, 0755}, {logs, 0755}, {cache, 01733}, {log, 0666}};
  for (const auto& e : expected) EXPECT_EQ(modeOf(e.path), e.mode) << e.path;
}

// What another account could leave at tray.log while logs was open to all: the name is made a fresh
// file of ours, and nothing the planted name led to changes.
TEST_F(machineFoldersTest, whateverIsPlantedAtTheLogsNameIsReplacedNotFollowed) {
  const struct {
    const char* name;
    void (*plant)(const std::string& at, const std::string& outside);
  } cases[] = {
      {"symbolic link", [](const std::string& at, const std::string& outside) { fs::create_symlink(outside, at); }},
      {"hard link", [](const std::string& at, const std::string& outside) { fs::create_hard_link(outside, at); }},
      {"FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
  };
  for (const auto& c : cases) {
    tempDir elsewhere;
    const std::string outside = elsewhere.file("root-only");
    writeFile(outside, "ORIGINAL\n");
    ::chmod(outside.c_str(), 0600);
    fs::remove_all(fsPath(root));
    fs::create_directories(fsPath(logs));
    c.plant(log, outside);

    ASSERT_TRUE(prepare()) << c.name;
    struct stat st{};
    ASSERT_EQ(::lstat(log.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_nlink, 1u) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0666u) << c.name;
    EXPECT_EQ(readFile(log), "") << c.name;
    EXPECT_EQ(readFile(outside), "ORIGINAL\n") << c.name;
    EXPECT_EQ(modeOf(outside), 0600u) << c.name;
  }
}

// A link at a shared folder's place is refused: the folder it points to keeps its mode and content.
TEST_F(machineFoldersTest, aLinkInPlaceOfASharedFolderIsRefusedAndWhatItPointsToIsUntouched) {
  for (const char* child : {"logs", "recovery-cache"}) {
    tempDir target;
    ::chmod(target.path().c_str(), 0700);
    fs::remove_all(fsPath(root));
    fs::create_directories(fsPath(root));
    fs::create_directory_symlink(fsPath(target.path()), fsPath(joinPath(root, child)));

    auto done = prepare();
    ASSERT_FALSE(done) << child;
    EXPECT_EQ(done.error().text(), joinPath(root, child) + " is a link; nothing was changed there");
    EXPECT_EQ(modeOf(target.path()), 0700u) << child;
    EXPECT_TRUE(fs::is_empty(fsPath(target.path()))) << child;
  }
}

TEST_F(machineFoldersTest, aLinkInPlaceOfTheDataFolderIsRefused) {
  tempDir target;
  ::chmod(target.path().c_str(), 0700);
  fs::create_directory_symlink(fsPath(target.path()), fsPath(root));
  auto done = prepare();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), root + " is a link; nothing was changed there");
  EXPECT_EQ(modeOf(target.path()), 0700u);
  EXPECT_TRUE(fs::is_empty(fsPath(target.path())));
}

}  // namespace
}  // namespace kelvo
