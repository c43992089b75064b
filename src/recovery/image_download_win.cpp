// The download's cache on Windows: the account's own folder, files made with CREATE_NEW, no reparse point.
#include "recovery/image_download.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/format.h"
#include "foundation/unique_handle_win.h"
#include "foundation/wide_text.h"

namespace kelvo {

namespace {

Error osError(std::string_view op, const std::string& path, DWORD code) {
  return errorf("%s %s: %s", op, path, systemErrorText(code));
}

// A part of this process's token (TokenUser or TokenOwner) as its bytes; empty when it cannot be read.
std::vector<std::uint64_t> tokenPart(TOKEN_INFORMATION_CLASS part) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  const kernelHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), part, nullptr, 0, &size);
  if (size == 0) return {};
  // Whole 8-byte words keep the SID inside suitably aligned.
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (!GetTokenInformation(token.get(), part, buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)),
                           &size))
    return {};
  return buffer;
}

// Whether `owner` is this account: its user, or the owner its token gives new objects (the
// Administrators group for an elevated administrator).
bool isOwnSid(PSID owner) {
  const auto user = tokenPart(TokenUser);
  if (!user.empty() && EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid)) return true;
  const auto defaultOwner = tokenPart(TokenOwner);
  return !defaultOwner.empty() && EqualSid(owner, reinterpret_cast<const TOKEN_OWNER*>(defaultOwner.data())->Owner);
}

// The owner of an open file or folder is this account; the handle needs READ_CONTROL.
Result<bool> ownedByThisAccount(HANDLE h, const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                                 &descriptor);
      rc != ERROR_SUCCESS)
    return fail(osError("read the owner of", path, rc));
  const localMemory<> held(descriptor);
  return owner && isOwnSid(owner);
}

}  // namespace

std::string userCacheFolderName() {
  const auto user = tokenPart(TokenUser);
  if (user.empty()) return {};
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid, &text)) return {};
  const localMemory<wchar_t> held(text);
  return toUtf8(text);
}

Result<cacheFolderFacts> readCacheFolderFacts(const std::string& folder) {
  cacheFolderFacts facts;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself, so that it is seen rather than followed;
  // FILE_FLAG_BACKUP_SEMANTICS is what opens a folder at all.
  fileHandle h(CreateFileW(toWide(folder).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return facts;
    return fail(osError("inspect", folder, err));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return fail(osError("inspect", folder, GetLastError()));
  facts.Exists = true;
  facts.IsLink = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  facts.IsDirectory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  auto own = ownedByThisAccount(h.get(), folder);
  if (!own) return fail(own.error());
  facts.OwnedByUser = *own;
  return facts;
}

Status makePrivateFolder(const std::string& folder) {
  // No descriptor of its own: the cache folder's inheritable rules (CREATOR OWNER among them) apply,
  // and the creator becomes the owner.
  if (!CreateDirectoryW(toWide(folder).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return fail(osError("create", folder, GetLastError()));
  return {};
}

Status removeCacheName(const std::string& path) {
  const std::wstring wide = toWide(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return {};
  // DeleteFileW removes a file's symbolic link itself, never its target; a folder's link or junction
  // goes with RemoveDirectoryW, which removes the link and leaves what it leads to. A real folder stays.
  const bool folderLink =
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !folderLink) return {};
  if (!(folderLink ? RemoveDirectoryW(wide.c_str()) : DeleteFileW(wide.c_str())) &&
      GetLastError() != ERROR_FILE_NOT_FOUND)
    return fail(osError("remove", path, GetLastError()));
  return {};
}

Status moveIntoPlace(const std::string& from, const std::string& to) {
  // What is at the name goes first, so that the move never writes through a link there; a folder at the
  // name makes the move fail, as MoveFileExW never replaces one.
  if (auto removed = removeCacheName(to); !removed) return removed;
  if (!MoveFileExW(toWide(from).c_str(), toWide(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return fail(osError("rename " + from + " to", to, GetLastError()));
  return {};
}

}  // namespace kelvo
