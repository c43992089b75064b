// Opening an address in the user's default browser, POSIX body: xdg-open when the desktop has it.
#include <unistd.h>

#include <string_view>

#include "foundation/command_runner.h"
#include "foundation/host.h"
#include "webui/browser_launch.h"

namespace kelvo {

namespace {

bool onPath(const std::string& program) {
  const std::string value = getEnv("PATH");
  std::string_view path = value;
  while (true) {
    size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    // An empty entry would mean the current folder, which is never searched.
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    path.remove_prefix(colon + 1);
  }
}

}  // namespace

Status launchBrowser(const std::string& url, bool elevated) {
  // No unprivileged desktop shell to hand the address to: a browser started by root runs as root.
  if (elevated) return fail(kOpenByHandText);
  if (onPath("xdg-open")) return startCommand("xdg-open", {url}, window::hidden);
  return startCommand("rundll32.exe", {"url.dll,FileProtocolHandler", url}, window::hidden);
}

Status launchBrowser(const std::string& url) { return launchBrowser(url, false); }

}  // namespace kelvo
