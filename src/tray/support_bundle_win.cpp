// The support bundle's platform parts on Windows: the Desktop known folder, the Windows build, a new file, Explorer.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <winnetwk.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/command_runner.h"
#include "foundation/format.h"
#include "foundation/host.h"
#include "foundation/unique_handle_win.h"
#include "foundation/wide_text.h"
#include "tray/support_bundle.h"

namespace kelvo {

namespace {

std::wstring registryText(const wchar_t* name) {
  wchar_t value[256] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name, RRF_RT_REG_SZ, nullptr,
                   value, &size) != ERROR_SUCCESS)
    return {};
  return value;
}

std::optional<DWORD> registryNumber(const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name, RRF_RT_REG_DWORD,
                   nullptr, &value, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return value;
}

// The path the system gives for an opened file or folder, links resolved ("\\?\C:\..."); empty when
// it cannot say.
std::string finalPathOf(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (int tries = 0; tries < 3; ++tries) {
    const DWORD length = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return toUtf8(path);
    }
    path.resize(length);  // the size needed, its terminating null included
  }
  return {};
}

// What the drive `path` starts with stands for, and so on while that is a drive too: a subst drive's
// folder (QueryDosDeviceW gives "\\??\\" and the folder's path for one), a network drive's share
// (WNetGetConnectionW). Nothing for a drive that is a volume of its own, or a path without a letter.
std::vector<driveMapping> driveMappingsOf(std::string path) {
  std::vector<driveMapping> out;
  for (int step = 0; step < 8; ++step) {
    if (path.size() < 2 || path[1] != ':') break;
    const wchar_t drive[3] = {static_cast<wchar_t>(path[0]), L':', L'\0'};
    std::string target;
    std::wstring device(4096, L'\0');
    if (QueryDosDeviceW(drive, device.data(), static_cast<DWORD>(device.size())) != 0 &&
        std::wstring_view(device.c_str()).starts_with(L"\\??\\")) {
      target = toUtf8(device.c_str() + 4);
      if (target.starts_with("UNC\\")) target = "\\" + target.substr(3);
    } else {
      std::wstring remote(1024, L'\0');
      DWORD length = static_cast<DWORD>(remote.size());
      if (WNetGetConnectionW(drive, remote.data(), &length) == NO_ERROR) target = toUtf8(remote.c_str());
    }
    if (target.empty()) break;
    out.push_back({path[0], target});
    path = target + path.substr(2);
  }
  return out;
}

// Deletes a file this process has just made, through its handle (opened with DELETE access): the name
// may by now lead elsewhere.
void discardNewFile(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  (void)SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
}

}  // namespace

Result<std::string> supportBundleFolder() {
  PWSTR folder = nullptr;
  const HRESULT got = SHGetKnownFolderPath(FOLDERID_Desktop, KF_FLAG_DEFAULT, nullptr, &folder);
  std::string path = SUCCEEDED(got) && folder ? toUtf8(folder) : std::string();
  CoTaskMemFree(folder);  // documented as needed even when the call fails
  if (path.empty()) return fail(formatText("the Desktop folder is not known (error %d)", static_cast<long>(got)));
  return path;
}

std::string systemDescription() {
  // The registry keeps what the version functions report as 6.2 to programs without a manifest entry.
  std::string out = toUtf8(registryText(L"ProductName"));
  if (out.empty()) out = "Windows";
  // Appended piece by piece: GCC 12's release build takes " " + ... for an overlapping copy (-Wrestrict).
  const std::string release = toUtf8(registryText(L"DisplayVersion"));
  if (!release.empty()) out.append(" ").append(release);
  const std::string build = toUtf8(registryText(L"CurrentBuildNumber"));
  if (!build.empty()) {
    out.append(", build ").append(build);
    if (std::optional<DWORD> update = registryNumber(L"UBR")) out.append(".").append(std::to_string(*update));
  }
  return out;
}

Result<std::string> writeNewFile(const std::string& folder, const std::string& stem, const std::string& extension,
                                 std::string_view bytes) {
  // The folder as the system reaches it now: a junction or symbolic link on its path, the folder itself
  // included, shows as a final path other than the folder's own.
  fileHandle opened(CreateFileW(toWide(folder).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!opened) return fail("open " + folder + ": " + systemErrorText(GetLastError()));
  // A Desktop on a subst or network drive has a final path on the folder or share the drive stands for.
  const std::vector<driveMapping> drives = driveMappingsOf(folder);
  if (Status same = checkReachedPath(folder, finalPathOf(opened.get()), false, drives); !same)
    return fail(same.error());
  opened.reset();

  for (int n = 1; n <= 100; ++n) {
    const std::string name = n == 1 ? stem + extension : stem + " (" + std::to_string(n) + ")" + extension;
    std::string path = joinPath(folder, name);
    // CREATE_NEW fails on any name that exists; with FILE_FLAG_OPEN_REPARSE_POINT a link there is
    // never followed to make its target.
    fileHandle file(CreateFileW(toWide(path).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
      return fail("create " + path + ": " + systemErrorText(code));
    }
    // Where the new file really is, from its own handle: a folder on the way swapped for a junction
    // since the check above would show here, and the empty file goes before anything is written in it.
    if (Status same = checkReachedPath(path, finalPathOf(file.get()), false, drives); !same) {
      discardNewFile(file.get());
      return fail(same.error());
    }
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
      DWORD written = 0;
      if (!WriteFile(file.get(), rest.data(), piece, &written, nullptr) || written == 0) {
        const DWORD code = GetLastError();
        discardNewFile(file.get());
        return fail("write " + path + ": " + systemErrorText(code));
      }
      rest.remove_prefix(written);
    }
    if (auto closed = file.close(); !closed) return fail("close " + path + ": " + closed.error().text());
    return path;
  }
  return fail("no free name for " + joinPath(folder, stem + extension));
}

void showFileInFolder(const std::string& path) {
  // "/select," then the path as an argument of its own: Explorer opens the folder with the file selected.
  (void)startCommand("explorer.exe", {"/select,", path}, window::shown);
}

}  // namespace kelvo
