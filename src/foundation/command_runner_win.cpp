// Launching programs, Windows body: CreateProcessW with a command line the child reads back exactly.
#include <mutex>
#include <vector>

#include "foundation/command_runner.h"
#include "foundation/format.h"
#include "foundation/unique_handle_win.h"
#include "foundation/wide_text.h"

namespace kelvo {

namespace {

struct childProcess {
  kernelHandle process;
  kernelHandle thread;
};

Error systemError(std::string_view what, DWORD code) { return errorf("%s: %s", what, systemErrorText(code)); }

// A folder Windows names through a call of GetSystemDirectoryW's shape; empty when it fails.
template <class call>
std::wstring windowsFolder(call get) {
  std::wstring folder(MAX_PATH, L'\0');
  for (;;) {
    UINT n = get(folder.data(), static_cast<UINT>(folder.size()));
    if (n == 0) return {};
    if (n < folder.size()) {
      folder.resize(n);
      return folder;
    }
    folder.resize(n);  // too small: n is the size needed, the terminating null included
  }
}

std::string lastElement(const std::string& path) { return path.substr(path.find_last_of("\\/") + 1); }

// The program's full path: a path as given, any other name from the system's folders (toolPath),
// never from PATH or the current folder, which CreateProcessW's own search would try.
Result<std::wstring> findProgram(const std::string& program) {
  if (program.find_first_of("\\/:") != std::string::npos) return toWide(program);
  const std::string path = programLocation(program);
  std::wstring wide = toWide(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (program.empty() || attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::unexpected(Error(
        formatText("exec: %q: executable file not found in %s", program, path.substr(0, path.find_last_of('\\')))));
  return wide;
}

// The null device, for whatever standard stream the child is not given.
fileHandle openNul() {
  return fileHandle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
}

// The attribute list that limits what a child inherits to the handles named in it.
class inheritedHandles {
 public:
  explicit inheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize((size + sizeof(void*) - 1) / sizeof(void*));  // pointer-aligned, as the list wants
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      error_ = GetLastError();
      return;
    }
    list_ = list;
    // The list must stay alive and unchanged until CreateProcessW returns: it holds a pointer to it.
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, static_cast<void*>(handles_.data()),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      error_ = GetLastError();
  }
  ~inheritedHandles() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  inheritedHandles(const inheritedHandles&) = delete;
  inheritedHandles& operator=(const inheritedHandles&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
  DWORD error() const { return error_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<void*> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  DWORD error_ = 0;
};

// Creates the process with standard input from `input` and standard output and error on `output`
// (both handles made non-inheritable by their creator). The child inherits these two and nothing
// else: not the sockets, files and pipes the rest of the tray has open meanwhile.
Result<childProcess> createProcess(const std::string& program, std::wstring commandLine, window w, HANDLE input,
                                   HANDLE output) {
  auto app = findProgram(program);
  if (!app) return fail(app.error());

  // The same handle named twice makes CreateProcessW fail with ERROR_INVALID_PARAMETER.
  inheritedHandles inherited(input == output ? std::vector<HANDLE>{input} : std::vector<HANDLE>{input, output});
  if (!inherited.get() || inherited.error() != 0)
    return std::unexpected(systemError(formatText("exec: %q", program), inherited.error()));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = input;
  si.StartupInfo.hStdOutput = output;
  si.StartupInfo.hStdError = output;
  si.lpAttributeList = inherited.get();
  // A console program gets no console window, shown or hidden; Windows ignores the flag for others.
  DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
  if (w == window::hidden) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }

  PROCESS_INFORMATION pi{};
  BOOL ok = FALSE;
  DWORD err = 0;
  {
    // The child's handles are inheritable only while it is being created, under a lock, so that
    // a program started some other way (without a list of its own) cannot inherit this child's
    // pipe and keep it open after the child has ended.
    static std::mutex inheritance;
    std::lock_guard lock(inheritance);
    SetHandleInformation(input, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetHandleInformation(output, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    ok = CreateProcessW(app->c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &si.StartupInfo, &pi);
    err = GetLastError();
    SetHandleInformation(input, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);
  }
  if (!ok) return std::unexpected(systemError(formatText("exec: %q", program), err));
  return childProcess{kernelHandle(pi.hProcess), kernelHandle(pi.hThread)};
}

Status waitForExit(const childProcess& child) {
  if (WaitForSingleObject(child.process.get(), INFINITE) == WAIT_FAILED)
    return fail(systemError("wait", GetLastError()));
  DWORD code = 0;
  if (!GetExitCodeProcess(child.process.get(), &code)) return fail(systemError("exit code", GetLastError()));
  if (code != 0) return fail(exitStatusText(code));
  return {};
}

std::wstring commandLineOf(const std::string& program, const std::vector<std::string>& args) {
  return toWide(windowsCommandLine(program, args));
}

}  // namespace

Status startCommand(const std::string& program, const std::vector<std::string>& args, window w) {
  fileHandle nul = openNul();
  if (!nul) return fail(systemError("open NUL", GetLastError()));
  auto child = createProcess(program, commandLineOf(program, args), w, nul.get(), nul.get());
  if (!child) return fail(child.error());
  return {};  // the process and thread handles close here; the program runs on
}

Status runCommand(const std::string& program, const std::vector<std::string>& args, window w) {
  fileHandle nul = openNul();
  if (!nul) return fail(systemError("open NUL", GetLastError()));
  auto child = createProcess(program, commandLineOf(program, args), w, nul.get(), nul.get());
  if (!child) return fail(child.error());
  return waitForExit(*child);
}

Status runCommandInterpreter(const std::string& line, window w) {
  fileHandle nul = openNul();
  if (!nul) return fail(systemError("open NUL", GetLastError()));
  auto child = createProcess("cmd.exe", L"cmd.exe /d /c " + toWide(line), w, nul.get(), nul.get());
  if (!child) return fail(child.error());
  return waitForExit(*child);
}

std::string programLocation(const std::string& program) {
  if (program.find_first_of("\\/:") != std::string::npos) return program;
  const toolFolders folders{toUtf8(windowsFolder(GetSystemDirectoryW)),
                            toUtf8(windowsFolder(GetSystemWindowsDirectoryW))};
  std::string path = toolPath(program, folders);
  if (std::string tests = toolFolderForTesting(); !tests.empty()) path = tests + "\\" + lastElement(path);
  return path;
}

std::string systemProgram(const std::string& relative) {
  const std::wstring folder = windowsFolder(GetSystemDirectoryW);
  if (std::string tests = toolFolderForTesting(); !tests.empty()) return tests + "\\" + lastElement(relative);
  if (folder.empty()) return relative;  // then the launch fails on a path that is not there
  return toUtf8(folder) + "\\" + relative;
}

capturedRun runAndCapture(const std::string& program, const std::vector<std::string>& args, window w) {
  capturedRun result;
  fileHandle nul = openNul();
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
  kernelHandle reading(readEnd);
  kernelHandle writing(writeEnd);
  // One pipe for both streams keeps their lines in the order the program wrote them.
  auto child = createProcess(program, commandLineOf(program, args), w, nul.get(), writing.get());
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
  // Console programs (sc.exe, PowerShell) write to a pipe in the console's OEM code page, not UTF-8.
  result.output = codePageToUtf8(result.output, GetOEMCP());
  return result;
}

}  // namespace kelvo
