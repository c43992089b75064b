// Opening an address in the user's default browser, Windows body: the shell's URL handler.
#include "webui/browser_launch.h"

#include "foundation/command_runner.h"

namespace kelvo {

Status launchBrowser(const std::string& url) {
  // Shown: rundll32 hands its show state on to the browser it starts, and a browser that was not
  // yet running would otherwise open invisible.
  return startCommand("rundll32.exe", {"url.dll,FileProtocolHandler", url}, window::shown);
}

}  // namespace kelvo
