// The data folder's access rules on Windows, read back from the file system: the protected DACL,
// its three grants, and what files and folders inside take on.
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
#include "tray/folder_access.h"

namespace kelvo {
namespace {

using testing::tempDir;
using testing::writeFile;

constexpr const char* kSystem = "S-1-5-18";
constexpr const char* kAdministrators = "S-1-5-32-544";
constexpr const char* kUsers = "S-1-5-32-545";
constexpr ACCESS_MASK kFull = 0x1F01FF;        // Explorer's "Full control"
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

void PrintTo(const grant& g, std::ostream* os) { *os << g.sid << " mask=0x" << std::hex << g.mask << " flags=0x" << int(g.flags); }

struct dacl {
  bool isProtected = false;
  std::vector<grant> grants;  // sorted
};

struct localFree {
  void operator()(void* p) const { LocalFree(p); }
};

dacl readDacl(const std::string& path) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wide = toWide(path);
  DWORD rc = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                                   nullptr, &sd);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS)) << path;
  std::unique_ptr<void, localFree> owned(sd);
  dacl out;
  if (rc != ERROR_SUCCESS || !acl) return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    EXPECT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE) << path << " entry " << i;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    LPWSTR text = nullptr;
    ConvertSidToStringSidW(&allowed->SidStart, &text);
    std::unique_ptr<void, localFree> ownedText(text);
    out.grants.push_back({text ? toUtf8(text) : "?", allowed->Mask, header->AceFlags});
  }
  std::sort(out.grants.begin(), out.grants.end());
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

class folderAccessTest : public ::testing::TestWithParam<accessCase> {
 protected:
  tempDir parent;
  std::string folder = parent.file("KelvoBackup");
};

TEST_P(folderAccessTest, theFolderHoldsExactlyItsRulesAndPassesThemOn) {
  const accessCase& c = GetParam();
  ASSERT_TRUE(std::filesystem::create_directories(fsPath(folder)));
  // Something already there, as after an earlier tray wrote into the folder.
  const std::string before = joinPath(folder, "before.txt");
  writeFile(before, "x");

  ASSERT_TRUE(setFolderAccess(folder, c.access));

  dacl own = readDacl(folder);
  EXPECT_TRUE(own.isProtected) << "the parent's rules still flow in";
  EXPECT_EQ(own.grants, expected(c.users, kInheritBelow));

  // Made afterwards: a file takes the grants on (not passing them further), a folder passes them on.
  const std::string after = joinPath(folder, "after.txt");
  writeFile(after, "y");
  const std::string sub = joinPath(folder, "sub");
  ASSERT_TRUE(std::filesystem::create_directories(fsPath(sub)));
  EXPECT_EQ(readDacl(after).grants, expected(c.users, INHERITED_ACE));
  EXPECT_EQ(readDacl(sub).grants, expected(c.users, INHERITED_ACE | kInheritBelow));
  // What was there before takes them on too.
  EXPECT_EQ(readDacl(before).grants, expected(c.users, INHERITED_ACE));
}

INSTANTIATE_TEST_SUITE_P(
    kinds, folderAccessTest,
    ::testing::Values(accessCase{"usersRead", folderAccess::usersRead, kReadExecute},
                      accessCase{"usersChange", folderAccess::usersChange, kModify}),
    [](const ::testing::TestParamInfo<accessCase>& info) { return std::string(info.param.name); });

TEST(folderAccess, aMissingFolderIsAnError) {
  tempDir parent;
  auto set = setFolderAccess(parent.file("missing"), folderAccess::usersRead);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text().rfind("set access rules of " + parent.file("missing") + ": ", 0), 0u) << set.error().text();
}

}  // namespace
}  // namespace kelvo
