// Making the data folder ready, Windows body: explicit owner and protected DACLs, set on checked handles.
#include "lifecycle/folder_access_win.h"

#include <aclapi.h>

#include <array>
#include <vector>

#include "foundation/format.h"
#include "foundation/host.h"
#include "foundation/unique_handle_win.h"
#include "foundation/wide_text.h"

namespace kelvo {

namespace {

// "Modify" in Explorer's terms: read, write, run and delete, but not change the rules or the owner.
constexpr DWORD kModify = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
// "Read & execute": list, read and traverse.
constexpr DWORD kReadExecute = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
// Pass through and look at the folder's attributes (what a handle check needs), nothing more.
constexpr DWORD kPassThrough = FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// Reading and appending: FILE_APPEND_DATA without FILE_WRITE_DATA writes only past the end, and
// neither truncation (which needs FILE_WRITE_DATA) nor DELETE is granted.
constexpr DWORD kReadAppend = FILE_GENERIC_READ | FILE_APPEND_DATA;
constexpr DWORD kInheritBelow = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
constexpr DWORD kOnlyBelow = SUB_CONTAINERS_AND_OBJECTS_INHERIT | INHERIT_ONLY;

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

struct grant {
  WELL_KNOWN_SID_TYPE who;
  DWORD rights;
  DWORD inheritance;
};

// Exactly `grants`, nothing taken over from an old list.
Result<aclPtr> aclOf(std::span<const grant> grants) {
  std::vector<wellKnownSid> sids;
  sids.reserve(grants.size());
  for (const grant& g : grants) {
    auto sid = makeSid(g.who);
    if (!sid) return fail(sid.error());
    sids.push_back(*sid);
  }
  std::vector<EXPLICIT_ACCESS_W> entries(grants.size());
  for (size_t i = 0; i < grants.size(); ++i) {
    entries[i].grfAccessPermissions = grants[i].rights;
    entries[i].grfAccessMode = SET_ACCESS;
    entries[i].grfInheritance = grants[i].inheritance;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i].sid());
  }
  PACL made = nullptr;
  DWORD rc = SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &made);
  aclPtr acl(made);
  if (rc != ERROR_SUCCESS) return fail(systemErrorText(rc));
  return acl;
}

Error systemError(const std::string& what, DWORD code) { return Error(what + ": " + systemErrorText(code)); }

// SYSTEM runs the step with these privileges held but not enabled: backup and restore let a handle
// be opened and given an owner whatever the folder's rules, taking ownership covers the rest. One
// the token lacks stays off, and the opens below fail as they should for a user.
void enableOwnershipPrivileges() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) return;
  kernelHandle token(raw);
  for (const wchar_t* name : {SE_BACKUP_NAME, SE_RESTORE_NAME, SE_TAKE_OWNERSHIP_NAME}) {
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid))
      AdjustTokenPrivileges(token.get(), FALSE, &tp, sizeof tp, nullptr, nullptr);
  }
}

// A security descriptor owned by Administrators whose list is `acl` alone (protected: the parent's
// rules, such as ProgramData's "every user creates", do not flow in).
struct ownedDescriptor {
  SECURITY_DESCRIPTOR sd{};
  SECURITY_ATTRIBUTES sa{};
  wellKnownSid owner;
};

Result<std::unique_ptr<ownedDescriptor>> describe(ACL* acl) {
  auto admins = makeSid(WinBuiltinAdministratorsSid);
  if (!admins) return fail(admins.error());
  auto d = std::make_unique<ownedDescriptor>();
  d->owner = *admins;
  if (!InitializeSecurityDescriptor(&d->sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorOwner(&d->sd, d->owner.sid(), FALSE) ||
      !SetSecurityDescriptorDacl(&d->sd, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&d->sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return fail(systemError("security descriptor", GetLastError()));
  d->sa = {sizeof(SECURITY_ATTRIBUTES), &d->sd, FALSE};
  return d;
}

Result<BY_HANDLE_FILE_INFORMATION> handleInfo(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return fail(systemError("inspect " + path, GetLastError()));
  return info;
}

}  // namespace

bool ownedByThisAccount(PSID owner) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  kernelHandle token(raw);
  std::array<BYTE, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> buffer{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size))
    return false;
  return EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid) != FALSE;
}

namespace {

Result<bool> ownedByAdministrators(HANDLE h, const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  const localMemory<> held(sd);
  if (rc != ERROR_SUCCESS) return fail(systemError("read the owner of " + path, rc));
  return owner && (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid) ||
                   ownedByThisAccount(owner));
}

// Rights to read and replace the owner and rules; with backup semantics and the privileges above
// they are granted whatever the rules say. The link itself is opened, never what it points to.
constexpr DWORD kSecurityAccess = READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES;
constexpr DWORD kOwnFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

struct openedFolder {
  folderFacts facts;
  fileHandle handle;
};

// The folder opened for a check. Listing access with reading alone shared: while the handle is open
// nobody can write, rename or delete the folder (share modes bind only opens that read, write or delete).
Result<openedFolder> openFolder(const std::string& path) {
  openedFolder out;
  out.handle.reset(CreateFileW(toWide(path).c_str(), kSecurityAccess | FILE_LIST_DIRECTORY, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, kOwnFlags, nullptr));
  if (!out.handle) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return out;
    return fail(systemError("open " + path, err));
  }
  auto info = handleInfo(out.handle.get(), path);
  if (!info) return fail(info.error());
  const bool link = (info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!link && !(info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(path + " is not a folder");
  auto admins = ownedByAdministrators(out.handle.get(), path);
  if (!admins) return fail(admins.error());
  out.facts = {.exists = true, .isLink = link, .ownedByAdministrators = *admins};
  return out;
}

std::wstring finalPath(HANDLE h) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n);
  }
}

// The child opened by name is the one beneath its held parent: no link anywhere on the way.
Status checkBeneath(HANDLE parent, HANDLE child, const std::string& name, const std::string& path) {
  const std::wstring expected = finalPath(parent) + L"\\" + toWide(name);
  const std::wstring found = finalPath(child);
  if (found.empty() || CompareStringOrdinal(found.c_str(), -1, expected.c_str(), -1, TRUE) != CSTR_EQUAL)
    return fail(path + " is not the folder it names; nothing was changed there");
  return {};
}

// `path` made ready as decideFolderStep says; `parent` (null for the data folder, whose own parent is
// the system's) is the held folder it must lie in.
Result<fileHandle> prepareFolder(const std::string& path, folderAccess access, HANDLE parent, const std::string& name,
                                 folderStep* taken = nullptr) {
  auto acl = folderAcl(access);
  if (!acl) return fail(Error::wrap("set access rules of " + path + ": ", acl.error()));
  auto found = openFolder(path);
  if (!found) return fail(found.error());
  const folderStep step = decideFolderStep(found->facts);
  if (taken) *taken = step;
  if (step == folderStep::refuse) return fail(path + " is a link; nothing was changed there");
  if (step == folderStep::create) {
    auto described = describe(acl->get());
    if (!described) return fail(described.error());
    if (!CreateDirectoryW(toWide(path).c_str(), &(*described)->sa) && GetLastError() != ERROR_ALREADY_EXISTS)
      return fail(systemError("create " + path, GetLastError()));
    // Whatever is there now is checked again: a user may have been quicker.
    found = openFolder(path);
    if (!found) return fail(found.error());
    if (!found->handle || found->facts.isLink) return fail("create " + path + ": a link was put there first");
  }
  if (parent) {
    if (Status beneath = checkBeneath(parent, found->handle.get(), name, path); !beneath) return fail(beneath.error());
  }
  auto admins = makeSid(WinBuiltinAdministratorsSid);
  if (!admins) return fail(admins.error());
  const bool newOwner = !found->facts.ownedByAdministrators;
  // On the checked handle, never by name. The new inheritable entries reach what the folder holds.
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  if (newOwner) what |= OWNER_SECURITY_INFORMATION;
  DWORD rc = SetSecurityInfo(found->handle.get(), SE_FILE_OBJECT, what, newOwner ? admins->sid() : nullptr, nullptr,
                             acl->get(), nullptr);
  if (rc != ERROR_SUCCESS) return fail(systemError("set access rules of " + path, rc));
  // One that was made a link while held (a handle opened before the take-over keeps its rights) is
  // refused still.
  auto after = handleInfo(found->handle.get(), path);
  if (!after) return fail(after.error());
  if (after->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return fail(path + " is a link; nothing more was changed");
  return std::move(found->handle);
}

// The shared log: a fresh file, or the one there with its rules replaced; a link or a second name
// of another file at its place is removed, never followed.
Status prepareLogFile(const std::string& path, HANDLE folder, const std::string& name) {
  auto acl = sharedLogAcl();
  if (!acl) return fail(Error::wrap("set access rules of " + path + ": ", acl.error()));
  auto described = describe(acl->get());
  if (!described) return fail(described.error());
  const std::wstring wide = toWide(path);
  constexpr DWORD kAccess = kSecurityAccess | DELETE;
  // Every share: a running tray may hold the log open to append.
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  for (int attempt = 0; attempt < 2; ++attempt) {
    fileHandle made(CreateFileW(wide.c_str(), kAccess, kShareAll, &(*described)->sa, CREATE_NEW, kOwnFlags, nullptr));
    if (made) return checkBeneath(folder, made.get(), name, path);
    if (GetLastError() != ERROR_FILE_EXISTS) return fail(systemError("create " + path, GetLastError()));

    fileHandle there(CreateFileW(wide.c_str(), kAccess, kShareAll, nullptr, OPEN_EXISTING, kOwnFlags, nullptr));
    if (!there) return fail(systemError("open " + path, GetLastError()));
    if (Status beneath = checkBeneath(folder, there.get(), name, path); !beneath) return beneath;
    auto info = handleInfo(there.get(), path);
    if (!info) return fail(info.error());
    if (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail(path + " is a folder");
    if (!(info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && info->nNumberOfLinks == 1) {
      auto admins = makeSid(WinBuiltinAdministratorsSid);
      if (!admins) return fail(admins.error());
      DWORD rc =
          SetSecurityInfo(there.get(), SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                          admins->sid(), nullptr, acl->get(), nullptr);
      if (rc != ERROR_SUCCESS) return fail(systemError("set access rules of " + path, rc));
      return {};
    }
    FILE_DISPOSITION_INFO gone{TRUE};
    if (!SetFileInformationByHandle(there.get(), FileDispositionInfo, &gone, sizeof gone))
      return fail(systemError("remove " + path, GetLastError()));
  }
  return fail("create " + path + ": something was put there again");
}

}  // namespace

Result<aclPtr> folderAcl(folderAccess access) {
  const DWORD users = access == folderAccess::usersAddFiles     ? kPassThrough | FILE_ADD_FILE
                      : access == folderAccess::usersAddFolders ? kPassThrough | FILE_ADD_SUBDIRECTORY
                                                                : kReadExecute;
  if (access == folderAccess::usersRead) {
    const grant grants[] = {{WinLocalSystemSid, FILE_ALL_ACCESS, kInheritBelow},
                            {WinBuiltinAdministratorsSid, FILE_ALL_ACCESS, kInheritBelow},
                            {WinBuiltinUsersSid, users, kInheritBelow}};
    return aclOf(grants);
  }
  // Users' entry stays on the folder: passed on, it would let every user change every file inside.
  const grant grants[] = {{WinLocalSystemSid, FILE_ALL_ACCESS, kInheritBelow},
                          {WinBuiltinAdministratorsSid, FILE_ALL_ACCESS, kInheritBelow},
                          {WinBuiltinUsersSid, users, NO_INHERITANCE},
                          {WinCreatorOwnerSid, kModify, kOnlyBelow}};
  return aclOf(grants);
}

Result<aclPtr> sharedLogAcl() {
  const grant grants[] = {{WinLocalSystemSid, FILE_ALL_ACCESS, NO_INHERITANCE},
                          {WinBuiltinAdministratorsSid, FILE_ALL_ACCESS, NO_INHERITANCE},
                          {WinBuiltinUsersSid, kReadAppend, NO_INHERITANCE}};
  return aclOf(grants);
}

Result<folderStep> prepareMachineFolders(const std::string& root, std::span<const sharedFolder> children,
                                         const std::string& logFolder, const std::string& logFile) {
  enableOwnershipPrivileges();
  folderStep rootStep = folderStep::keep;
  auto top = prepareFolder(root, folderAccess::usersRead, nullptr, "", &rootStep);
  if (!top) return fail(top.error());
  // Each held open until the end: neither the data folder nor a child can be renamed or swapped meanwhile.
  std::vector<fileHandle> held;
  for (const sharedFolder& child : children) {
    const std::string path = joinPath(root, child.name);
    auto folder = prepareFolder(path, child.access, top->get(), child.name);
    if (!folder) return fail(folder.error());
    if (logFolder == child.name) {
      if (Status log = prepareLogFile(joinPath(path, logFile), folder->get(), logFile); !log) return fail(log.error());
    }
    held.push_back(std::move(*folder));
  }
  return rootStep;
}

}  // namespace kelvo
