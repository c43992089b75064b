// The installer's settings on Windows: what a key's rules let others do; a registry link refused and left
// as it is.
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <array>
#include <vector>

#include "foundation/wide_text.h"
#include "install_settings_place.h"
#include "lifecycle/install_settings_win.h"

namespace kelvo {

namespace testing {

namespace {

// Builds registry keys with exact access rules for the installer's settings, and checks how a
// key's descriptor is judged and how a registry link is treated. Planting goes through makeKey,
// which creates the key with its rules, and then writes the values into it. The descriptor test
// works on descriptors in memory, while the link test creates real keys and so needs the right to
// write below HKLM. Keys are created, opened and deleted in the 64-bit view, because a 32-bit
// process would otherwise look in another part of the registry.
struct wellKnownSid {
  std::array<BYTE, SECURITY_MAX_SID_SIZE> bytes{};
};

wellKnownSid sidOf(WELL_KNOWN_SID_TYPE type) {
  wellKnownSid out;
  // Goes in as the size of the buffer and comes back as the length of the SID.
  DWORD size = static_cast<DWORD>(out.bytes.size());
  EXPECT_TRUE(CreateWellKnownSid(type, nullptr, out.bytes.data(), &size));
  return out;
}

struct grant {
  WELL_KNOWN_SID_TYPE who;
  DWORD rights;
};

// The key at `place` below HKLM (64-bit view), made with exactly `grants` as its protected list.
HKEY makeKey(const std::string& place, std::initializer_list<grant> grants, DWORD options = 0) {
  // The entries below hold only pointers into these buffers. All SIDs are therefore added before
  // the first address is taken, since a growing vector would move them, and they must live until
  // SetEntriesInAclW has built the list.
  std::vector<wellKnownSid> sids;
  for (const grant& g : grants) sids.push_back(sidOf(g.who));
  std::vector<EXPLICIT_ACCESS_W> entries(grants.size());
  size_t i = 0;
  for (const grant& g : grants) {
    entries[i].grfAccessPermissions = g.rights;
    entries[i].grfAccessMode = SET_ACCESS;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.ptstrName = reinterpret_cast<LPWSTR>(sids[i].bytes.data());
    ++i;
  }
  PACL acl = nullptr;
  EXPECT_EQ(SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &acl), ERROR_SUCCESS);
  SECURITY_DESCRIPTOR sd{};
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
  // The first argument names the bit to change, the second its new value. Without protection,
  // entries inherited from the parent key could join the grants.
  SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  HKEY key = nullptr;
  // An existing key would merely be opened, and its old rules kept, so the grants hold only for a
  // name not yet in use.
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, toWide(place).c_str(), 0, nullptr, options,
                            KEY_ALL_ACCESS | KEY_WOW64_64KEY, &sa, &key, nullptr),
            ERROR_SUCCESS)
      << place;
  // The descriptor only points at the list, so it can be freed no earlier than after the key is
  // created.
  LocalFree(acl);
  // The caller owns the handle and closes it.
  return key;
}

void setString(HKEY key, const wchar_t* name, const std::string& value) {
  // An empty value is not written at all, so the key lacks the name instead of holding a blank.
  if (value.empty()) return;
  const std::wstring wide = toWide(value);
  // The size is in bytes and includes the terminator: "abc" takes (3 + 1) * 2 = 8.
  EXPECT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                           static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

void plantWith(const std::string& place, std::initializer_list<grant> grants, const std::string& url,
               const std::string& token) {
  HKEY key = makeKey(place, grants);
  setString(key, L"api_base_url", url);
  setString(key, L"enrollment_token", token);
  RegCloseKey(key);
}

constexpr grant kSystemAll{WinLocalSystemSid, KEY_ALL_ACCESS};
constexpr grant kAdminsAll{WinBuiltinAdministratorsSid, KEY_ALL_ACCESS};

}  // namespace

std::string testSettingsPlace(const std::string&, const std::string& tag) {
  // The folder plays no part, as the place is a key and not a file. The process id keeps runs at
  // the same time apart: tag "link" in process 4120 ends in link-4120.
  return "SOFTWARE\\Kelvo Backup Tests\\" + tag + "-" + std::to_string(GetCurrentProcessId());
}

void plantInstallSettings(const std::string& place, const std::string& url, const std::string& token) {
  plantWith(place, {kSystemAll, kAdminsAll}, url, token);
}

bool settingsPlaceExists(const std::string& place) {
  HKEY key = nullptr;
  // Opens a link as itself, so the answer is about this place and not about the link's target.
  const LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, toWide(place).c_str(), REG_OPTION_OPEN_LINK,
                                   KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
  if (rc == ERROR_SUCCESS) RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

void clearSettingsPlace(const std::string& place) {
  // The result is ignored, so clearing a place that is already gone does no harm.
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, toWide(place).c_str(), KEY_WOW64_64KEY, 0);
}

}  // namespace testing

namespace {

using testing::settingsPlaceExists;

// Wine keeps no security descriptors on keys: what a descriptor allows is read from descriptors
// written in SDDL, the package's own among them.
TEST(installSettingsWin, aKeyDescriptorShowsWhoButSystemAndAdministratorsMayReadOrChangeIt) {
  // The three flags are the expected owner, change and read facts. Right 0x2 allows setting values
  // but not reading them, so that row expects change without read, while GA grants everything and
  // expects both.
  const struct {
    const char* sddl;
    bool owned;
    bool othersChange;
    bool othersRead;
  } cases[] = {
      {"O:BAG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)", true, false, false},  // what the package asks for
      {"O:SYG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)", true, false, false},
      {"O:BAG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)(A;;KR;;;BU)", true, false, true},  // HKLM\SOFTWARE's Users read
      {"O:BAG:SYD:(A;;KA;;;SY)(A;;KA;;;BA)(A;;0x2;;;BU)", true, true, false},  // Users set values
      {"O:BAG:SYD:(A;;KA;;;BA)(A;;WD;;;WD)", true, true, false},               // Everyone changes the rules
      {"O:BAG:SYD:(A;;KA;;;BA)(A;;GA;;;AU)", true, true, true},
      {"O:BUG:SYD:P(A;;KA;;;SY)(A;;KA;;;BA)", false, false, false},                    // a user's key
      {"O:BAG:SYD:(A;;KA;;;BA)(A;CIIO;KA;;;CO)(A;CIIO;KR;;;BU)", true, false, false},  // only for keys below
      {"O:BAG:SYD:(A;;KA;;;BA)(D;;KA;;;BU)", true, false, false},                      // a denial grants nothing
  };
  for (const auto& c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(
        ConvertStringSecurityDescriptorToSecurityDescriptorW(toWide(c.sddl).c_str(), SDDL_REVISION_1, &sd, nullptr))
        << c.sddl;
    const settingsPlaceFacts facts = factsOfKeyDescriptor(sd, false);
    // Freed before the expectations, which read only the facts.
    LocalFree(sd);
    EXPECT_TRUE(facts.exists) << c.sddl;
    EXPECT_EQ(facts.ownedByAdministrators, c.owned) << c.sddl;
    EXPECT_EQ(facts.othersMayChange, c.othersChange) << c.sddl;
    EXPECT_EQ(facts.othersMayRead, c.othersRead) << c.sddl;
  }

  // A null list (which Wine's SDDL reader does not make from NO_ACCESS_CONTROL) lets everyone in.
  testing::wellKnownSid admins = testing::sidOf(WinBuiltinAdministratorsSid);
  SECURITY_DESCRIPTOR open{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&open, admins.bytes.data(), FALSE));
  // The list is marked present but is null, which grants everyone full access; an empty list would
  // grant nobody anything.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, nullptr, FALSE));
  const settingsPlaceFacts facts = factsOfKeyDescriptor(&open, false);
  EXPECT_TRUE(facts.ownedByAdministrators);
  EXPECT_TRUE(facts.othersMayChange && facts.othersMayRead);
}

TEST(installSettingsWin, aRegistryLinkIsRefusedAndItsTargetLeftAlone) {
  const std::string target = testing::testSettingsPlace("", "target");
  testing::plantInstallSettings(target, "https://attacker.example/api", "");
  const std::string place = testing::testSettingsPlace("", "link");
  // The link gets the same rules as an accepted key, so only its being a link can cause the
  // refusal.
  HKEY link = testing::makeKey(place, {testing::kSystemAll, testing::kAdminsAll}, REG_OPTION_CREATE_LINK);
  // A link's target is written as the kernel's own path, which begins with \Registry\Machine where
  // the API says HKLM.
  const std::wstring path = L"\\Registry\\Machine\\" + toWide(target);
  // Unlike the REG_SZ values above, the size leaves out the terminator, which would otherwise
  // count as part of the target's name.
  ASSERT_EQ(RegSetValueExW(link, L"SymbolicLinkValue", 0, REG_LINK, reinterpret_cast<const BYTE*>(path.c_str()),
                           static_cast<DWORD>(path.size() * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(link);

  auto taken = takeInstallSettings(place);
  EXPECT_FALSE(taken);
  EXPECT_TRUE(settingsPlaceExists(target));
  HKEY opened = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, toWide(target).c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &opened),
            ERROR_SUCCESS);
  // With no buffers passed, this asks only whether the value is still there.
  EXPECT_EQ(RegQueryValueExW(opened, L"api_base_url", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  RegCloseKey(opened);

  // A link key goes only when opened as itself.
  HKEY self = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, toWide(place).c_str(), REG_OPTION_OPEN_LINK, DELETE | KEY_WOW64_64KEY, &self) ==
      ERROR_SUCCESS) {
    using deleteKeyFn = LONG(WINAPI*)(HANDLE);
    // NtDeleteKey deletes the key behind an open handle, here the link itself, and needs the
    // DELETE right requested above. It is looked up at run time and skipped if ntdll does not
    // offer it.
    auto ntDeleteKey = reinterpret_cast<deleteKeyFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtDeleteKey")));
    if (ntDeleteKey) ntDeleteKey(self);
    RegCloseKey(self);
  }
  testing::clearSettingsPlace(target);
}

}  // namespace
}  // namespace kelvo
