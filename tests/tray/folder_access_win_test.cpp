// The data folder's access rules on Windows: the access list as built, its three grants inherited
// below (Wine keeps no file's DACL, so the protected DACL on the folder and its passing on to what is
// inside are Windows' documented behaviour of SetNamedSecurityInfoW, not read back here).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <tuple>

#include "foundation/host.h"
#include "foundation/wide_text.h"
#include "test_support.h"
#include "tray/folder_access_win.h"

namespace kelvo {
namespace {

using testing::tempDir;

constexpr const char* kSystem = "S-1-5-18";
constexpr const char* kAdministrators = "S-1-5-32-544";
constexpr const char* kUsers = "S-1-5-32-545";
constexpr ACCESS_MASK kFull = 0x1F01FF;         // Explorer's "Full control"
constexpr ACCESS_MASK kReadExecute = 0x1200A9;  // "Read & execute"
constexpr ACCESS_MASK kModify = 0x1301BF;       // "Modify"
constexpr BYTE kInheritBelow = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

struct grant {
  std::string sid;
  ACCESS_MASK mask;
  BYTE flags;
  bool operator<(const grant& o) const { return std::tie(sid, mask, flags) < std::tie(o.sid, o.mask, o.flags); }
  bool operator==(const grant&) const = default;
};

void PrintTo(const grant& g, std::ostream* os) {
  *os << g.sid << " mask=0x" << std::hex << g.mask << " flags=0x" << int(g.flags);
}

struct localFree {
  void operator()(void* p) const { LocalFree(p); }
};

std::vector<grant> grantsOf(ACL* acl) {
  std::vector<grant> out;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    EXPECT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE) << "entry " << i;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    LPWSTR text = nullptr;
    ConvertSidToStringSidW(&allowed->SidStart, &text);
    std::unique_ptr<void, localFree> ownedText(text);
    out.push_back({text ? toUtf8(text) : "?", allowed->Mask, header->AceFlags});
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<grant> expected(ACCESS_MASK users, BYTE flags) {
  std::vector<grant> g{{kSystem, kFull, flags}, {kAdministrators, kFull, flags}, {kUsers, users, flags}};
  std::sort(g.begin(), g.end());
  return g;
}

struct accessCase {
  const char* name;
  folderAccess access;
  ACCESS_MASK users;
};

class folderAccessTest : public ::testing::TestWithParam<accessCase> {};

TEST_P(folderAccessTest, theListHoldsExactlyTheThreeGrantsPassedOnBelow) {
  const accessCase& c = GetParam();
  auto acl = folderAcl(c.access);
  ASSERT_TRUE(acl) << acl.error().text();
  ASSERT_TRUE(IsValidAcl(acl->get()));
  // Nothing but these: no Everyone, no Creator Owner, no entry for the user who ran the installer.
  EXPECT_EQ(grantsOf(acl->get()), expected(c.users, kInheritBelow));
}

TEST_P(folderAccessTest, aFolderTakesTheRules) {
  tempDir parent;
  const std::string folder = parent.file("KelvoBackup");
  ASSERT_TRUE(std::filesystem::create_directories(fsPath(folder)));
  EXPECT_TRUE(setFolderAccess(folder, GetParam().access));
}

INSTANTIATE_TEST_SUITE_P(kinds, folderAccessTest,
                         ::testing::Values(accessCase{"usersRead", folderAccess::usersRead, kReadExecute},
                                           accessCase{"usersChange", folderAccess::usersChange, kModify}),
                         [](const ::testing::TestParamInfo<accessCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvo
