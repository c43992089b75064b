// The tray's menu: its entries, the status lines, the 3-second refresher and the event loop.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "tray/tray_shell.h"
#include "tray/tray_state.h"
#include "tray/tray_tasks.h"
#include "tray_app.h"

namespace kelvo {

inline constexpr const char* kTrayTooltip = "Kelvo Backup Agent";

// Entries by their number in the menu, top to bottom.
enum menuEntryNumber : int {
  entryStatus = 1,
  entryEnroll,
  entryOpenDataFolder,
  entryStartService,
  entryStopService,
  entryRestartService,
  entryRecovery,
  entryDeviceID,
  entryCopyDeviceID,
  entrySupportInfo,
  entryQuit,
};

struct menuItem {
  int number;
  const char* title;
  const char* tooltip;
  bool disabled;  // the two read-only status lines
  bool separatorBefore;
};
extern const std::array<menuItem, 11> kMenuItems;

// What the entries do; the program wires the real actions, tests their own.
struct menuActions {
  std::function<void()> openEnrollUI;
  std::function<void()> openDataFolder;
  std::function<Status(std::string_view verb)> service;  // "start" or "stop"
  std::function<void()> openRecoveryUI;
  std::function<void()> copyDeviceID;
  std::function<void()> saveSupportInfo;
  std::function<void()> quit;
};

struct statusTexts {
  std::string status;  // "Status: ..."
  std::string device;  // "Device ID: ..."
  trayFacts facts;     // what the icon and tooltip are made from
};

// What the service entries run: controlService(verb), its outcome recorded in the status slot (the
// failure's text, or "service <verb> ok").
Status runServiceRequest(trayApp& app, std::string_view verb);

// The two refreshed titles, from agent.conf and the service's state.
statusTexts statusLines(const trayApp& app);

// The two entries whose titles the refresher sets.
struct statusEntries {
  trayEntry* status = nullptr;
  trayEntry* device = nullptr;
};

// Sets the tooltip and adds the entries in order; clicks on the enabled ones go to `clicks`.
statusEntries buildMenu(trayShell& shell, clickBox& clicks);

// What each refresh shows: the two titles, the icon and tooltip, the notices. Each is handed to the
// shell only when it differs from what is shown, so an idle tray redraws and logs nothing.
class statusDisplay {
 public:
  statusDisplay(trayShell& shell, statusEntries entries, trayStateTracker& tracker)
      : shell_(shell), entries_(entries), tracker_(tracker) {}
  void show(const statusTexts& lines);
  // The menu was opened (on the shell's thread): marked now, shown by the next refresh.
  void menuOpened() { tracker_.menuOpened(); }

 private:
  trayShell& shell_;
  const statusEntries entries_;
  trayStateTracker& tracker_;
  std::string status_;  // titles last set; only the refresher's task touches them
  std::string device_;
};

inline constexpr std::chrono::seconds kRefreshPeriod{3};
inline constexpr std::chrono::milliseconds kRestartPause{800};

// The first tick of the grid last + k·period (k ≥ 1) that is not before `now`: ticks missed during a
// slow refresh are not made up.
trayClock::time_point nextTick(trayClock::time_point last, trayClock::duration period, trayClock::time_point now);

// Every 3 seconds (first tick 3 seconds after start): compute the lines and show them. Refreshes
// never overlap. Returns when the clock is stopped.
void runStatusRefresher(trayClock& clock, const std::function<statusTexts()>& compute,
                        const std::function<void(const statusTexts&)>& show);

// One action at a time, each run on this task; returns after Quit (or when the clicks are closed).
void runEventLoop(clickBox& clicks, const menuActions& actions, trayClock& clock);

}  // namespace kelvo
