// Entering the local web UI as the browser the tray opened does: the address's single-use secret is
// traded for the session cookie, which every later request carries.
#pragma once

#include <httplib.h>

#include <string>
#include <string_view>

#include "webui/local_server.h"

namespace kelvo::testing {

// The "name=value" of the cookie the server sets for `address` (as localServer::open gives it to the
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

// The port of a listening server; 0 while it does not listen.
inline int listeningPort(const localServer& server) {
  const std::string address = server.address();
  return address.empty() ? 0 : std::stoi(address.substr(address.find(':') + 1));
}

// A session on a listening server, as a "name=value" cookie.
inline std::string enterSession(localServer& server, std::string_view pagePath = "/enroll") {
  return tradeSessionAddress(server.sessionAddress(pagePath));
}

}  // namespace kelvo::testing
