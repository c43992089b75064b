// The hand-over's event and the single-instance mutex on Windows: the user's, open to Administrators and SYSTEM alone.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "foundation/crypto.h"
#include "foundation/unique_handle_win.h"
#include "foundation/wide_text.h"
#include "lifecycle/handover.h"
#include "lifecycle/single_instance.h"

namespace kelvo {
namespace {

// The two flags start at opposite values: protectedList has to be proven by the descriptor, while
// onlyAllowEntries holds until another entry type turns up. As a set, allowed ignores the order of
// entries and repeated SIDs.
struct objectSecurity {
  std::string owner;
  std::set<std::string> allowed;  // the SIDs of the allow entries
  bool protectedList = false;
  bool onlyAllowEntries = true;
};

// The system allocates the text, so it is copied to UTF-8 before LocalFree; a failed conversion
// gives an empty string.
std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "";
  std::string out = toUtf8(text);
  LocalFree(text);
  return out;
}

// The owner and dacl pointers point into the descriptor, so it is freed only after the last entry
// has been read.
objectSecurity readSecurity(HANDLE object) {
  objectSecurity out;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_EQ(GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  if (!descriptor) return out;
  out.owner = owner ? sidText(owner) : "";
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(descriptor, &control, &revision))
    out.protectedList = (control & SE_DACL_PROTECTED) != 0;
  // An object without a list skips the loop and leaves allowed empty, which cannot equal the three
  // SIDs the test expects.
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      out.onlyAllowEntries = false;
      continue;
    }
    // SidStart is the first part of a SID stored inside the entry itself, so its address serves as
    // the PSID.
    out.allowed.insert(sidText(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
  }
  LocalFree(descriptor);
  return out;
}

TEST(sessionObjects, TheEventAndTheMutexAreTheUsersOpenToAdministratorsAndSystemAlone) {
  // A random name keeps the test apart from a running tray and from other runs.
  std::array<std::uint8_t, 8> random{};
  ASSERT_TRUE(randomBytes(random));
  const std::string name = "KelvoBackupTrayAcl." + hexLower(random);
  singleInstance guard(name);
  ASSERT_TRUE(guard.first());
  auto listener = listenForQuitRequests(name, [] {});
  ASSERT_NE(listener, nullptr);
  const std::string user = thisAccount();
  ASSERT_FALSE(user.empty());
  const std::set<std::string> expected = {user, "S-1-5-32-544", "S-1-5-18"};

  // Guard and listener must still be alive here, as a named object vanishes with its last handle.
  // READ_CONTROL is enough to read owner and list.
  const kernelHandle event(OpenEventW(READ_CONTROL, FALSE, toWide("Local\\" + name + ".quit").c_str()));
  const kernelHandle mutex(OpenMutexW(READ_CONTROL, FALSE, toWide("Local\\" + name).c_str()));
  for (HANDLE object : {event.get(), mutex.get()}) {
    ASSERT_NE(object, nullptr);
    const objectSecurity s = readSecurity(object);
    EXPECT_EQ(s.owner, user);
    EXPECT_EQ(s.allowed, expected);
    EXPECT_TRUE(s.onlyAllowEntries);
    EXPECT_TRUE(s.protectedList);
  }
}

}  // namespace
}  // namespace kelvo
