// Access rules of the data folder, Windows body: a protected DACL of well-known groups, inherited below.
#include "tray/folder_access_win.h"

#include <aclapi.h>

#include <array>

#include "foundation/format.h"
#include "foundation/wide_text.h"

namespace kelvo {

namespace {

// "Modify" in Explorer's terms: read, write, run and delete, but not change the rules or the owner.
constexpr DWORD kUsersChange = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
// "Read & execute": list, read and traverse.
constexpr DWORD kUsersRead = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;

struct wellKnownSid {
  std::array<BYTE, SECURITY_MAX_SID_SIZE> bytes{};
  PSID sid() { return bytes.data(); }
};

Result<wellKnownSid> makeSid(WELL_KNOWN_SID_TYPE type) {
  wellKnownSid out;
  DWORD size = static_cast<DWORD>(out.bytes.size());
  if (!CreateWellKnownSid(type, nullptr, out.sid(), &size)) {
    return fail(formatText("well-known SID %d: %s", static_cast<int>(type), systemErrorText(GetLastError())));
  }
  return out;
}

}  // namespace

Result<aclPtr> folderAcl(folderAccess access) {
  auto system = makeSid(WinLocalSystemSid);
  auto admins = makeSid(WinBuiltinAdministratorsSid);
  auto users = makeSid(WinBuiltinUsersSid);
  for (const auto* made : {&system, &admins, &users}) {
    if (!*made) return fail(made->error());
  }

  struct grant {
    PSID sid;
    DWORD rights;
  };
  const std::array<grant, 3> grants{{
      {system->sid(), FILE_ALL_ACCESS},
      {admins->sid(), FILE_ALL_ACCESS},
      {users->sid(), access == folderAccess::usersChange ? kUsersChange : kUsersRead},
  }};
  std::array<EXPLICIT_ACCESS_W, 3> entries{};
  for (size_t i = 0; i < grants.size(); ++i) {
    entries[i].grfAccessPermissions = grants[i].rights;
    entries[i].grfAccessMode = SET_ACCESS;
    entries[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    entries[i].Trustee.ptstrName = static_cast<LPWSTR>(grants[i].sid);
  }

  PACL made = nullptr;
  // No old ACL: the folder's rules are these three and nothing taken over from before.
  DWORD rc = SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &made);
  aclPtr acl(made);
  if (rc != ERROR_SUCCESS) return fail(systemErrorText(rc));
  return acl;
}

Status setFolderAccess(const std::string& folder, folderAccess access) {
  auto acl = folderAcl(access);
  if (!acl) return fail(Error::wrap("set access rules of " + folder + ": ", acl.error()));
  std::wstring path = toWide(folder);
  // PROTECTED: the parent's rules (ProgramData lets every user create files) no longer flow in.
  // Windows passes the new inheritable entries on to what the folder already holds.
  DWORD rc = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   acl->get(), nullptr);
  if (rc != ERROR_SUCCESS) return fail("set access rules of " + folder + ": " + systemErrorText(rc));
  return {};
}

}  // namespace kelvo
