// The tray's menu: entries, status lines, refresher, event loop.
#include "tray/tray_menu.h"

#include "foundation/agent_config.h"
#include "foundation/format.h"
#include "foundation/service_control.h"
#include "foundation/text.h"
#include "foundation/tray_log.h"

namespace kelvo {

// Rows appear in the menu in this order. The status and device titles are placeholders until
// statusDisplay::show replaces them. A new row needs the array's count raised, and a clickable one
// also needs a case in runEventLoop, or its click is dropped.
const std::array<menuItem, 11> kMenuItems{{
    {entryStatus, "Status: loading\u2026", "Current status", true, false},
    {entryEnroll, "Enroll / Sign in\u2026", "Enroll this device", false, true},
    {entryOpenDataFolder, "Open data folder", "Open ProgramData\\KelvoBackup", false, false},
    {entryStartService, "Start service", "Start the Kelvo Backup Agent service", false, false},
    {entryStopService, "Stop service", "Stop the Kelvo Backup Agent service", false, false},
    {entryRestartService, "Restart service", "Restart the Kelvo Backup Agent service", false, false},
    {entryRecovery, "Create recovery media\u2026", "Create a bootable recovery USB", false, false},
    {entryDeviceID, "Device ID: loading\u2026", "Device identity", true, true},
    {entryCopyDeviceID, "Copy Device ID", "Copy device_id to clipboard", false, false},
    {entrySupportInfo, "Save support information\u2026", "Save a zip of the log and settings for support", false,
     false},
    {entryQuit, "Quit", "Quit tray", false, false},
}};

// The outcome goes both to the app's message and to the caller, so a caller may ignore the
// returned status, as runEventLoop does with its service action.
Status runServiceRequest(trayApp& app, std::string_view verb) {
  Status done = controlService(verb);
  if (done) {
    app.setInfo(serviceDoneText(verb));
  } else {
    app.setErr(done.error().text());
  }
  return done;
}

statusTexts statusLines(const trayApp& app) {
  std::optional<agentConfig> record;
  {
    // The lock lasts only for this block, so it is not held while the service is queried below.
    configLock lock;
    record = prepareConfig(lock, app.configPath, kReadAddingMissingIDs);
  }
  const bool enrolled = record && isEnrolled(*record);
  const std::string service = serviceStatus();

  statusTexts out;
  out.facts.Enrolled = enrolled;
  out.facts.Service = serviceStateFromPhrase(service);
  // Reading the record here relies on `enrolled` being true only when there is one. Without a
  // record the lines say "Not enrolled" and show a dash for the device.
  out.status = enrolled ? formatText("Status: %s | Enrolled (agent_id=%s)", service, record->AgentID)
                        : formatText("Status: %s | Not enrolled", service);
  std::string id = record ? trimSpace(record->DeviceID) : std::string();
  out.device = formatText("Device ID: %s", id.empty() ? std::string("\u2014") : id);
  return out;
}

statusEntries buildMenu(trayShell& shell, clickBox& clicks) {
  statusEntries out;
  shell.setTooltip(kTrayTooltip);
  for (const menuItem& item : kMenuItems) {
    if (item.separatorBefore) shell.addSeparator();
    trayEntry& entry = shell.addEntry(item.title, item.tooltip);
    if (item.disabled) {
      entry.disable();
    } else {
      // The click only hands the entry's number to the box; the work happens in runEventLoop. The
      // box is captured by reference and must outlive the entries, while the number is copied.
      entry.onClick([&clicks, number = item.number] { return clicks.offer(number); });
    }
    if (item.number == entryStatus) out.status = &entry;
    if (item.number == entryDeviceID) out.device = &entry;
  }
  return out;
}

// Titles are set only when their text differs from the last one shown. The tracker gets the facts
// on every call, even with unchanged titles, and decides whether the icon changes and which
// notices go out. Both entry pointers must be set, so kMenuItems has to keep its status and device
// rows.
void statusDisplay::show(const statusTexts& lines) {
  if (lines.status != status_) {
    status_ = lines.status;
    entries_.status->setTitle(status_);
  }
  if (lines.device != device_) {
    device_ = lines.device;
    entries_.device->setTitle(device_);
  }
  trayChange change = tracker_.update(lines.facts);
  if (change.Look) {
    const std::string name(trayStateName(change.Look->State));
    logDebug("tray: state %s", name);
    shell_.showState(name, change.Look->Badge, change.Look->Tooltip);
  }
  for (const trayNotice& notice : change.Notices) {
    logDebug("tray: notice %q", notice.Title);
    shell_.notify(notice.Title, notice.Text, notice.Kind);
  }
}

trayClock::time_point nextTick(trayClock::time_point last, trayClock::duration period, trayClock::time_point now) {
  trayClock::time_point next = last + period;
  // Skips missed ticks but stays on the original grid, rounding up. With last 0, period 30 s and
  // now 100 s, next starts at 30 and moves on by 3 periods to 120. At exactly 90 the result is 90,
  // due at once. The period must be above zero.
  if (next < now) next += ((now - next + period - trayClock::duration(1)) / period) * period;
  return next;
}

void runStatusRefresher(trayClock& clock, const std::function<statusTexts()>& compute,
                        const std::function<void(const statusTexts&)>& show) {
  // The first refresh comes one period after the start. A slow compute costs the ticks it overran
  // instead of causing a burst of refreshes afterwards.
  trayClock::time_point tick = clock.now() + kRefreshPeriod;
  while (clock.sleepUntil(tick)) {
    show(compute());
    tick = nextTick(tick, kRefreshPeriod, clock.now());
  }
}

void runEventLoop(clickBox& clicks, const menuActions& actions, trayClock& clock) {
  // Entries are handled one at a time on the calling thread, until the box yields no number or
  // Quit is chosen.
  while (std::optional<int> entry = clicks.wait()) {
    switch (*entry) {
      case entryEnroll: actions.openEnrollUI(); break;
      case entryOpenDataFolder: actions.openDataFolder(); break;
      case entryStartService: (void)actions.service("start"); break;
      case entryStopService: (void)actions.service("stop"); break;
      case entryRestartService:
        // "start" follows whatever "stop" returned; the slot ends with the outcome of "start".
        (void)actions.service("stop");
        // When the pause reports false the loop ends here, so "start" is not sent and no further
        // click is handled.
        if (!clock.pause(kRestartPause)) return;
        (void)actions.service("start");
        break;
      case entryRecovery: actions.openRecoveryUI(); break;
      case entryCopyDeviceID: actions.copyDeviceID(); break;
      case entrySupportInfo: actions.saveSupportInfo(); break;
      case entryQuit: actions.quit(); return;
      // Numbers without a case, such as the status and device rows, do nothing.
      default: break;
    }
  }
}

}  // namespace kelvo
