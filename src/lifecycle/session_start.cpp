// Which sessions the tray is started in again after an installation, and with what.
#include "lifecycle/session_start.h"

#include "foundation/command_runner.h"
#include "foundation/format.h"

namespace kelvo {

namespace {

constexpr const char* kUserDesktop = "winsta0\\default";

bool hasSignedInUser(const userSession& s) {
  // Session 0 belongs to services: no user's desktop there.
  return s.ID != 0 && (s.State == sessionState::active || s.State == sessionState::disconnected);
}

}  // namespace

Result<sessionStartReport> startTrayInSessions(sessionPlatform& platform, const std::string& program) {
  auto sessions = platform.sessions();
  if (!sessions) return fail(errorf("list sessions: %w", sessions.error()));
  sessionStartReport report;
  for (const userSession& s : *sessions) {
    if (!hasSignedInUser(s)) continue;
    const trayLaunch launch{
        .SessionID = s.ID, .Program = program, .CommandLine = windowsCommandLine(program, {}), .Desktop = kUserDesktop};
    if (Status started = platform.launchAsSessionUser(launch); started) {
      report.Started.push_back(s.ID);
    } else {
      report.Failures.push_back(formatText("session %d: %s", s.ID, started.error().text()));
    }
  }
  return report;
}

}  // namespace kelvo
