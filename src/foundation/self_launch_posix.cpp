// Starting programs as processes of their own, POSIX body: posix_spawn, no elevation.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "foundation/format.h"
#include "foundation/self_launch.h"
#include "foundation/spawn_posix.h"

extern char** environ;

namespace kelvo {

namespace {

class posixProcess final : public launchedProcess {
 public:
  explicit posixProcess(pid_t pid) : pid_(pid) {}
  // A child nobody waits for any more is reaped in the background.
  ~posixProcess() override {
    if (!status_) reapInBackground(pid_);
  }

  std::uint32_t processID() const override { return static_cast<std::uint32_t>(pid_); }

  std::optional<std::uint32_t> exitStatus(std::chrono::milliseconds wait) override {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (status_) return status_;
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? static_cast<std::uint32_t>(WEXITSTATUS(st))
                                : 128u + static_cast<std::uint32_t>(WIFSIGNALED(st) ? WTERMSIG(st) : 0);
        return status_;
      }
      if (r < 0 && errno != EINTR) return std::nullopt;
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  pid_t pid_;
  std::optional<std::uint32_t> status_;
};

// POSIX has no UAC. A tray started with KELVO_RIGHTS=standard acts as one without administrator rights
// whatever its uid (so that the hand-over can be run as root), and what it starts "elevated" gets
// KELVO_RIGHTS=administrator, as a process started through the prompt gets the full token.
constexpr const char* kRightsVariable = "KELVO_RIGHTS";

std::vector<char*> childEnvironment(launchRights rights, std::string& administrator) {
  std::vector<char*> env;
  const bool replace = rights == launchRights::elevated && std::getenv(kRightsVariable) != nullptr;
  const std::string prefix = std::string(kRightsVariable) + "=";
  for (char** e = environ; *e != nullptr; ++e)
    if (!replace || std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.push_back(*e);
  if (replace) {
    administrator = prefix + "administrator";
    env.push_back(administrator.data());
  }
  env.push_back(nullptr);
  return env;
}

// The stand-in prompt's answer: a test declines by writing "decline" into the file KELVO_CONSENT names,
// and keeps the prompt open while the file says "wait", as a user who has not answered yet.
std::string consentWord() {
  const char* answer = std::getenv("KELVO_CONSENT");
  if (answer == nullptr || std::getenv(kRightsVariable) == nullptr) return "";
  std::ifstream in(answer);
  std::string word;
  in >> word;
  return word;
}

bool consentDeclined() {
  std::string word = consentWord();
  while (word == "wait") {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    word = consentWord();
  }
  return word == "decline";
}

}  // namespace

launchResult launchProgram(const std::string& program, const std::vector<std::string>& args, launchRights rights) {
  if (rights == launchRights::elevated && consentDeclined())
    return fail(declinedError(formatText("start %s: the operation was canceled by the user", program)));
  std::string administrator;
  std::vector<char*> env = childEnvironment(rights, administrator);
  auto pid = spawnChild(program, args, {.environment = env.data()});
  if (!pid) return fail(errorf("exec: %q: %s", program, std::system_category().message(pid.error())));
  return std::make_unique<posixProcess>(*pid);
}

void setPromptOwnerWindow(nativeWindow /*window*/) {}

bool processElevated() {
  if (const char* rights = std::getenv(kRightsVariable)) return std::string_view(rights) == "administrator";
  return ::geteuid() == 0;
}

std::optional<std::string> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p.string();
}

}  // namespace kelvo
