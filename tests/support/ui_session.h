// Entering the local web UI as the browser the tray opened does: the address's single-use secret is
// traded for the session cookie, which every later request carries, and the page's scripts send the
// session's token in a header.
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

// A session as the opened browser and its page hold it.
struct uiSession {
  std::string cookie;  // "name=value"
  std::string token;   // what the page's scripts send in kSessionHeader

  bool empty() const { return cookie.empty() || token.empty(); }
  // The headers of a request a page's script makes.
  httplib::Headers headers() const { return {{"Cookie", cookie}, {kSessionHeader, token}}; }
};

// The token a page of the server carries for its session (kelvoSession in its script); empty when none.
inline std::string pageToken(std::string_view html) {
  static constexpr std::string_view kStart = "var kelvoSession = '";
  const size_t at = html.find(kStart);
  if (at == std::string_view::npos) return {};
  const size_t end = html.find('\'', at + kStart.size());
  return end == std::string_view::npos ? std::string()
                                       : std::string(html.substr(at + kStart.size(), end - at - kStart.size()));
}

// A session on a listening server, with the token its pages are given.
inline uiSession openSession(localServer& server, std::string_view pagePath = "/enroll") {
  uiSession session;
  session.cookie = enterSession(server, pagePath);
  if (!session.cookie.empty())
    session.token = server.sessionTokenForTesting(session.cookie.substr(session.cookie.find('=') + 1));
  return session;
}

}  // namespace kelvo::testing
