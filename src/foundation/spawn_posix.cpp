// Starting a child process with posix_spawn: argument vector, standard streams, signal state.
#include "foundation/spawn_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

// Launches child processes and collects their exit status. spawnChild turns its setup into stream
// actions and signal attributes, then makes a single launch call; the two wrapper classes tie
// those objects to its scope, so they are destroyed on success and failure alike. The pid it
// returns still has to be waited for, which reapInBackground can do for a caller that does not
// want the result.
extern char** environ;

namespace kelvo {

namespace {

// Not copyable, because two owners would destroy the same actions object twice.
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

}  // namespace

std::expected<pid_t, int> spawnChild(const std::string& program, const std::vector<std::string>& args,
                                     const spawnSetup& setup) {
  // Holds pointers into `program` and `args`, not copies, so both must stay unchanged until the
  // launch call returns. "ls" with {"-l"} gives {"ls", "-l", nullptr}; the null marks the end.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  spawnFileActions actions;
  if (setup.redirectStreams) {
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    if (setup.output >= 0) {
      // The child performs these actions in the order they were added. dup2 leaves the copies
      // without close-on-exec, so `output` itself may carry that flag.
      posix_spawn_file_actions_adddup2(actions.get(), setup.output, 1);
      posix_spawn_file_actions_adddup2(actions.get(), setup.output, 2);
    } else {
      posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
      // Has to come after the open of 1, since it copies whatever descriptor 1 is by then.
      posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
    }
  }

  spawnAttributes attr;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE must be reset explicitly.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
  // Without these flags the mask and default set stored above would have no effect.
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  char* const* env = setup.environment ? setup.environment : environ;
  const posix_spawn_file_actions_t* fileActions = setup.redirectStreams ? actions.get() : nullptr;
  pid_t pid = 0;
  // Both calls return the error number itself, so errno is not consulted.
  const int err = setup.searchPath ? posix_spawnp(&pid, program.c_str(), fileActions, attr.get(), argv.data(), env)
                                   : posix_spawn(&pid, program.c_str(), fileActions, attr.get(), argv.data(), env);
  if (err != 0) return std::unexpected(err);
  return pid;
}

void reapInBackground(pid_t pid) {
  try {
    // The pid is captured by value because the detached thread can outlive this call.
    std::thread([pid] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace kelvo
