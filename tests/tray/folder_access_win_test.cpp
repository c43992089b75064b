// The data folder's access rules on Windows: each list as built, entry by entry, and as the setup step
// leaves it on the folders and the shared log (Wine keeps the list it is given, though it enforces none).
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
constexpr const char* kCreatorOwner = "S-1-3-0";
constexpr ACCESS_MASK kFull = 0x1F01FF;         // Explorer's "Full control"
constexpr ACCESS_MASK kReadExecute = 0x1200A9;  // "Read & execute"
constexpr ACCESS_MASK kModify = 0x1301BF;       // "Modify"
// Traverse, read attributes, synchronize, and add a file (0x2) or a subfolder (0x4).
constexpr ACCESS_MASK kAddFiles = 0x1000A2;
constexpr ACCESS_MASK kAddFolders = 0x1000A4;
constexpr ACCESS_MASK kReadAppend = 0x12008D;  // read, and append (0x4) without write (0x2)
constexpr BYTE kInheritBelow = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
constexpr BYTE kOnlyBelow = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE;
constexpr BYTE kHere = 0;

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

std::vector<grant> sorted(std::vector<grant> g) {
  std::sort(g.begin(), g.end());
  return g;
}

struct accessCase {
  const char* name;
  folderAccess access;
  std::vector<grant> grants;
};

const accessCase kCases[] = {
    {"usersRead",
     folderAccess::usersRead,
     {{kSystem, kFull, kInheritBelow}, {kAdministrators, kFull, kInheritBelow}, {kUsers, kReadExecute, kInheritBelow}}},
    {"usersAddFiles",
     folderAccess::usersAddFiles,
     {{kSystem, kFull, kInheritBelow},
      {kAdministrators, kFull, kInheritBelow},
      {kUsers, kAddFiles, kHere},
      {kCreatorOwner, kModify, kOnlyBelow}}},
    {"usersAddFolders",
     folderAccess::usersAddFolders,
     {{kSystem, kFull, kInheritBelow},
      {kAdministrators, kFull, kInheritBelow},
      {kUsers, kAddFolders, kHere},
      {kCreatorOwner, kModify, kOnlyBelow}}},
};

const std::vector<grant> kSharedLogGrants{{kSystem, kFull, kHere}, {kAdministrators, kFull, kHere}, {kUsers, kReadAppend, kHere}};

// Nothing but these: no Everyone, no entry for the user who ran the installer, and Users' entry on a
// shared folder never passed on to the files other users make inside.
TEST(folderAccess, eachListHoldsExactlyItsGrants) {
  for (const accessCase& c : kCases) {
    auto acl = folderAcl(c.access);
    ASSERT_TRUE(acl) << acl.error().text();
    ASSERT_TRUE(IsValidAcl(acl->get()));
    EXPECT_EQ(grantsOf(acl->get()), sorted(c.grants)) << c.name;
  }
  auto log = sharedLogAcl();
  ASSERT_TRUE(log) << log.error().text();
  EXPECT_EQ(grantsOf(log->get()), sorted(kSharedLogGrants));
}

struct securityRead {
  std::string owner;
  std::vector<grant> grants;
  bool isProtected = false;
};

securityRead readSecurity(const std::string& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wide = toWide(path);
  DWORD rc = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   &owner, nullptr, &dacl, nullptr, &sd);
  std::unique_ptr<void, localFree> held(sd);
  securityRead out;
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS)) << path;
  if (rc != ERROR_SUCCESS) return out;
  LPWSTR text = nullptr;
  if (owner && ConvertSidToStringSidW(owner, &text)) {
    out.owner = toUtf8(text);
    LocalFree(text);
  }
  if (dacl) out.grants = grantsOf(dacl);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(sd, &control, &revision)) out.isProtected = (control & SE_DACL_PROTECTED) != 0;
  return out;
}

// The setup step's tree read back: each folder and the shared log owned by Administrators with exactly
// its list, none taken from the parent.
TEST(folderAccess, theSetupStepLeavesEachFolderAndTheLogItsOwnerAndList) {
  tempDir parent;
  const std::string root = parent.file("KelvoBackup");
  const sharedFolder children[] = {{"logs", folderAccess::usersAddFiles}, {"recovery-cache", folderAccess::usersAddFolders}};
  ASSERT_TRUE(prepareMachineFolders(root, children, "logs", "tray.log"));
  const struct {
    std::string path;
    std::vector<grant> grants;
  } expected[] = {
      {root, kCases[0].grants},
      {joinPath(root, "logs"), kCases[1].grants},
      {joinPath(root, "recovery-cache"), kCases[2].grants},
      {joinPath(joinPath(root, "logs"), "tray.log"), kSharedLogGrants},
  };
  for (const auto& e : expected) {
    securityRead read = readSecurity(e.path);
    EXPECT_EQ(read.owner, kAdministrators) << e.path;
    EXPECT_EQ(read.grants, sorted(e.grants)) << e.path;
    EXPECT_TRUE(read.isProtected) << e.path;
  }
}

}  // namespace
}  // namespace kelvo
