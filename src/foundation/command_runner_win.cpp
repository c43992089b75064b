// Launching programs, Windows body: CreateProcessW with a command line the child reads back exactly.
#include <mutex>

#include "foundation/command_runner.h"
#include "foundation/format.h"
#include "foundation/wide_text.h"

namespace kelvo {

namespace {

class uniqueHandle {
 public:
  explicit uniqueHandle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~uniqueHandle() { reset(); }
  uniqueHandle(uniqueHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  uniqueHandle& operator=(uniqueHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  uniqueHandle(const uniqueHandle&) = delete;
  uniqueHandle& operator=(const uniqueHandle&) = delete;
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

struct childProcess {
  uniqueHandle process;
  uniqueHandle thread;
};

Error systemError(std::string_view what, DWORD code) { return errorf("%s: %s", what, systemErrorText(code)); }

// The program's full path, looked up on PATH alone. CreateProcessW's own search would try the
// current folder and the system folders first, so a program of the same name there would win.
Result<std::wstring> findProgram(const std::string& program) {
  std::wstring name = toWide(program);
  if (program.find_first_of("\\/:") != std::string::npos) return name;  // a path: taken as given
  std::wstring path;
  if (DWORD need = GetEnvironmentVariableW(L"PATH", nullptr, 0); need > 0) {
    path.resize(need);
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), need));
  }
  if (!program.empty() && !path.empty()) {
    std::wstring found(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = SearchPathW(path.c_str(), name.c_str(), L".exe", static_cast<DWORD>(found.size()), found.data(), nullptr);
      if (n == 0) break;
      if (n < found.size()) {
        found.resize(n);
        if (!(GetFileAttributesW(found.c_str()) & FILE_ATTRIBUTE_DIRECTORY)) return found;
        break;
      }
      found.resize(n);  // too small: n is the size needed
    }
  }
  return std::unexpected(Error(formatText("exec: %q: executable file not found in ", program) + "%PATH%"));
}

// The null device, for whatever standard stream the child is not given.
uniqueHandle openNul() {
  return uniqueHandle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
}

// Creates the process with standard input from `input` and standard output and error on `output`
// (both handles made non-inheritable by their creator).
Result<childProcess> createProcess(const std::string& program, const std::vector<std::string>& args, window w,
                                   HANDLE input, HANDLE output) {
  auto app = findProgram(program);
  if (!app) return std::unexpected(app.error());
  std::wstring commandLine = toWide(windowsCommandLine(program, args));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = input;
  si.hStdOutput = output;
  si.hStdError = output;
  DWORD flags = 0;
  if (w == window::hidden) {
    si.dwFlags |= STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;  // a console program started from the tray gets no console window either
  }

  PROCESS_INFORMATION pi{};
  BOOL ok = FALSE;
  DWORD err = 0;
  {
    // The child's handles are inheritable only while it is being created, under a lock, so a
    // program another thread starts at the same moment cannot inherit this child's pipe and
    // keep it open after the child has ended.
    static std::mutex inheritance;
    std::lock_guard lock(inheritance);
    SetHandleInformation(input, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(output, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    ok = CreateProcessW(app->c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi);
    err = GetLastError();
    SetHandleInformation(input, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);
  }
  if (!ok) return std::unexpected(systemError(formatText("exec: %q", program), err));
  return childProcess{uniqueHandle(pi.hProcess), uniqueHandle(pi.hThread)};
}

Status waitForExit(const childProcess& child) {
  if (WaitForSingleObject(child.process.get(), INFINITE) == WAIT_FAILED) return fail(systemError("wait", GetLastError()));
  DWORD code = 0;
  if (!GetExitCodeProcess(child.process.get(), &code)) return fail(systemError("exit code", GetLastError()));
  if (code != 0) return fail(exitStatusText(code));
  return {};
}

}  // namespace

Status startCommand(const std::string& program, const std::vector<std::string>& args, window w) {
  uniqueHandle nul = openNul();
  if (!nul) return fail(systemError("open NUL", GetLastError()));
  auto child = createProcess(program, args, w, nul.get(), nul.get());
  if (!child) return fail(child.error());
  return {};  // the process and thread handles close here; the program runs on
}

Status runCommand(const std::string& program, const std::vector<std::string>& args, window w) {
  uniqueHandle nul = openNul();
  if (!nul) return fail(systemError("open NUL", GetLastError()));
  auto child = createProcess(program, args, w, nul.get(), nul.get());
  if (!child) return fail(child.error());
  return waitForExit(*child);
}

capturedRun runAndCapture(const std::string& program, const std::vector<std::string>& args, window w) {
  capturedRun result;
  uniqueHandle nul = openNul();
  if (!nul) {
    result.status = fail(systemError("open NUL", GetLastError()));
    return result;
  }
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) {
    result.status = fail(systemError("pipe", GetLastError()));
    return result;
  }
  uniqueHandle reading(readEnd);
  uniqueHandle writing(writeEnd);
  // One pipe for both streams keeps their lines in the order the program wrote them.
  auto child = createProcess(program, args, w, nul.get(), writing.get());
  writing.reset();  // the child's copy is now the only one: end of file comes when it is done
  nul.reset();
  if (!child) {
    result.status = fail(child.error());
    return result;
  }

  char buf[65536];
  DWORD n = 0;
  // Until the pipe breaks (every writer gone); a read of zero bytes is a zero-length write, not the end.
  while (ReadFile(reading.get(), buf, sizeof buf, &n, nullptr)) result.output.append(buf, n);
  reading.reset();  // should reading have failed, a child still writing gets an error instead of blocking
  result.status = waitForExit(*child);
  return result;
}

}  // namespace kelvo
