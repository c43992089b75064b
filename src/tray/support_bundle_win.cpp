// The support bundle's platform parts on Windows: the Desktop known folder, the Windows build, a new file, Explorer.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <optional>

#include "foundation/command_runner.h"
#include "foundation/format.h"
#include "foundation/host.h"
#include "foundation/scoped_handle_win.h"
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
  for (int n = 1; n <= 100; ++n) {
    const std::string name = n == 1 ? stem + extension : stem + " (" + std::to_string(n) + ")" + extension;
    std::string path = joinPath(folder, name);
    // CREATE_NEW fails on any name that exists; with FILE_FLAG_OPEN_REPARSE_POINT a link there is
    // never followed to make its target.
    fileHandle file(CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
      return fail("create " + path + ": " + systemErrorText(code));
    }
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
      DWORD written = 0;
      if (!WriteFile(file.get(), rest.data(), piece, &written, nullptr) || written == 0) {
        const DWORD code = GetLastError();
        file.reset();
        DeleteFileW(toWide(path).c_str());
        return fail("write " + path + ": " + systemErrorText(code));
      }
      rest.remove_prefix(written);
    }
    if (!file.close()) return fail("close " + path + ": " + systemErrorText(GetLastError()));
    return path;
  }
  return fail("no free name for " + joinPath(folder, stem + extension));
}

void showFileInFolder(const std::string& path) {
  // "/select," then the path as an argument of its own: Explorer opens the folder with the file selected.
  (void)startCommand("explorer.exe", {"/select,", path}, window::shown);
}

}  // namespace kelvo
