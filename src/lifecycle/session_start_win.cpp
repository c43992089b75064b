// The sessions of the machine and a start as a session's user on Windows (run as LocalSystem by the installer).
#include <windows.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <vector>

#include "foundation/format.h"
#include "foundation/unique_handle_win.h"
#include "foundation/wide_text.h"
#include "lifecycle/session_start.h"

namespace kelvo {

namespace {

class windowsSessions final : public sessionPlatform {
 public:
  Result<std::vector<userSession>> sessions() override {
    WTS_SESSION_INFOW* info = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count))
      return fail(errorf("WTSEnumerateSessions: %s", systemErrorText(GetLastError())));
    std::vector<userSession> out;
    for (DWORD i = 0; i < count; ++i) {
      const sessionState state = info[i].State == WTSActive         ? sessionState::active
                                 : info[i].State == WTSDisconnected ? sessionState::disconnected
                                                                    : sessionState::other;
      out.push_back({.ID = info[i].SessionId, .State = state});
    }
    WTSFreeMemory(info);
    return out;
  }

  Status launchAsSessionUser(const trayLaunch& launch) override {
    HANDLE raw = nullptr;
    // LocalSystem with SE_TCB_NAME only; fails with ERROR_NO_TOKEN where nobody is signed in.
    if (!WTSQueryUserToken(launch.SessionID, &raw))
      return fail(errorf("WTSQueryUserToken: %s", systemErrorText(GetLastError())));
    const kernelHandle token(raw);
    void* environment = nullptr;
    // The user's own variables, not SYSTEM's: without it the tray would see SYSTEM's TEMP and profile.
    if (!CreateEnvironmentBlock(&environment, token.get(), FALSE))
      return fail(errorf("CreateEnvironmentBlock: %s", systemErrorText(GetLastError())));
    std::wstring desktop = toWide(launch.Desktop);
    std::wstring commandLine = toWide(launch.CommandLine);  // CreateProcessAsUserW may write into it
    const std::wstring program = toWide(launch.Program);
    const std::wstring folder = program.substr(0, program.find_last_of(L'\\'));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.lpDesktop = desktop.data();
    PROCESS_INFORMATION process{};
    const BOOL ok = CreateProcessAsUserW(token.get(), program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                         CREATE_UNICODE_ENVIRONMENT, environment,
                                         folder.empty() ? nullptr : folder.c_str(), &startup, &process);
    const DWORD code = GetLastError();
    DestroyEnvironmentBlock(environment);
    if (!ok) return fail(errorf("CreateProcessAsUserW: %s", systemErrorText(code)));
    // Nothing waits for the new process: both of its handles go at once.
    const kernelHandle thread(process.hThread);
    const kernelHandle started(process.hProcess);
    return {};
  }
};

}  // namespace

std::unique_ptr<sessionPlatform> systemSessions() { return std::make_unique<windowsSessions>(); }

}  // namespace kelvo
