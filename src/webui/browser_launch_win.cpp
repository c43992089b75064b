// Opening an address in the user's default browser, Windows body: the shell's URL handler.
#include "webui/browser_launch.h"

#include "foundation/command_runner.h"

namespace kelvo {

Status launchBrowser(const std::string& url) {
  return startCommand("rundll32.exe", {"url.dll,FileProtocolHandler", url}, window::hidden);
}

}  // namespace kelvo
