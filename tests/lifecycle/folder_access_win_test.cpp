// The data folder's access rules on Windows: each list as built, read back entry by entry (Wine keeps
// no file's owner or list here, so what the setup step leaves on the folders is Windows' documented
// behaviour of SetSecurityInfo and CreateDirectoryW with a descriptor, not read back from the disk).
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
#include "lifecycle/folder_access_win.h"
#include "test_support.h"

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

const std::vector<grant> kSharedLogGrants{
    {kSystem, kFull, kHere}, {kAdministrators, kFull, kHere}, {kUsers, kReadAppend, kHere}};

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

}  // namespace
}  // namespace kelvo
