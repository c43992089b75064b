// The tray's state: the table from facts to look, and the tracker that turns changes into notices.
#include "tray/tray_state.h"

#include "foundation/format.h"
#include "foundation/text.h"

namespace kelvo {

namespace {

constexpr std::string_view kTooltipPrefix = "Kelvo Backup \u2014 ";

std::string stepText(const runningJob& job) {
  switch (job.Step) {
    case jobStep::preparing: return "preparing recovery media";
    case jobStep::downloading: return formatText("downloading the recovery image %d %%", job.Percent);
    case jobStep::verifying: return formatText("checking the recovery image %d %%", job.Percent);
    case jobStep::writing: return formatText("writing recovery media %d %%", job.Percent);
    case jobStep::validating: return formatText("checking recovery media %d %%", job.Percent);
  }
  return "working on recovery media";
}

bool settled(serviceState s) { return s != serviceState::unknown; }

}  // namespace

serviceState serviceStateFromPhrase(std::string_view phrase) {
  if (phrase == "service: running") return serviceState::running;
  if (phrase == "service: stopped") return serviceState::stopped;
  if (phrase == "service: not installed") return serviceState::notInstalled;
  return serviceState::unknown;
}

std::string_view trayStateName(trayState state) {
  switch (state) {
    case trayState::notEnrolled: return "not-enrolled";
    case trayState::serviceRunning: return "service-running";
    case trayState::serviceStopped: return "service-stopped";
    case trayState::serviceNotInstalled: return "service-not-installed";
    case trayState::serviceUnknown: return "service-unknown";
    case trayState::jobRunning: return "job-running";
    case trayState::jobFailed: return "job-failed";
  }
  return "service-unknown";
}

std::string fitUtf16(std::string_view text, std::size_t units) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < text.size();) {
    const codePoint c = decodeUtf8At(text, i);
    total += c.value > 0xFFFF ? 2 : 1;
    i += c.length;
  }
  if (total <= units) return std::string(text);
  if (units == 0) return {};
  // Room for the ellipsis (one unit) at the end.
  std::size_t used = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    const codePoint c = decodeUtf8At(text, end);
    const std::size_t need = c.value > 0xFFFF ? 2 : 1;
    if (used + need > units - 1) break;
    used += need;
    end += c.length;
  }
  std::string out(text.substr(0, end));
  // Trailing white space before the ellipsis reads as a gap.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out + "\u2026";
}

trayLook lookFor(const trayFacts& facts, std::string_view acknowledgedFailure) {
  auto look = [](trayState state, iconBadge badge, std::string_view words) {
    return trayLook{state, badge, fitUtf16(std::string(kTooltipPrefix) + std::string(words), kTooltipUnits)};
  };
  // A job under way is what the user waits for; a failure stays until the menu has been seen.
  if (facts.Job) return look(trayState::jobRunning, iconBadge::arrow, stepText(*facts.Job));
  if (!facts.FailedJobID.empty() && facts.FailedJobID != acknowledgedFailure) {
    const std::string message = trimSpace(facts.FailedJobMessage);
    return look(trayState::jobFailed, iconBadge::cross,
                message.empty() ? std::string("recovery media failed") : "recovery media failed: " + message);
  }
  if (!facts.Enrolled) return look(trayState::notEnrolled, iconBadge::pause, "not enrolled");
  switch (facts.Service) {
    case serviceState::running: return look(trayState::serviceRunning, iconBadge::none, "service running");
    case serviceState::stopped: return look(trayState::serviceStopped, iconBadge::pause, "service stopped");
    case serviceState::notInstalled:
      return look(trayState::serviceNotInstalled, iconBadge::pause, "service not installed");
    case serviceState::unknown: break;
  }
  return look(trayState::serviceUnknown, iconBadge::question, "service state unknown");
}

void trayStateTracker::serviceRequested(std::string_view verb, bool accepted) {
  std::lock_guard lock(mu_);
  // A stop taken ends the watch of an earlier start: the service is meant to be stopped now.
  if (verb == "stop" && accepted) {
    stopAge_ = 1;
    startAge_ = 0;
  }
  if (verb == "start") startAge_ = 1;
}

trayChange trayStateTracker::update(const trayFacts& facts) {
  std::lock_guard lock(mu_);
  trayChange change;
  const serviceState now = facts.Service;
  if (last_) {
    if (!last_->Enrolled && facts.Enrolled)
      change.Notices.push_back(
          {"Computer enrolled", "This computer is enrolled: its backups can start.", notifyKind::info});
    const bool stopAsked = stopAge_ > 0;
    if (lastSettled_ == serviceState::running && settled(now) && now != serviceState::running && !stopAsked)
      change.Notices.push_back({"Backup service stopped",
                                "The Kelvo backup service is no longer running: backups wait until it runs again.",
                                notifyKind::warning});
    if (stopAsked && settled(now) && now != serviceState::running) stopAge_ = 0;
    // Seen running: the start worked. The refresh under way at the request counts too, unless a stop
    // went just before (a restart), when it may show the service as it was before that stop.
    if (startAge_ > 0 && now == serviceState::running && (startAge_ >= 2 || stopAge_ == 0)) {
      startAge_ = 0;
    } else if (startAge_ >= 2) {
      if (settled(now)) {
        change.Notices.push_back({"Backup service did not start",
                                  "The Kelvo backup service was asked to start but is not running.",
                                  notifyKind::error});
        startAge_ = 0;
      }
    }
  }
  for (int* age : {&stopAge_, &startAge_}) {
    if (*age == 0) continue;
    ++*age;
    if (*age > kRequestRefreshes + 1) *age = 0;
  }
  last_ = facts;
  if (settled(now)) lastSettled_ = now;

  trayLook look = lookFor(facts, acknowledged_);
  if (look != shown_) {
    shown_ = look;
    change.Look = std::move(look);
  }
  return change;
}

void trayStateTracker::menuOpened() {
  std::lock_guard lock(mu_);
  if (last_) acknowledged_ = last_->FailedJobID;
}

}  // namespace kelvo
