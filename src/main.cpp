// The tray program: reads the command line, wires the subsystems together and runs the tray shell.
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "enrollment/config_saver.h"
#include "enrollment/enroll_pages.h"
#include "foundation/agent_config.h"
#include "foundation/format.h"
#include "foundation/host.h"
#include "foundation/self_launch.h"
#include "foundation/tray_log.h"
#include "lifecycle/command_line.h"
#include "lifecycle/handover.h"
#include "lifecycle/installer_steps.h"
#include "lifecycle/quit_signal.h"
#include "lifecycle/restart_registration.h"
#include "lifecycle/single_instance.h"
#include "recovery/jobs.h"
#include "recovery/recovery_api.h"
#include "recovery/recovery_service.h"
#include "recovery/writer_client.h"
#include "tray/desktop_actions.h"
#include "tray/startup.h"
#include "tray/support_bundle.h"
#include "tray/tray_icon.h"
#include "tray/tray_menu.h"
#include "tray/tray_shell.h"
#include "tray/tray_state.h"
#include "tray/tray_tasks.h"
#include "tray_app.h"
#include "webui/local_server.h"
#include "webui/logo.h"
#include "writer/writer_process.h"

namespace kelvo {

// The local web UI's routes, matched by exact path: the pages and their JSON endpoints.
routeTable appRoutes(trayApp& app, recoveryService& recovery) {
  routeTable routes = enrollRoutes(app);
  routes.push_back({.path = kLogoPath, .handler = handleLogo, .withoutSession = true});
  for (auto& r : recoveryRoutes(recovery)) routes.push_back(std::move(r));
  return routes;
}

namespace {

// The icon's facts about recovery jobs: the job filed last, while it runs or when it failed.
void addRecoveryFacts(const recoveryJobs& jobs, trayFacts& facts) {
  const std::vector<recoveryJob> all = jobs.list();
  if (all.empty()) return;
  const recoveryJob& last = all.front();
  if (!jobEnded(last.State)) {
    jobStep step = jobStep::preparing;
    switch (last.State) {
      case jobState::downloading: step = jobStep::downloading; break;
      case jobState::verifying: step = jobStep::verifying; break;
      case jobState::writing: step = jobStep::writing; break;
      case jobState::validating: step = jobStep::validating; break;
      default: break;
    }
    facts.Job = runningJob{step, last.Progress};
  } else if (last.State == jobState::failed && !last.Cancelled) {
    facts.FailedJobID = last.ID;
    facts.FailedJobMessage = last.Message;
  }
}

supportSources supportSourcesOf(const trayApp& app, const recoveryJobs& jobs) {
  const std::vector<recoveryJob> all = jobs.list();
  return {.ConfigPath = app.configPath,
          .LogPath = logFilePath(),
          .LastJobRecord = all.empty() ? std::string() : recoveryJobJSON(all.front()).dump(2) + "\n",
          .Version = KELVO_PROGRAM_VERSION,
          .System = systemDescription()};
}

// Whether the tray's agent.conf is the one the elevated config saver writes: only then can an
// administrator's approval save an enrollment for it.
bool savesMachineConfig(const std::string& configPath) {
  std::error_code ec;
  const auto own = std::filesystem::weakly_canonical(fsPath(configPath), ec);
  if (ec) return false;
  const auto machine = std::filesystem::weakly_canonical(fsPath(configSaverProcessSettings().configPath), ec);
  return !ec && own == machine;
}

// What the tray runs with, built in dependency order. It is taken down in order too: the web server
// first (no new job starts), then the recovery jobs (each asked to stop, its writer told, its thread
// joined), then the tray's tasks, then the rest in reverse order of building.
struct application {
  explicit application(const std::string& configPath)
      : app(configPath),
        recovery(productRunnerSettings()),
        shell(makeTrayShell()),
        tasks(clock),
        server([this](std::string text) { app.setErr(std::move(text)); }, appRoutes(app, recovery)) {}
  ~application() {
    server.stop();
    recovery.stop();
    tasks.stop();
  }
  application(const application&) = delete;
  application& operator=(const application&) = delete;

  trayApp app;
  recoveryService recovery;
  std::unique_ptr<trayShell> shell;
  steadyTrayClock clock;
  trayTasks tasks;
  trayStateTracker tracker;
  localServer server;
};

int runTray(int argc, char** argv) {
  std::vector<std::string> args = programArguments(argc, argv);
  const std::string programName = args.empty() ? std::string("kelvo-tray") : args.front();
  if (!args.empty()) args.erase(args.begin());
  // The privileged step of a recovery job, started by the tray: no tray, no single-instance lock.
  if (!args.empty() && args.front() == kWriterOption) return runDiskWriter(args, writerProcessSettings());
  // The privileged step of an enrollment: saving agent.conf, started by the tray the same way.
  if (!args.empty() && args.front() == kSaveConfigOption) return runConfigSaver(args, configSaverProcessSettings());
  commandLine options = parseCommandLine(programName, args, defaultConfigPath(), std::cerr);
  if (options.exitCode) return *options.exitCode;
  if (std::optional<int> code = runInstallerStep(programName, args, options)) return *code;

  // An elevated start takes over from a running tray without those rights (saving agent.conf in the
  // shared data folder needs them); any other start leaves the running tray alone.
  const bool elevated = processElevated();
  std::unique_ptr<singleInstance> instance = claimInstance(kTrayInstanceName, elevated);
  if (!instance->first()) {
    logDebug("main: kelvo-tray is already running for this user; this start ends here");
    return 0;
  }
  if (Status registered = registerForRestart(options.configPath); !registered) logDebug("main: %v", registered.error());

  application whole(options.configPath);
  trayApp& app = whole.app;
  recoveryJobs& jobs = whole.recovery.jobs();
  trayShell& shell = *whole.shell;
  trayTasks& tasks = whole.tasks;
  trayStateTracker& tracker = whole.tracker;
  localServer& server = whole.server;
  // An installation replacing the files asks every tray of the machine to quit, and starts them again.
  const std::unique_ptr<quitSignalWatch> quitWatch = watchMachineQuit(kMachineQuitName, [&shell] { shell.quit(); });

  // Only a tray without administrator rights hands over, to a start that has them.
  std::unique_ptr<quitRequests> handover;
  if (!elevated) {
    handover = listenForQuitRequests(kTrayInstanceName, [&shell] { shell.quit(); });
    if (savesMachineConfig(app.configPath))
      app.saveConfigElevated = [](const std::string& record) { return saveConfigWithApproval(record); };
  }

  // A restart while a writer runs would leave a useless stick: logoff and shutdown wait for it.
  whole.recovery.onWriterActivity([&shell](const std::string& reason) {
    if (reason.empty()) {
      shell.allowShutdown();
    } else {
      shell.blockShutdown(reason);
    }
  });

  menuActions actions{
      .openEnrollUI = [&server] { server.open("/enroll", "openEnrollUI"); },
      .openDataFolder = [] { openDataFolder(); },
      .service =
          [&app, &tracker](std::string_view verb) {
            Status done = runServiceRequest(app, verb);
            tracker.serviceRequested(verb, static_cast<bool>(done));
            return done;
          },
      .openRecoveryUI = [&server] { server.open("/recovery", "openRecoveryUI"); },
      .copyDeviceID = [&app] { copyDeviceID(app); },
      .saveSupportInfo = [&app, &jobs] { (void)saveSupportBundle(app, supportSourcesOf(app, jobs)); },
      .quit = [&shell] { shell.quit(); },
  };
  const trayWiring wiring{
      .shell = shell,
      .tasks = tasks,
      .tracker = tracker,
      .actions = std::move(actions),
      .statusLines =
          [&app, &jobs] {
            statusTexts lines = statusLines(app);
            addRecoveryFacts(jobs, lines.facts);
            return lines;
          },
      .loadIcon = [] { return loadIconBytes(); },
  };

  // The end of a recovery job is told from the icon as well: the page may be closed by then.
  jobs.onEnded = [&shell](const recoveryJob& job) {
    const recoveryNotice notice = jobEndNotice(job);
    using enum recoveryNotice::outcome;
    shell.notify(notice.Title, notice.Text,
                 notice.Outcome == completed   ? notifyKind::info
                 : notice.Outcome == cancelled ? notifyKind::warning
                                               : notifyKind::error);
  };

  Status ran = shell.run([&] { onReady(app, wiring); }, [] {});
  if (!ran) {
    std::cerr << ran.error().text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace kelvo

int main(int argc, char** argv) { return kelvo::runTray(argc, argv); }
