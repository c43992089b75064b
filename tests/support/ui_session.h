// Entering the local web UI as the browser the tray opened does: the address's single-use secret is
// traded for the session cookie, which every later request carries.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

#include "tray_app.h"
#include "webui/local_server.h"

namespace kelvo::testing {

// The "name=value" of the cookie the server sets for `address` (as openPage gives it to the
// browser); empty when the server sets none.
inline std::string tradeSessionAddress(const std::string& address) {
  // "http://127.0.0.1:PORT/path?session=…"
  const size_t hostStart = address.find("//") + 2;
  const size_t pathStart = address.find('/', hostStart);
  const std::string hostPort = address.substr(hostStart, pathStart - hostStart);
  httplib::Client cli(hostPort.substr(0, hostPort.find(':')), std::stoi(hostPort.substr(hostPort.find(':') + 1)));
  auto res = cli.Get(address.substr(pathStart));
  if (!res || res->status != 303) return {};
  std::string cookie = res->get_header_value("Set-Cookie");
  return cookie.substr(0, cookie.find(';'));
}

// A session on app's running server, as a "name=value" cookie.
inline std::string enterSession(trayApp& app, std::string_view pagePath = "/enroll") {
  return tradeSessionAddress(sessionAddress(app, pagePath));
}

}  // namespace kelvo::testing
