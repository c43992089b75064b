// Starting programs as processes of their own, Windows body: ShellExecuteExW, with "runas" to elevate.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <atomic>
#include <utility>
#include <vector>

#include "foundation/command_runner.h"
#include "foundation/format.h"
#include "foundation/self_launch.h"
#include "foundation/unique_handle_win.h"
#include "foundation/wide_text.h"

namespace kelvo {

namespace {

class winProcess final : public launchedProcess {
 public:
  explicit winProcess(kernelHandle process) : process_(std::move(process)), id_(GetProcessId(process_.get())) {}

  std::uint32_t processID() const override { return id_; }

  std::optional<std::uint32_t> exitStatus(std::chrono::milliseconds wait) override {
    if (WaitForSingleObject(process_.get(), static_cast<DWORD>(wait.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) return std::nullopt;
    return static_cast<std::uint32_t>(code);
  }

 private:
  kernelHandle process_;
  DWORD id_;
};

std::atomic<nativeWindow> promptOwner{nullptr};

// ShellExecuteEx may hand the verb to shell extensions over COM, some of which need a single-threaded
// apartment: the launching thread joins one for the call and leaves it after. A thread already in
// another apartment keeps it (RPC_E_CHANGED_MODE), and then there is nothing to leave.
class comApartment {
 public:
  comApartment() : joined_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~comApartment() {
    if (joined_) CoUninitialize();  // S_FALSE counts too: every successful call is balanced
  }
  comApartment(const comApartment&) = delete;
  comApartment& operator=(const comApartment&) = delete;

 private:
  bool joined_;
};

// The arguments as the program's C runtime reads them back: the command line without the program.
std::wstring parameters(const std::vector<std::string>& args) {
  std::string line = windowsCommandLine("x", args);
  return toWide(line.size() > 2 ? line.substr(2) : std::string());
}

}  // namespace

launchResult launchProgram(const std::string& program, const std::vector<std::string>& args, launchRights rights) {
  const std::wstring file = toWide(program);
  const std::wstring params = parameters(args);
  const comApartment apartment;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The prompt's owner: without one the prompt only flashes in the taskbar, behind the browser.
  info.hwnd = static_cast<HWND>(promptOwner.load());
  // The process handle is wanted; errors come back as values rather than as message boxes; the call
  // returns only once the launch is done, since the calling thread may end soon after.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  // One path for both: the verb alone decides whether the UAC prompt comes.
  info.lpVerb = rights == launchRights::elevated ? L"runas" : nullptr;
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info)) {
    const DWORD err = GetLastError();
    Error why = errorf("start %s: %s", program, systemErrorText(err));
    return fail(err == ERROR_CANCELLED ? declinedError(why.text()) : std::move(why));
  }
  kernelHandle process(info.hProcess);
  if (!process) return fail(errorf("start %s: no process handle came back", program));
  return std::make_unique<winProcess>(std::move(process));
}

void setPromptOwnerWindow(nativeWindow window) { promptOwner.store(window); }

bool processElevated() {
  HANDLE opened = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) return false;
  const kernelHandle token(opened);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
         elevation.TokenIsElevated != 0;
}

std::optional<std::string> executablePath() {
  std::vector<wchar_t> buf(32768);
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return std::nullopt;
  return toUtf8(std::wstring(buf.data(), n));
}

}  // namespace kelvo
