// Launching programs, POSIX body: posix_spawnp with the argument vector, no shell in between.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "foundation/command_runner.h"
#include "foundation/format.h"

extern char** environ;

namespace kelvo {

namespace {

class uniqueFd {
 public:
  explicit uniqueFd(int fd = -1) : fd_(fd) {}
  ~uniqueFd() { reset(); }
  uniqueFd(const uniqueFd&) = delete;
  uniqueFd& operator=(const uniqueFd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class spawnFileActions {
 public:
  spawnFileActions() { posix_spawn_file_actions_init(&actions_); }
  ~spawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  spawnFileActions(const spawnFileActions&) = delete;
  spawnFileActions& operator=(const spawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class spawnAttributes {
 public:
  spawnAttributes() { posix_spawnattr_init(&attr_); }
  ~spawnAttributes() { posix_spawnattr_destroy(&attr_); }
  spawnAttributes(const spawnAttributes&) = delete;
  spawnAttributes& operator=(const spawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

std::string errnoText(int err) { return std::system_category().message(err); }

Error launchError(const std::string& program, int err) {
  if (err == ENOENT) return errorf("exec: %q: executable file not found in $PATH", program);
  return errorf("exec: %q: %s", program, errnoText(err));
}

// Starts `program` with standard input from /dev/null and standard output and error on `output`
// (/dev/null when -1). Fails with the launch error, which glibc reports from the child's exec.
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, int output) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  spawnFileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (output >= 0) {
    posix_spawn_file_actions_adddup2(actions.get(), output, 1);
    posix_spawn_file_actions_adddup2(actions.get(), output, 2);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
  }

  // The child starts with no blocked signals and the default SIGPIPE, whatever this process
  // (a network server among other things) has set for itself.
  spawnAttributes attr;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int err = posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (err != 0) return std::unexpected(launchError(program, err));
  return pid;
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
  // Nobody waits for a started program; this thread does, so it does not linger as a zombie.
  try {
    std::thread([p = *pid] {
      int st = 0;
      while (::waitpid(p, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the program still runs; at worst it stays a zombie after it ends.
  }
  return {};
}

Status runCommand(const std::string& program, const std::vector<std::string>& args, window) {
  auto pid = spawn(program, args, -1);
  if (!pid) return fail(pid.error());
  return waitForExit(*pid);
}

Status runCommandInterpreter(const std::string& line, window w) {
  std::vector<std::string> words{"/c"};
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

std::string systemProgram(const std::string& relative) {
  std::string name = relative.substr(relative.find_last_of("\\/") + 1);
  if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

capturedRun runAndCapture(const std::string& program, const std::vector<std::string>& args, window) {
  capturedRun result;
  int fds[2];
  // Close-on-exec, so a program another thread starts meanwhile does not inherit the writing
  // end and hold the pipe open after ours has ended.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.status = fail(errorf("pipe: %s", errnoText(errno)));
    return result;
  }
  uniqueFd reading(fds[0]);
  uniqueFd writing(fds[1]);
  auto pid = spawn(program, args, writing.get());
  writing.reset();  // the child's copy is now the only one: end of file comes when it is done
  if (!pid) {
    result.status = fail(pid.error());
    return result;
  }

  char buf[65536];
  for (;;) {
    ssize_t n = ::read(reading.get(), buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  reading.reset();  // should reading have failed, a child still writing gets EPIPE instead of blocking
  result.status = waitForExit(*pid);
  return result;
}

}  // namespace kelvo
