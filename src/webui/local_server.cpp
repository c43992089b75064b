// The loopback web server: listens once, exact-path routes, sessions and safety checks, browser launch.
#include "webui/local_server.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/crypto.h"
#include "foundation/format.h"
#include "foundation/text.h"
#include "foundation/tray_log.h"
#include "webui/browser_launch.h"
#include "webui/loopback_socket.h"
#include "webui/request_gate.h"
#include "webui/response_writers.h"
#include "webui/ui_sessions.h"

namespace kelvo {

namespace {

// On every answer: no page of ours may be framed by another (a transparent frame would turn a click
// on a foreign page into one on ours), nothing is sniffed into another type, no address of ours
// leaks to another site, and the pages run only their own inline script and style. (The referrer
// policy is same-origin rather than no-referrer: under no-referrer browsers send "Origin: null" with
// our own form's POST, which the origin check must refuse.)
const httplib::Headers& securityHeaders() {
  static const httplib::Headers headers = {
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src 'self'; "
       "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "same-origin"},
  };
  return headers;
}

std::string securityHeaderLines() {
  std::string out;
  for (const auto& [name, value] : securityHeaders()) out += name + ": " + value + "\r\n";
  return out;
}

// The script that an HTML answer to a session carries: the session's token, kelvoFetch, and the
// page's POST forms sent through it (a form's own submission cannot carry a header).
std::string sessionScript(std::string_view token) {
  return std::string("<script>\n"
                     "var kelvoSession = '") +
         std::string(token) + "';\n" +
         "function kelvoFetch(url, init) {\n"
         "  init = Object.assign({}, init || {});\n"
         "  var headers = new Headers(init.headers || {});\n"
         "  headers.set('" +
         kSessionHeader +
         "', kelvoSession);\n"
         "  init.headers = headers;\n"
         "  init.credentials = 'same-origin';\n"
         "  return fetch(url, init);\n"
         "}\n"
         "document.addEventListener('submit', function (event) {\n"
         "  var form = event.target;\n"
         "  if (String(form.method).toLowerCase() !== 'post') return;\n"
         "  event.preventDefault();\n"
         "  kelvoFetch(form.action, { method: 'POST', body: new URLSearchParams(new FormData(form)) })\n"
         "    .then(function (res) { return res.text(); })\n"
         "    .then(function (html) { document.open(); document.write(html); document.close(); })\n"
         "    .catch(function () { alert('The Kelvo Backup tray did not answer.'); });\n"
         "});\n"
         "</script>\n";
}

// Writes the session's token into an HTML answer (before </head>, or first when it has none), and
// keeps the answer out of every cache.
void giveTheTokenToThePage(webReply& reply, std::string_view token) {
  if (!reply.header("Content-Type").starts_with("text/html")) return;
  const size_t head = reply.body.find("</head>");
  reply.body.insert(head == std::string::npos ? 0 : head, sessionScript(token));
  reply.setHeader("Cache-Control", "no-store");
}

// The one place where the HTTP library's request becomes the handlers' own.
webRequest toWebRequest(const httplib::Request& req, const std::string& formToken) {
  webRequest out;
  out.method = req.method;
  out.path = req.path;
  out.headers.assign(req.headers.begin(), req.headers.end());
  out.params = req.params;
  out.body = req.body;
  out.formToken = formToken;
  return out;
}

// And where a handler's answer goes back: header fields the library refuses are dropped, as when a
// handler set them on the library's own answer.
void sendReply(webReply reply, httplib::Response& res) {
  if (reply.status != 0) res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  res.body = std::move(reply.body);
}

}  // namespace

std::string cleanPath(std::string_view p) {
  std::string rooted = p.starts_with('/') ? std::string(p) : "/" + std::string(p);
  std::vector<std::string_view> segments;
  std::string_view rest = rooted;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) out = "/";
  if (rooted.size() > 1 && rooted.back() == '/' && out != "/") out += '/';
  return out;
}

namespace {

// A decoded path written back for a Location header.
std::string escapePath(std::string_view path) {
  static constexpr std::string_view kKept = "-._~/$&+,:;=@!'()*";
  std::string out;
  for (char c : path) {
    if (std::isalnum(static_cast<unsigned char>(c)) || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

void refuse(httplib::Response& res, int status, std::string_view reason) {
  res.status = status;
  res.set_content(std::string(reason) + "\n", "text/plain; charset=utf-8");
}

// The values of cookie `name` in the request's Cookie headers.
std::vector<std::string> cookieValues(const httplib::Request& req, std::string_view name) {
  std::vector<std::string> values;
  size_t count = req.get_header_value_count("Cookie");
  for (size_t i = 0; i < count; ++i) {
    const std::string header = req.get_header_value("Cookie", "", i);
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) values.emplace_back(pair.substr(eq + 1));
    }
  }
  return values;
}

struct serverState {
  routeTable routes;
  std::string formToken;
  std::string port;
  std::string cookieName;
  uiSessions sessions;

  // The Host header must name this server: anything else is a page that reached 127.0.0.1 through
  // a name of its own (DNS rebinding).
  bool ownHost(std::string_view host) const {
    return equalsIgnoringAsciiCase(host, "127.0.0.1:" + port) || equalsIgnoringAsciiCase(host, "localhost:" + port);
  }
  bool ownOrigin(std::string_view origin) const {
    return equalsIgnoringAsciiCase(origin, "http://127.0.0.1:" + port) ||
           equalsIgnoringAsciiCase(origin, "http://localhost:" + port);
  }
  std::optional<uiSessions::session> sessionOf(const httplib::Request& req) {
    return sessions.find(cookieValues(req, cookieName), uiSessions::clock::now());
  }

  // Trades a secret from the address for a session cookie and sends the browser on to the plain
  // address, so the secret is neither kept in the address bar nor usable again.
  void enterSession(const httplib::Request& req, httplib::Response& res) {
    auto made = sessions.trade(req.get_param_value(kSessionSecretParam), uiSessions::clock::now());
    if (!made && !sessionOf(req)) return refuse(res, 403, kOpenFromTrayText);
    if (made) res.set_header("Set-Cookie", cookieName + "=" + made->cookie + "; Path=/; HttpOnly; SameSite=Strict");
    res.status = 303;
    res.set_header("Location", escapePath(req.path));
    res.set_header("Cache-Control", "no-store");
  }

  void dispatch(const httplib::Request& req, httplib::Response& res) {
    // Browsers never repeat these; a request that does means one thing to us and another to whatever
    // else reads it.
    for (const char* name : {"Host", "Origin", "Content-Type"})
      if (req.get_header_value_count(name) > 1)
        return refuse(res, 400, std::string("bad request: two ") + name + " headers");
    if (!ownHost(req.get_header_value("Host"))) return refuse(res, 403, "forbidden: unknown host");
    bool reads = req.method == "GET" || req.method == "HEAD";
    if (!reads && req.has_header("Origin") && !ownOrigin(req.get_header_value("Origin")))
      return refuse(res, 403, "forbidden: cross-origin request");

    if (std::string clean = cleanPath(req.path); clean != req.path) {
      std::string location = escapePath(clean);
      size_t q = req.target.find('?');
      if (q != std::string::npos && q + 1 < req.target.size()) location += req.target.substr(q);
      res.status = 301;
      res.set_header("Location", location);
      return;
    }

    auto it = std::find_if(routes.begin(), routes.end(), [&](const route& r) { return r.path == req.path; });
    if (it == routes.end()) return refuse(res, 404, "404 page not found");
    const route& r = *it;
    std::optional<uiSessions::session> session;
    if (!r.withoutSession) {
      if (reads && req.has_param(kSessionSecretParam)) return enterSession(req, res);
      session = sessionOf(req);
      if (!session) return refuse(res, 403, kOpenFromTrayText);
      // The cookie reaches every port of 127.0.0.1; the token only this server's own pages.
      if (!(r.page && reads) && (req.get_header_value_count(kSessionHeader) != 1 ||
                                 !equalInConstantTime(req.get_header_value(kSessionHeader), session->token)))
        return refuse(res, 403, "forbidden: missing or invalid session token");
    }
    if (!r.methods.empty() && std::find(r.methods.begin(), r.methods.end(), req.method) == r.methods.end()) {
      res.status = 405;
      return;
    }
    const webRequest request = toWebRequest(req, formToken);
    if (req.method == "POST") {
      if (r.jsonPostOnly && requestMediaType(request) != "application/json")
        return refuse(res, 403, "forbidden: content type must be application/json");
      if (r.formTokenPost) {
        auto form = readForm(request);
        auto token = form.find(kFormTokenField);
        if (formToken.empty() || token == form.end() || !equalInConstantTime(token->second, formToken))
          return refuse(res, 403, "forbidden: missing or invalid form token");
      }
    }
    webReply reply;
    r.handler(request, reply);
    if (session) giveTheTokenToThePage(reply, session->token);
    sendReply(std::move(reply), res);
  }
};

// cpp-httplib parses and answers one complete request held in memory: the request gate has read it
// from the connection within its limits, and writes the answer back.
class memoryStream final : public httplib::Stream {
 public:
  memoryStream(std::string_view in, const connectionPorts& ports) : in_(in), ports_(ports) {}
  bool is_readable() const override { return !in_.empty(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, in_.size());
    std::copy_n(in_.data(), n, ptr);
    in_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = ports_.remote;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = ports_.local;
  }
  socket_t socket() const override { return INVALID_SOCKET; }
  std::string take() { return std::move(out_); }

 private:
  std::string_view in_;
  connectionPorts ports_;
  std::string out_;
};

class routedServer final : public httplib::Server {
 public:
  explicit routedServer(std::shared_ptr<serverState> state) : state_(std::move(state)) {
    auto handler = [s = state_](const httplib::Request& req, httplib::Response& res) { s->dispatch(req, res); };
    Get(".*", handler);
    Post(".*", handler);
    Put(".*", handler);
    Patch(".*", handler);
    Delete(".*", handler);
    Options(".*", handler);
    set_default_headers(securityHeaders());
    set_payload_max_length(limits.body);
  }

  // The answer to one complete request; every answer closes its connection.
  std::string answer(std::string_view request, const connectionPorts& ports) {
    memoryStream stream(request, ports);
    bool closed = true;
    process_request(stream, "127.0.0.1", ports.remote, "127.0.0.1", ports.local, true, closed, nullptr);
    return stream.take();
  }

  // Frames `bytes` as the gate does and answers the first request in them.
  std::string answerBytes(std::string_view bytes) {
    requestFrame frame = frameRequest(bytes, limits);
    if (frame.is == requestFrame::state::refused)
      return refusalAnswer(frame.status, frame.reason, securityHeaderLines());
    if (frame.is == requestFrame::state::incomplete) return {};
    return answer(bytes.substr(0, frame.length), {});
  }

  const requestLimits limits{};

 private:
  std::shared_ptr<serverState> state_;
};

// 32 random bytes in hexadecimal; empty when the random source failed.
std::string newFormToken() {
  std::array<std::uint8_t, 32> bytes{};
  if (!randomBytes(bytes)) return std::string();
  return hexLower(bytes);
}

}  // namespace

// What a server that listens holds; the gate is stopped before the rest goes.
struct localServer::listening {
  std::shared_ptr<serverState> state;
  std::unique_ptr<routedServer> server;
  std::unique_ptr<requestGate> gate;
  std::string address;  // "127.0.0.1:PORT"
};

localServer::localServer(errorReport onError, routeTable routes)
    : onError_(std::move(onError)), routes_(std::move(routes)), formToken_(newFormToken()) {}

localServer::~localServer() { stop(); }

void localServer::startListening() {
  raiseDescriptorLimit();
  int port = 0;
  auto listener = listenExclusive(listenHost_, port);
  if (!listener) {
    onError_(listener.error().text());
    return;
  }

  auto started = std::make_shared<listening>();
  started->state = std::make_shared<serverState>();
  started->state->routes = routes_;
  started->state->formToken = formToken_;
  started->state->port = std::to_string(port);
  started->state->cookieName = "kelvo_session_" + started->state->port;
  started->server = std::make_unique<routedServer>(started->state);
  auto gate = requestGate::start(
      std::move(*listener), started->server->limits,
      [server = started->server.get()](std::string_view request, const connectionPorts& ports) {
        return server->answer(request, ports);
      },
      [](const std::vector<connectionPorts>& connections) { return checkPeers(connections); }, securityHeaderLines());
  if (!gate) {
    onError_(gate.error().text());
    return;
  }
  started->gate = std::move(*gate);
  started->address = "127.0.0.1:" + started->state->port;
  listening_ = std::move(started);
}

void localServer::open(std::string_view pagePath, std::string_view logPrefix) {
  const std::string prefix(logPrefix);
  logDebug("%s: starting local HTTP server", prefix);
  std::string listeningAt;
  {
    std::lock_guard lock(mu_);
    if (!tried_) {
      tried_ = true;
      startListening();
    }
    if (listening_) listeningAt = listening_->address;
  }
  if (listeningAt.empty()) {
    logDebug("%s: failed to start local UI server", prefix);
    onError_("failed to start local UI");
    return;
  }
  const std::string address = "http://" + listeningAt + std::string(pagePath);
  logDebug("%s: opening browser to %s", prefix, address);
  // The secret goes to the browser only, never into the log.
  if (auto launched = launchBrowser(sessionAddress(pagePath)); !launched) {
    logDebug("%s: failed to open browser: %v", prefix, launched.error());
  } else {
    logDebug("%s: browser launched successfully", prefix);
  }
}

std::string localServer::address() const {
  std::lock_guard lock(mu_);
  return listening_ ? listening_->address : std::string();
}

std::string localServer::sessionAddress(std::string_view pagePath) {
  std::shared_ptr<listening> running;
  {
    std::lock_guard lock(mu_);
    running = listening_;
  }
  if (!running) return {};
  std::string secret = running->state->sessions.newSecret(pagePath, uiSessions::clock::now());
  std::string address = "http://" + running->address + std::string(pagePath);
  if (!secret.empty()) address += std::string("?") + kSessionSecretParam + "=" + secret;
  return address;
}

std::string localServer::answerRequestBytes(std::string_view bytes) {
  std::shared_ptr<listening> running;
  {
    std::lock_guard lock(mu_);
    running = listening_;
  }
  if (!running) return {};
  return running->server->answerBytes(bytes);
}

void localServer::stop() {
  std::shared_ptr<listening> ending;
  {
    std::lock_guard lock(mu_);
    tried_ = true;
    ending = std::move(listening_);
  }
  // Whoever still holds the rest (an answer in process) keeps it until done; the threads end here.
  if (ending) ending->gate->stop();
}

std::string localServer::sessionTokenForTesting(std::string_view cookie) {
  std::shared_ptr<listening> running;
  {
    std::lock_guard lock(mu_);
    running = listening_;
  }
  if (!running) return {};
  auto session = running->state->sessions.find({std::string(cookie)}, uiSessions::clock::now());
  return session ? session->token : std::string();
}

void localServer::setListenHostForTesting(std::string host) {
  std::lock_guard lock(mu_);
  listenHost_ = std::move(host);
}

}  // namespace kelvo
