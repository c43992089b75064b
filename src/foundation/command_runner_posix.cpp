// Launching programs, POSIX body: posix_spawnp with the argument vector, no shell in between; output captured in a
// file.
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "foundation/command_runner.h"
#include "foundation/format.h"
#include "foundation/spawn_posix.h"
#include "foundation/unique_handle_posix.h"

namespace kelvo {

namespace {

std::string errnoText(int err) { return std::system_category().message(err); }

Error launchError(const std::string& program, int err) {
  if (err == ENOENT) return errorf("exec: %q: executable file not found in $PATH", program);
  return errorf("exec: %q: %s", program, errnoText(err));
}

// Starts `program` with standard input from /dev/null and standard output and error on `output`
// (/dev/null when -1).
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, int output) {
  const std::string tests = program.find('/') == std::string::npos ? toolFolderForTesting() : std::string();
  if (!tests.empty()) {
    auto pid =
        spawnChild(tests + "/" + program, args, {.searchPath = false, .redirectStreams = true, .output = output});
    if (!pid && pid.error() == ENOENT)
      return std::unexpected(errorf("exec: %q: executable file not found in %s", program, tests));
    if (!pid) return std::unexpected(launchError(program, pid.error()));
    return *pid;
  }
  auto pid = spawnChild(program, args, {.searchPath = true, .redirectStreams = true, .output = output});
  if (!pid) return std::unexpected(launchError(program, pid.error()));
  return *pid;
}

Status waitForExit(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return fail(errorf("wait: %s", errnoText(errno)));
  }
  if (WIFEXITED(st)) {
    if (WEXITSTATUS(st) == 0) return {};
    return fail(exitStatusText(static_cast<std::uint32_t>(WEXITSTATUS(st))));
  }
  if (WIFSIGNALED(st)) {
    const char* name = strsignal(WTERMSIG(st));
    return fail(errorf("terminated by signal %d (%s)", WTERMSIG(st), name ? name : "unknown"));
  }
  return fail(errorf("unexpected wait status %d", st));
}

}  // namespace

// There is no window to hide on POSIX: the `window` argument is ignored throughout.
Status startCommand(const std::string& program, const std::vector<std::string>& args, window) {
  auto pid = spawn(program, args, -1);
  if (!pid) return fail(pid.error());
  reapInBackground(*pid);  // nobody waits for a started program
  return {};
}

Status runCommand(const std::string& program, const std::vector<std::string>& args, window) {
  auto pid = spawn(program, args, -1);
  if (!pid) return fail(pid.error());
  return waitForExit(*pid);
}

Status runCommandInterpreter(const std::string& line, window w) {
  std::vector<std::string> words{"/d", "/c"};
  std::string word;
  bool quoted = false;
  bool inWord = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return runCommand("cmd.exe", words, w);
}

std::string programLocation(const std::string& program) { return program; }

std::string systemProgram(const std::string& relative) {
  std::string name = relative.substr(relative.find_last_of("\\/") + 1);
  if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

// The output goes to an anonymous file, read once the program has ended, rather than through a pipe:
// a pipe wakes this thread for every line the program writes, and the tray runs "sc.exe query" every few
// seconds for as long as it runs. Waiting for the program alone also means that a program of its own it
// left running with the file open (a daemon) does not hold the run up.
capturedRun runAndCapture(const std::string& program, const std::vector<std::string>& args, window) {
  capturedRun result;
  const fileDescriptor sink(::memfd_create("kelvo-capture", MFD_CLOEXEC));
  if (!sink) {
    result.status = fail("memfd_create: " + errnoText(errno));
    return result;
  }
  auto pid = spawn(program, args, sink.get());
  if (!pid) {
    result.status = fail(pid.error());
    return result;
  }
  result.status = waitForExit(*pid);

  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(sink.get(), buf, sizeof buf, at);
    if (n > 0) {
      result.output.append(buf, static_cast<std::size_t>(n));
      at += n;
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return result;
}

}  // namespace kelvo
