// The tray's state at a glance: facts the refresher gathers -> state, icon badge, tooltip, and the notices of a change.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tray/tray_shell.h"

namespace kelvo {

enum class serviceState { running, stopped, notInstalled, unknown };
// From serviceStatus()'s phrase ("service: running", ...); anything else is unknown.
serviceState serviceStateFromPhrase(std::string_view phrase);

// What a running recovery job is doing, in the order a job goes through it.
enum class jobStep { preparing, downloading, verifying, writing, validating };

struct runningJob {
  jobStep Step = jobStep::preparing;
  int Percent = 0;
};

// Everything the state is made from; the refresher fills it on every tick.
struct trayFacts {
  bool Enrolled = false;
  serviceState Service = serviceState::unknown;
  std::optional<runningJob> Job;  // a recovery job that has not ended
  // The last recovery job ended failed (not cancelled by the user): its id and message; empty otherwise.
  std::string FailedJobID;
  std::string FailedJobMessage;
  bool operator==(const trayFacts&) const = default;
};

enum class trayState {
  notEnrolled,
  serviceRunning,
  serviceStopped,
  serviceNotInstalled,
  serviceUnknown,
  jobRunning,
  jobFailed
};
// A short name for the log and the terminal tray ("service-stopped").
std::string_view trayStateName(trayState state);

struct trayLook {
  trayState State = trayState::serviceUnknown;
  iconBadge Badge = iconBadge::question;
  std::string Tooltip;
  bool operator==(const trayLook&) const = default;
};

// The notification area keeps 127 UTF-16 units of a tooltip (and the null).
inline constexpr std::size_t kTooltipUnits = 127;
// `text` cut to at most `units` UTF-16 units, a cut one ending in an ellipsis, never inside a
// character; invalid UTF-8 bytes count as one unit each (they become U+FFFD).
std::string fitUtf16(std::string_view text, std::size_t units);

// The look for `facts`; a failed job whose id is `acknowledgedFailure` has been seen already.
trayLook lookFor(const trayFacts& facts, std::string_view acknowledgedFailure = {});

struct trayNotice {
  std::string Title;
  std::string Text;
  notifyKind Kind = notifyKind::info;
  bool operator==(const trayNotice&) const = default;
};

// What one refresh changes: the look when it differs from the one shown, a notice for each change
// that matters.
struct trayChange {
  std::optional<trayLook> Look;
  std::vector<trayNotice> Notices;
};

// Follows the facts from refresh to refresh. Thread-safe: the refresher, the menu's event loop and
// the shell's thread (menu opened) all call it.
class trayStateTracker {
 public:
  // A service request made from the tray, told once the service controller has answered (`accepted`:
  // it took the request). A stop the user asked for is no news; a refused one changes nothing. A start,
  // taken or not, is watched until the service is seen running or not.
  void serviceRequested(std::string_view verb, bool accepted);
  // The first call gives the look at start and never a notice.
  trayChange update(const trayFacts& facts);
  // The user has seen the menu: a failed job no longer marks the icon from the next update on (the
  // shell's thread only marks it; the refresher shows it, so an older look never lands on a newer one).
  void menuOpened();

  // Refreshes a request is watched for: a start that neither runs nor stops by then is left alone.
  static constexpr int kRequestRefreshes = 10;

 private:
  std::mutex mu_;
  std::optional<trayFacts> last_;
  // The last state seen that was not unknown: a stop passes through a pending state on its way.
  std::optional<serviceState> lastSettled_;
  std::optional<trayLook> shown_;
  std::string acknowledged_;
  // Refreshes since the request (0: none pending); the refresh under way when it was made may
  // have queried the service before the request, so it is not judged by that one.
  int stopAge_ = 0;
  int startAge_ = 0;
};

}  // namespace kelvo
