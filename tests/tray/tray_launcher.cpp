// Test helper for the screenshot run: starts the tray with a data folder of the test's own and
// records its exit code.
//   tray_launcher EXITFILE DATA EXE ARGS...
// runs EXE ARGS with ProgramData=DATA, waits for it and writes its exit code to EXITFILE.
// Wine sets ProgramData from its registry whatever the Unix environment says, hence this step.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 4) return 2;
  SetEnvironmentVariableW(L"ProgramData", argv[2]);
  std::wstring commandLine;
  for (int i = 3; i < argc; ++i) {
    if (i > 3) commandLine += L' ';
    commandLine += L'"';
    commandLine += argv[i];
    commandLine += L'"';
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  DWORD code = 255;
  if (CreateProcessW(argv[3], commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  if (FILE* f = _wfopen(argv[1], L"w")) {
    std::fprintf(f, "%lu\n", static_cast<unsigned long>(code));
    std::fclose(f);
  }
  LocalFree(argv);
  return 0;
}
