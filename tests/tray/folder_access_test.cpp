// Setting the data folder's access rules, on every platform: a folder that is not there.
#include <gtest/gtest.h>

#include "test_support.h"
#include "tray/folder_access.h"

namespace kelvo {
namespace {

using testing::tempDir;

TEST(folderAccess, aMissingFolderIsAnError) {
  tempDir parent;
  auto set = setFolderAccess(parent.file("missing"), folderAccess::usersRead);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text().rfind("set access rules of " + parent.file("missing") + ": ", 0), 0u)
      << set.error().text();
}

}  // namespace
}  // namespace kelvo
