// A minimal Windows service for the tests: it reports RUNNING and stops on SERVICE_CONTROL_STOP.
#include <windows.h>

namespace {

// The dispatcher runs serviceMain, which registers control, reports RUNNING and then waits on
// stopEvent. A stop or shutdown request makes control set that event, and serviceMain wakes to
// report STOPPED.
SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE stopEvent = nullptr;

void report(DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  // Stops are accepted only while RUNNING, so none is delivered before serviceMain has made
  // stopEvent or after it closes it.
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = NO_ERROR;
  // Of the states reported here only STOP_PENDING gets the 2000 ms hint.
  status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 2000;
  SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI control(DWORD code, DWORD, LPVOID, LPVOID) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report(SERVICE_STOP_PENDING);
      SetEvent(stopEvent);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR* argv) {
  statusHandle = RegisterServiceCtrlHandlerExW(argv && argv[0] ? argv[0] : L"", control, nullptr);
  if (!statusHandle) return;
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  report(SERVICE_RUNNING);
  WaitForSingleObject(stopEvent, INFINITE);
  CloseHandle(stopEvent);
  report(SERVICE_STOPPED);
}

}  // namespace

int wmain() {
  // An own-process service: the name in the table is not checked.
  wchar_t name[] = L"kelvo-backup-agent";
  SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped; started from a console instead of by the service
  // controller, it fails and the exit code is 1.
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
