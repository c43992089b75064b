// The installer's settings, Windows body: a registry key the package writes, checked and removed here.
#include <windows.h>

#include <aclapi.h>

#include <memory>
#include <string>

#include "foundation/unique_handle_win.h"
#include "foundation/wide_text.h"
#include "lifecycle/folder_access_win.h"
#include "lifecycle/install_settings_win.h"

namespace kelvo {

namespace {

constexpr const wchar_t* kURLValue = L"api_base_url";
constexpr const wchar_t* kTokenValue = L"enrollment_token";
constexpr DWORD kMaxValueBytes = 16 * 1024;

// Rights that let a holder change what the step reads, or who may.
constexpr ACCESS_MASK kChangeRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC |
                                      WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
constexpr ACCESS_MASK kReadRights = KEY_QUERY_VALUE | GENERIC_READ | GENERIC_ALL;

Error systemError(const std::string& what, LSTATUS code) {
  return Error(what + ": " + systemErrorText(static_cast<DWORD>(code)));
}

bool trusted(PSID sid) {
  return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
         ownedByThisAccount(sid);
}

// Owner and list of the key, read on the handle that was opened (the link itself, if it is one).
Result<settingsPlaceFacts> factsOf(HKEY key, const std::string& place) {
  DWORD type = 0;
  const bool isLink = RegQueryValueExW(key, L"SymbolicLinkValue", nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS &&
                      type == REG_LINK;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetSecurityInfo(key, SE_REGISTRY_KEY, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, nullptr, nullptr, &sd);
  const localMemory<> held(sd);
  if (rc != ERROR_SUCCESS) return fail(systemError("read the rules of " + place, static_cast<LSTATUS>(rc)));
  return factsOfKeyDescriptor(sd, isLink);
}

// A string value; absent when the key does not hold it.
Result<std::optional<std::string>> stringValue(HKEY key, const wchar_t* name, const std::string& place) {
  DWORD size = 0;
  LSTATUS rc = RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
  if (rc != ERROR_SUCCESS) return fail(systemError("read " + place, rc));
  if (size > kMaxValueBytes) return fail(place + " holds a value too large");
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  rc = RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, text.data(), &size);
  if (rc != ERROR_SUCCESS) return fail(systemError("read " + place, rc));
  text.resize(wcsnlen(text.c_str(), text.size()));
  return std::optional<std::string>(toUtf8(text));
}

}  // namespace

settingsPlaceFacts factsOfKeyDescriptor(PSECURITY_DESCRIPTOR sd, bool isLink) {
  settingsPlaceFacts facts{.exists = true, .isLink = isLink};
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  facts.ownedByAdministrators = GetSecurityDescriptorOwner(sd, &owner, &defaulted) && owner && trusted(owner);
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) {
    // No list at all: everyone may do everything.
    facts.othersMayChange = facts.othersMayRead = true;
    return facts;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) {
      facts.othersMayChange = facts.othersMayRead = true;  // unreadable: assume the worst
      return facts;
    }
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    // Entries only for keys below do not apply to this one; denials only take away.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    if (trusted(&ace->SidStart)) continue;
    facts.othersMayChange = facts.othersMayChange || (ace->Mask & kChangeRights) != 0;
    facts.othersMayRead = facts.othersMayRead || (ace->Mask & kReadRights) != 0;
  }
  return facts;
}

std::string installSettingsPlace(const std::string&) { return "SOFTWARE\\Kelvo Backup\\Installer"; }

Result<installSettings> takeInstallSettings(const std::string& place) {
  const std::wstring wide = toWide(place);
  HKEY raw = nullptr;
  // REG_OPTION_OPEN_LINK: a link is opened itself, never what it names.
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), REG_OPTION_OPEN_LINK,
                             KEY_QUERY_VALUE | KEY_SET_VALUE | READ_CONTROL | KEY_WOW64_64KEY, &raw);
  registryKey key(raw);
  settingsPlaceFacts facts;
  if (rc == ERROR_SUCCESS) {
    auto found = factsOf(key.get(), place);
    if (!found) return fail(found.error());
    facts = *found;
  } else if (rc != ERROR_FILE_NOT_FOUND) {
    return fail(systemError("open HKLM\\" + place, rc));
  }
  switch (decideSettingsPlaceUse(facts)) {
    case settingsPlaceUse::nothingGiven: return installSettings{};
    case settingsPlaceUse::refuse:
      return fail("HKLM\\" + place +
                  " is not the installer's own (a link, or others may read or change it); nothing of it was used");
    case settingsPlaceUse::take: break;
  }
  installSettings out;
  auto url = stringValue(key.get(), kURLValue, place);
  auto token = stringValue(key.get(), kTokenValue, place);
  // Gone before anything is checked: the token is not left lying there whatever follows. The key
  // itself goes too when nothing else is in it.
  for (const wchar_t* name : {kURLValue, kTokenValue}) {
    rc = RegDeleteValueW(key.get(), name);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return fail(systemError("remove from " + place, rc));
  }
  key.reset();
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), KEY_WOW64_64KEY, 0);
  if (!url) return fail(url.error());
  if (!token) return fail(token.error());
  out.APIBaseURL = *url;
  out.EnrollmentToken = *token;
  return out;
}

}  // namespace kelvo
