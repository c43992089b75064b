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
  // A POST to this route must carry the form token (kFormTokenField) of this process.
  bool formTokenPost = false;
  // Methods the handler serves; others get 405 with an empty body. Empty: every method.
  std::vector<std::string> methods = {};
};
using routeTable = std::vector<route>;

// Name of the hidden form field that carries formToken().
inline constexpr const char* kFormTokenField = "form_token";

// A random token made once per process, for the hidden field of the pages' forms. Empty when the
// random source failed, and then no form POST is accepted.
const std::string& formToken();

// Opens http://<httpAddr><pagePath> in the browser, starting the server through app.httpOnce first.
// logPrefix is the opener's name ("openEnrollUI", "openRecoveryUI") that begins its log lines.
void openPage(trayApp& app, const routeTable& routes, std::string_view pagePath, std::string_view logPrefix);

// The lexical clean-up of a URL path: "//", "." and ".." segments resolved, rooted, a trailing slash
// kept when the original had one. A request whose path differs from its clean form is redirected to it.
std::string cleanPath(std::string_view path);

// Tests only: the address the next server start listens on instead of 127.0.0.1 (one this machine
// does not have makes listening fail).
void setListenHostForTesting(std::string host);

}  // namespace kelvo
