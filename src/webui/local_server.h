// The loopback web server: listens once, exact-path routes, sessions and safety checks, browser launch.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "webui/web_exchange.h"

namespace kelvo {

// A route's handler: it reads the request and writes the answer, and never sees the HTTP library.
using requestHandler = std::function<void(const webRequest&, webReply&)>;

struct route {
  std::string path;
  requestHandler handler;
  // A POST to this route must carry Content-Type application/json (state-changing JSON endpoints).
  bool jsonPostOnly = false;
  // A POST to this route must carry the form token (kFormTokenField) of this server.
  bool formTokenPost = false;
  // Methods the handler serves; others get 405 with an empty body. Empty: every method.
  std::vector<std::string> methods = {};
  // Served without the session cookie (the logo, which holds nothing of the user's).
  bool withoutSession = false;
  // A page the browser navigates to: a GET or HEAD of it needs the session cookie alone. Every other
  // request of a session needs the session's token in the kSessionHeader header as well.
  bool page = false;
};
using routeTable = std::vector<route>;

// Name of the hidden form field that carries the server's form token (webRequest::formToken).
inline constexpr const char* kFormTokenField = "form_token";

// Name of the address's query parameter that carries a session secret.
inline constexpr const char* kSessionSecretParam = "session";

// The header in which the pages' scripts send their session's token. A browser sends it only from a
// script of the page itself (a custom header makes any other origin's request ask first, which this
// server never grants), while the session cookie goes to every port of 127.0.0.1.
inline constexpr const char* kSessionHeader = "X-Kelvo-Session";

// Text of the 403 answer to a request without a session.
inline constexpr const char* kOpenFromTrayText =
    "This page only opens from the Kelvo Backup tray: choose \"Enroll / Sign in\u2026\" or "
    "\"Create recovery media\u2026\" in its menu.";

// The loopback web server of the tray: listens on first use, answers the routes it was given, and
// lets in only the browser it opened. Every route but those marked withoutSession answers 403 to a
// request without the session cookie, and every request but a page's GET or HEAD without the
// session's token in kSessionHeader. Each HTML answer to a session carries, before its </head>, a
// script that defines kelvoFetch(url, init): fetch with that header; the page's POST forms are sent
// through it, and their answer replaces the page. Connections whose other end is another account's
// are closed unread; two Host, Origin or Content-Type headers are answered 400.
class localServer {
 public:
  // What the server reports to the user: why it could not start, and each opening after that.
  using errorReport = std::function<void(std::string text)>;

  // Listens on 127.0.0.1 on the first open(); failures to start go to onError.
  localServer(errorReport onError, routeTable routes);
  ~localServer();  // stop()
  localServer(const localServer&) = delete;
  localServer& operator=(const localServer&) = delete;

  // Opens http://<address()><pagePath> in the browser, starting to listen on the first call. The
  // browser is given the address with a fresh single-use secret (worth nothing after 60 s, or once
  // another opening of the same page has made a new one), which the server trades for a session
  // cookie (HttpOnly, SameSite=Strict) and a redirect to the plain address. Sessions end after 30
  // minutes without a request (uiSessions). The log line
  // names the plain address. logPrefix is the opener's name ("openEnrollUI", "openRecoveryUI").
  // Listening is tried once: after a failure, or after stop(), every call reports the failure to
  // onError.
  void open(std::string_view pagePath, std::string_view logPrefix);

  // A random token made with the server, for the hidden field of the pages' forms; handlers find it in
  // webRequest::formToken. Empty when the random source failed, and then no form POST is accepted.
  const std::string& formToken() const { return formToken_; }

  // "127.0.0.1:PORT" while listening; empty before the first open(), after a failure and after stop().
  std::string address() const;

  // The address of pagePath carrying a fresh single-use secret, as open() gives it to the browser;
  // empty while not listening.
  std::string sessionAddress(std::string_view pagePath);

  // One connection's bytes through the same limits, checks and routes as a connection gets, in
  // process (as the fuzzer feeds them): the answer's bytes, empty when the bytes end before a
  // request is complete or while not listening. The connection counts as this user's.
  std::string answerRequestBytes(std::string_view bytes);

  // Stops accepting, closes the listener and the open connections, and returns once every thread of
  // the server has ended. The server does not listen again.
  void stop();

  // Tests only: the token of the live session whose cookie value is `cookie` (as a page of it is
  // given); empty when there is none.
  std::string sessionTokenForTesting(std::string_view cookie);

  // Tests only: the address the next start listens on instead of 127.0.0.1 (one this machine does
  // not have makes listening fail).
  void setListenHostForTesting(std::string host);

 private:
  struct listening;
  void startListening();

  const errorReport onError_;
  const routeTable routes_;
  const std::string formToken_;
  std::string listenHost_ = "127.0.0.1";
  mutable std::mutex mu_;
  bool tried_ = false;  // listening has been tried (or the server was stopped first)
  std::shared_ptr<listening> listening_;
};

// The lexical clean-up of a URL path: "//", "." and ".." segments resolved, rooted, a trailing slash
// kept when the original had one. A request whose path differs from its clean form is redirected to it.
std::string cleanPath(std::string_view path);

}  // namespace kelvo
