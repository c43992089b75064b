// The loopback web server: started once, exact-path routes, safety checks, browser launch.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tray_app.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kelvo {

using requestHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

struct route {
  std::string path;
  requestHandler handler;
  // A POST to this route must carry Content-Type application/json (state-changing JSON endpoints).
  bool jsonPostOnly = false;
};
using routeTable = std::vector<route>;

// Opens http://<httpAddr><pagePath> in the browser, starting the server through app.httpOnce first.
// logPrefix is the opener's name ("openEnrollUI", "openRecoveryUI") that begins its log lines.
void openPage(trayApp& app, const routeTable& routes, std::string_view pagePath, std::string_view logPrefix);

}  // namespace kelvo
