// The machine's sessions on POSIX: none that an installer starts the tray in (the terminal tray is started by hand).
#include "lifecycle/session_start.h"

namespace kelvo {

namespace {

class noSessions final : public sessionPlatform {
 public:
  Result<std::vector<userSession>> sessions() override { return std::vector<userSession>{}; }
  Status launchAsSessionUser(const trayLaunch&) override { return fail("no user sessions to start in here"); }
};

}  // namespace

std::unique_ptr<sessionPlatform> systemSessions() { return std::make_unique<noSessions>(); }

}  // namespace kelvo
