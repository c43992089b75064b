// The data folder's access rules on POSIX systems: the permission bits standing in for them.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/host.h"
#include "test_support.h"
#include "tray/folder_access.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::tempDir;

TEST(folderAccess, everyoneReadsAndOnlySharedFoldersAreWritableByAll) {
  tempDir parent;
  const struct {
    folderAccess access;
    fs::perms bits;
  } cases[] = {
      {folderAccess::usersRead, fs::perms(0755)},
      {folderAccess::usersChange, fs::perms(01777)},
  };
  for (const auto& c : cases) {
    const std::string folder = parent.file(std::to_string(static_cast<int>(c.access)));
    fs::create_directory(fsPath(folder));
    fs::permissions(fsPath(folder), fs::perms(0700), fs::perm_options::replace);
    ASSERT_TRUE(setFolderAccess(folder, c.access));
    EXPECT_EQ(fs::status(fsPath(folder)).permissions(), c.bits) << folder;
  }
}

}  // namespace
}  // namespace kelvo
