// Starting the tray again, after an installation, in every session where a user is signed in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace kelvo {

enum class sessionState { active, disconnected, other };

// A session of the machine as the system lists it.
struct userSession {
  std::uint32_t ID = 0;
  sessionState State = sessionState::other;
};

// One start of the tray as a session's user: the program, its whole command line, and the desktop.
struct trayLaunch {
  std::uint32_t SessionID = 0;
  std::string Program;
  std::string CommandLine;
  std::string Desktop;
};

// The system's side, in one place so that a table can stand in for it. Windows: WTSEnumerateSessions;
// then WTSQueryUserToken (LocalSystem with SE_TCB_NAME only), CreateEnvironmentBlock of that user and
// CreateProcessAsUserW with it.
class sessionPlatform {
 public:
  virtual ~sessionPlatform() = default;
  virtual Result<std::vector<userSession>> sessions() = 0;
  // Starts the launch with the session user's token and environment; the error says which step failed.
  virtual Status launchAsSessionUser(const trayLaunch& launch) = 0;
};

struct sessionStartReport {
  std::vector<std::uint32_t> Started;
  std::vector<std::string> Failures;  // "session 3: ..." for each session where the start failed
};

// Starts `program` (this program's own installed file, never a path from the environment or a user's
// files) with no arguments on "winsta0\default" in each session with a signed-in user (active, or
// disconnected and still holding its desktop); session 0, where services run, and sessions without a
// user are left out. A failing session does not stop the others.
Result<sessionStartReport> startTrayInSessions(sessionPlatform& platform, const std::string& program);

// The system's own sessions and launches.
std::unique_ptr<sessionPlatform> systemSessions();

}  // namespace kelvo
