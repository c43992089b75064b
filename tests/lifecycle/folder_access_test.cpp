// Making the data folder ready, on every platform: the decision for what is found, a fresh tree, a missing parent.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "foundation/host.h"
#include "lifecycle/folder_access.h"
#include "test_support.h"

namespace kelvo {
namespace {

using testing::tempDir;

// The table gives decideFolderStep one set of facts per row and needs no disk. The two link rows
// differ only in ownership and both expect refuse, so a link outweighs even Administrators owning
// it. Ownership decides between keep and takeOver only for an existing folder that is no link.
TEST(folderAccess, eachFoundFolderGetsTheStepItsFactsCallFor) {
  const struct {
    const char* name;
    folderFacts facts;
    folderStep step;
  } cases[] = {
      {"fresh", {.exists = false, .isLink = false, .ownedByAdministrators = false}, folderStep::create},
      {"exists owned by Administrators",
       {.exists = true, .isLink = false, .ownedByAdministrators = true},
       folderStep::keep},
      {"exists owned by a user",
       {.exists = true, .isLink = false, .ownedByAdministrators = false},
       folderStep::takeOver},
      {"logs is a junction a user made",
       {.exists = true, .isLink = true, .ownedByAdministrators = false},
       folderStep::refuse},
      {"a link even Administrators own",
       {.exists = true, .isLink = true, .ownedByAdministrators = true},
       folderStep::refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(decideFolderStep(c.facts), c.step) << c.name;
}

// The first name must stay "logs", since both tests below pass that same name as the folder to
// hold tray.log.
constexpr std::array<sharedFolder, 2> kChildren{{
    {"logs", folderAccess::usersAddFiles},
    {"recovery-cache", folderAccess::usersAddFolders},
}};

TEST(folderAccess, aFreshTreeIsMadeWithItsLogAndAgainUnchanged) {
  tempDir parent;
  const std::string root = parent.file("KelvoBackup");
  // Order matters: the first pass finds no root and must report create, the second runs over the
  // tree the first one left and must report keep. The checks below run on both passes, so the
  // repeat must also leave both folders and the log in place.
  for (const folderStep expected : {folderStep::create, folderStep::keep}) {
    auto step = prepareMachineFolders(root, kChildren, "logs", "tray.log");
    ASSERT_TRUE(step) << step.error().text();
    EXPECT_EQ(*step, expected);
    EXPECT_TRUE(std::filesystem::is_directory(fsPath(joinPath(root, "logs"))));
    EXPECT_TRUE(std::filesystem::is_directory(fsPath(joinPath(root, "recovery-cache"))));
    EXPECT_TRUE(std::filesystem::is_regular_file(fsPath(joinPath(joinPath(root, "logs"), "tray.log"))));
  }
}

TEST(folderAccess, aDataFolderWhoseParentIsMissingIsAnError) {
  tempDir parent;
  const std::string root = joinPath(parent.file("missing"), "KelvoBackup");
  auto made = prepareMachineFolders(root, kChildren, "logs", "tray.log");
  ASSERT_FALSE(made);
  // The error has to name the missing parent, and the check after it shows that the parent was not
  // created along the way.
  EXPECT_NE(made.error().text().find(parent.file("missing")), std::string::npos) << made.error().text();
  EXPECT_FALSE(std::filesystem::exists(fsPath(parent.file("missing"))));
}

}  // namespace
}  // namespace kelvo
