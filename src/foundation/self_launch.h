// Starting a program as a process of its own, elevated through UAC when asked, and the rights this one has.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/native_handle.h"

namespace kelvo {

// A started process, followed until it ends; the handle on it goes with the object (the process runs on).
class launchedProcess {
 public:
  virtual ~launchedProcess() = default;
  // The exit status once the process has ended, waiting at most `wait`; nullopt while it runs.
  virtual std::optional<std::uint32_t> exitStatus(std::chrono::milliseconds wait) = 0;
  // The process's id, so that whoever talks to it can tell it from another process of the same user.
  virtual std::uint32_t processID() const = 0;
};

enum class launchRights {
  same,      // the rights of this process
  elevated,  // through the UAC prompt ("runas"): an administrator's full token
};

// A started process, or why not: an error of kind declined when the user declined the UAC prompt.
using launchResult = Result<std::unique_ptr<launchedProcess>>;
// launchProgram, or a stand-in for it.
using programLauncher =
    std::function<launchResult(const std::string& program, const std::vector<std::string>& args, launchRights rights)>;

// Starts `program` (a full path) with `args`, its window hidden when it makes one. Windows: ShellExecuteExW,
// with the verb "runas" for launchRights::elevated and none otherwise. POSIX: posix_spawn; there is no
// elevation: both rights start it the same way, except that a process told its rights by KELVO_RIGHTS
// gives an elevated start KELVO_RIGHTS=administrator, and, as the stand-in for the prompt, declines it
// while the file KELVO_CONSENT names holds "decline", and holds it back while that file holds "wait" (a
// prompt the user has not answered yet).
launchResult launchProgram(const std::string& program, const std::vector<std::string>& args, launchRights rights);

// The window the approval prompt belongs to: the tray's own, never shown. Windows shows a prompt whose
// owner window is missing only as a flashing button in the taskbar. nullptr when there is none (again); POSIX
// has no prompt and keeps nothing.
void setPromptOwnerWindow(nativeWindow window);

// Whether this process runs with an administrator's full token (TokenElevation). POSIX: KELVO_RIGHTS
// ("administrator" or anything else) when set, else effective uid 0.
bool processElevated();

// The running executable's full path; nullopt when it cannot be found.
std::optional<std::string> executablePath();

}  // namespace kelvo
