// The installer's runs of the program: the machine's set-up, the quit of every tray, the start in every session.
#include "lifecycle/installer_steps.h"

#include <chrono>
#include <cstdint>
#include <iostream>

#include "foundation/error.h"
#include "foundation/format.h"
#include "foundation/host.h"
#include "foundation/self_launch.h"
#include "foundation/tray_log.h"
#include "lifecycle/machine_setup.h"
#include "lifecycle/quit_signal.h"
#include "lifecycle/session_start.h"

namespace kelvo {

namespace {

// The elevated one-shot run: the data folder, its access rules and agent.conf.
int setUpMachine(const std::string& programName, const std::vector<std::string>& args) {
  // SYSTEM finds the data folder from the shell, never from an environment a user may have set: the
  // options read again with agent.conf's default there.
  const std::string dataRoot = machineDataDirectory();
  const std::string configPath =
      parseCommandLine(programName, args, joinPath(dataRoot, "agent.conf"), std::cerr).configPath;
  Status done = machineSetup(dataRoot, configPath);
  if (!done) std::cerr << done.error().text() << "\n";
  return done ? 0 : 1;
}

// The installer's step before it replaces the files, as SYSTEM: the trays of every session quit, since
// an installer running as LocalSystem cannot close programs in the users' sessions itself.
int quitAllTrays() {
  constexpr auto kTrayQuitWait = std::chrono::seconds(10);
  Status done = quitEveryTray(kMachineQuitName, kTrayQuitWait);
  if (!done) std::cerr << done.error().text() << "\n";
  return done ? 0 : 1;
}

// The installer's step after the files are in place, as SYSTEM: the tray starts again in every session
// with a signed-in user. The program is this one, where the installer put it.
int startInUserSessions() {
  const std::optional<std::string> program = executablePath();
  if (!program) {
    std::cerr << "start in sessions: this program's own path is unknown\n";
    return 1;
  }
  // Runs after the setup step has given the data folder its access rules: only administrators write
  // there, so the step's lines join setup.log.
  const std::string setupLog = joinPath(machineDataDirectory(), "setup.log");
  auto report = startTrayInSessions(*systemSessions(), *program);
  if (!report) {
    logLineTo(setupLog, formatText("startInSessions: %v", report.error()));
    return 1;
  }
  for (std::uint32_t id : report->Started)
    logLineTo(setupLog, formatText("startInSessions: started in session %d", id));
  for (const std::string& failure : report->Failures) logLineTo(setupLog, "startInSessions: " + failure);
  if (report->Started.empty() && report->Failures.empty())
    logLineTo(setupLog, "startInSessions: no session with a signed-in user");
  return report->Failures.empty() ? 0 : 1;
}

}  // namespace

std::optional<int> runInstallerStep(const std::string& programName, const std::vector<std::string>& args,
                                    const commandLine& options) {
  if (options.machineSetup) return setUpMachine(programName, args);
  if (options.quitAll) return quitAllTrays();
  if (options.startInSessions) return startInUserSessions();
  return std::nullopt;
}

}  // namespace kelvo
