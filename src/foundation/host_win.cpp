// Facts about the computer and the process, Windows body.
#include <shlobj.h>

#include <cstdlib>
#include <vector>

#include "foundation/host.h"
#include "foundation/unique_handle_win.h"
#include "foundation/wide_text.h"

namespace kelvo {

std::string getEnv(const std::string& name) {
  std::wstring wname = toWide(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return toUtf8(value);
}

void setEnv(const std::string& name, const std::string& value) {
  // _wputenv_s keeps the C runtime's copy and the process environment in step; empty removes.
  _wputenv_s(toWide(name).c_str(), toWide(value).c_str());
}

std::string hostName() {
  DWORD n = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  if (n == 0) return "";
  std::wstring buf(n, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) return "";
  buf.resize(n);
  return toUtf8(buf);
}

std::string tempDirectory() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::wstring p(buf, n);
  while (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
  return toUtf8(p);
}

std::optional<std::string> executableDirectory() {
  std::vector<wchar_t> buf(32768);
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return std::nullopt;
  std::wstring p(buf.data(), n);
  auto slash = p.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return std::nullopt;
  return toUtf8(p.substr(0, slash));
}

std::string defaultProgramData() { return "C:\\ProgramData"; }

std::string dataDirectory() {
  std::string base = getEnv("ProgramData");
  return joinPath(base.empty() ? defaultProgramData() : base, "KelvoBackup");
}

std::string machineDataDirectory() {
  PWSTR folder = nullptr;
  std::string base;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &folder))) base = toUtf8(folder);
  CoTaskMemFree(folder);  // documented as needed even when the call fails
  return joinPath(base.empty() ? defaultProgramData() : base, "KelvoBackup");
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '\\' || a.back() == '/') return a + b;
  return a + "\\" + b;
}

Status appendToFile(const std::string& path, std::string_view data) {
  // Appending and reading attributes only: what the shared log's rules grant every user.
  fileHandle file(CreateFileW(toWide(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return fail("open " + path + ": " + systemErrorText(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info))
    return fail("inspect " + path + ": " + systemErrorText(GetLastError()));
  // A link opened as itself, or a second name of a file elsewhere, is not written to.
  if (GetFileType(file.get()) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      info.nNumberOfLinks != 1)
    return fail(path + ": not a plain file with one name");
  DWORD written = 0;
  if (!WriteFile(file.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) || written != data.size())
    return fail("write " + path + ": " + systemErrorText(GetLastError()));
  return {};
}

std::uint32_t processID() { return GetCurrentProcessId(); }

bool processRunning(std::uint32_t pid) {
  kernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return GetLastError() != ERROR_INVALID_PARAMETER;  // no such process; denied means it exists
  DWORD code = 0;
  // A process that has ended stays openable while someone holds a handle to it.
  return !GetExitCodeProcess(process.get(), &code) || code == STILL_ACTIVE;
}

std::string ansiToUtf8(std::string_view text) { return codePageToUtf8(text, CP_ACP); }

Result<std::string> writeUserFile(const std::string& name, std::string_view content) {
  // The temporary folder is the user's own (under the profile) and its name may hold any letter:
  // the path goes to Windows wide, never through the ANSI code page.
  std::string path = joinPath(tempDirectory(), name);
  fileHandle file(CreateFileW(toWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return fail("create " + path + ": " + systemErrorText(GetLastError()));
  DWORD written = 0;
  bool ok = WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
            written == content.size();
  DWORD err = ok ? 0 : GetLastError();
  if (auto closed = file.close(); !closed && ok) {
    ok = false;
    err = closed.error().code();
  }
  if (!ok) return fail("write " + path + ": " + systemErrorText(err));
  return path;
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  localtime_s(&out, &t);
  return out;
}

}  // namespace kelvo
