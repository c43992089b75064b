// onReady: configuration, log line, delayed enrollment opener, icon, menu and the two tasks.
#include "tray/startup.h"

#include <memory>

#include "foundation/agent_config.h"
#include "foundation/text.h"
#include "foundation/tray_log.h"

namespace kelvo {

void onReady(trayApp& app, const trayWiring& wiring) {
  agentConfig record;
  {
    configLock lock;
    record = prepareConfig(lock, app.configPath, kCompleteAndSave).value_or(agentConfig{});
  }
  const bool enrolled = isEnrolled(record);
  const bool pendingTokenEnroll = !isBlank(record.EnrollmentToken);
  // The token's value stays out of the log; only its presence is recorded.
  logDebug("onReady: enrolled=%v, pendingTokenEnroll=%v, AgentID=%q", enrolled, pendingTokenEnroll, record.AgentID);

  trayTasks& tasks = wiring.tasks;
  if (wiring.openEnrollment || (!enrolled && !pendingTokenEnroll)) {
    logDebug("onReady: will open local enrollment UI in 2 seconds");
    tasks.spawn([&clock = tasks.clock(), open = wiring.actions.openEnrollUI] {
      if (clock.pause(kEnrollOpenerDelay)) open();
    });
  }

  if (std::vector<std::uint8_t> icon = wiring.loadIcon(); !icon.empty()) wiring.shell.setIcon(icon);

  statusEntries entries = buildMenu(wiring.shell, tasks.clicks());
  auto display = std::make_shared<statusDisplay>(wiring.shell, entries, wiring.tracker);
  wiring.shell.onMenuOpened([display] { display->menuOpened(); });
  tasks.spawn([&clock = tasks.clock(), compute = wiring.statusLines, display] {
    runStatusRefresher(clock, compute, [display](const statusTexts& lines) { display->show(lines); });
  });
  tasks.spawn([&clicks = tasks.clicks(), actions = wiring.actions, &clock = tasks.clock()] {
    runEventLoop(clicks, actions, clock);
  });
}

}  // namespace kelvo
