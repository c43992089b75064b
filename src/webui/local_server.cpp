// The loopback web server: started once, exact-path routes, safety checks, browser launch.
#include "webui/local_server.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/crypto.h"
#include "foundation/format.h"
#include "foundation/tray_log.h"
#include "webui/browser_launch.h"
#include "webui/response_writers.h"

namespace kelvo {

namespace {

// Requests larger than this are refused by the server (413) before any handler sees them.
constexpr size_t kMaxRequestBody = 1 << 20;

std::mutex listenHostMu;
std::string listenHost = "127.0.0.1";

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One task per connection, for the life of the process: a slow handler (an enrollment waiting on
// the account API) never holds up another page.
class taskPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
  void shutdown() override {}
};

// The servers live until the process ends; kept reachable here rather than leaked.
void keepForever(std::unique_ptr<httplib::Server> server) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<httplib::Server>>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(server));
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
  static constexpr std::string_view kept = "-._~/$&+,:;=@!'()*";
  std::string out;
  for (char c : path) {
    if (std::isalnum(static_cast<unsigned char>(c)) || kept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      static constexpr char hex[] = "0123456789ABCDEF";
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xF];
    }
  }
  return out;
}

bool equalInConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void refuse(httplib::Response& res, int status, std::string_view reason) {
  res.status = status;
  res.set_content(std::string(reason) + "\n", "text/plain; charset=utf-8");
}

struct serverState {
  routeTable routes;
  std::string port;

  // The Host header must name this server: anything else is a page that reached 127.0.0.1 through
  // a name of its own (DNS rebinding).
  bool ownHost(std::string_view host) const {
    std::string h = lowerASCII(host);
    return h == "127.0.0.1:" + port || h == "localhost:" + port;
  }
  bool ownOrigin(std::string_view origin) const {
    std::string o = lowerASCII(origin);
    return o == "http://127.0.0.1:" + port || o == "http://localhost:" + port;
  }

  void dispatch(const httplib::Request& req, httplib::Response& res) const {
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
    if (!r.methods.empty() && std::find(r.methods.begin(), r.methods.end(), req.method) == r.methods.end()) {
      res.status = 405;
      return;
    }
    if (req.method == "POST") {
      if (r.jsonPostOnly && requestMediaType(req) != "application/json")
        return refuse(res, 403, "forbidden: content type must be application/json");
      if (r.formTokenPost) {
        auto form = readForm(req);
        auto token = form.find(kFormTokenField);
        if (formToken().empty() || token == form.end() || !equalInConstantTime(token->second, formToken()))
          return refuse(res, 403, "forbidden: missing or invalid form token");
      }
    }
    r.handler(req, res);
  }
};

void startHTTP(trayApp& app, const routeTable& routes) {
  std::string host;
  {
    std::lock_guard lock(listenHostMu);
    host = listenHost;
  }
  auto server = std::make_unique<httplib::Server>();
  // An answer goes out as head and body in two writes: with Nagle's algorithm the body then waits
  // for the client's delayed acknowledgement (up to 40 ms) on every request of a kept-alive
  // connection. Set before listening: accepted connections take it from the listener.
  server->set_tcp_nodelay(true);
  int port = server->bind_to_any_port(host);
  if (port <= 0) {
    app.setErr(formatText("listen tcp %s:0: cannot listen on this address", host));
    return;
  }

  auto state = std::make_shared<serverState>();
  state->routes = routes;
  state->port = std::to_string(port);
  auto handler = [state](const httplib::Request& req, httplib::Response& res) { state->dispatch(req, res); };
  server->set_payload_max_length(kMaxRequestBody);
  server->new_task_queue = [] { return new taskPerConnection; };
  // The accept loop wakes this often while idle (the library's Windows default is every 10 ms); a
  // connection is still taken at once.
  server->set_idle_interval(std::chrono::seconds(1));
  // Every method reaches the one dispatcher; the body-carrying ones after their body is read.
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Patch(".*", handler);
  server->Delete(".*", handler);
  server->Options(".*", handler);
  server->set_pre_routing_handler([state](const httplib::Request& req, httplib::Response& res) {
    // The body limit holds only for a declared length: a chunked body would be read whole into memory
    // before any check, so it is refused unread. (Browsers declare the length of every body they send.)
    if (req.has_header("Transfer-Encoding")) {
      refuse(res, 411, "length required");
      return httplib::Server::HandlerResponse::Handled;
    }
    static constexpr std::array routed = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
    static constexpr std::array bodied = {"POST", "PUT", "PATCH", "DELETE"};
    const bool isRouted = std::find(routed.begin(), routed.end(), req.method) != routed.end();
    // A request that declares no length has no body; httplib would read one until the connection
    // closes, however long, so such a request is dispatched here, before any body is read.
    const bool undeclaredBody =
        std::find(bodied.begin(), bodied.end(), req.method) != bodied.end() && !req.has_header("Content-Length");
    if (isRouted && !undeclaredBody) return httplib::Server::HandlerResponse::Unhandled;
    state->dispatch(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });

  app.httpAddr = "127.0.0.1:" + state->port;
  httplib::Server* serving = server.get();
  keepForever(std::move(server));
  std::thread([serving] { serving->listen_after_bind(); }).detach();
}

}  // namespace

const std::string& formToken() {
  static const std::string token = [] {
    std::array<std::uint8_t, 32> bytes{};
    if (!randomBytes(bytes)) return std::string();
    return hexLower(bytes);
  }();
  return token;
}

void openPage(trayApp& app, const routeTable& routes, std::string_view pagePath, std::string_view logPrefix) {
  const std::string prefix(logPrefix);
  logDebug("%s: starting local HTTP server", prefix);
  std::call_once(app.httpOnce, [&] { startHTTP(app, routes); });
  if (app.httpAddr.empty()) {
    logDebug("%s: failed to start local UI server", prefix);
    app.setErr("failed to start local UI");
    return;
  }
  const std::string address = "http://" + app.httpAddr + std::string(pagePath);
  logDebug("%s: opening browser to %s", prefix, address);
  if (auto launched = launchBrowser(address); !launched) {
    logDebug("%s: failed to open browser: %v", prefix, launched.error());
  } else {
    logDebug("%s: browser launched successfully", prefix);
  }
}

void setListenHostForTesting(std::string host) {
  std::lock_guard lock(listenHostMu);
  listenHost = std::move(host);
}

}  // namespace kelvo
