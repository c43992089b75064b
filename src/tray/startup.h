// onReady: the start-up sequence run once the tray icon exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "tray/tray_menu.h"
#include "tray/tray_shell.h"
#include "tray/tray_tasks.h"
#include "tray_app.h"

namespace kelvo {

inline constexpr std::chrono::seconds kEnrollOpenerDelay{2};

// Everything onReady reaches beyond the configuration and the log; main.cpp wires the real parts.
struct trayWiring {
  trayShell& shell;
  trayTasks& tasks;           // its clock times the delayed opener, the refresher and the restart pause
  trayStateTracker& tracker;  // the state shown by the icon; the service actions tell it their requests
  menuActions actions;
  std::function<statusTexts()> statusLines;
  std::function<std::vector<std::uint8_t>()> loadIcon;
  bool openEnrollment = false;  // schedule the enrollment page whatever the device's state
};

// Prepares agent.conf, logs the enrollment state, schedules the enrollment page when the device is
// neither enrolled nor holding a pending token (or when the wiring asks for it), sets the icon, builds the menu and
// starts the refresher and the event loop. Returns once those tasks run.
void onReady(trayApp& app, const trayWiring& wiring);

}  // namespace kelvo
