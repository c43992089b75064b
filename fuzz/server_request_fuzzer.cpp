// Raw bytes sent to the loopback server over a real connection: whatever arrives, each connection
// gets HTTP answers or is closed, and the server goes on serving. "@HOST@" and "@ORIGIN@" in an
// input stand for the server's own address, so inputs can pass the host and origin checks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/host.h"
#include "fuzz_check.h"
#include "recovery/recovery_api.h"
#include "tray_app.h"
#include "webui/local_server.h"
#include "webui/logo.h"
#include "webui/response_writers.h"

namespace {

kelvo::trayApp* app = nullptr;
int port = 0;

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Waits up to `ms` for something to read.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// Sends `request` and collects the answer. A server that has read a client's end of sending
// cannot answer any more (httplib then finds the peer gone), so the sending side is closed only
// once the answers have stopped coming (or none came); then the server ends the connection.
std::string exchange(const std::string& request, bool serverCloses = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early on a request it refuses
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[16384];
  auto drain = [&](int firstWaitMs, int quietMs) {
    for (int wait = firstWaitMs; readable(fd, wait); wait = quietMs) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;  // closed by the server
      answer.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  };
  bool closed = serverCloses ? drain(20000, 20000) : drain(30, 5);
  if (!closed) {
    ::shutdown(fd, SHUT_WR);
    // The server closes once it reads the end; far longer means it hangs.
    FUZZ_CHECK(drain(20000, 20000));
  }
  ::close(fd);
  return answer;
}

void start() {
  static kelvo::trayApp tray(kelvo::joinPath(kelvo::tempDirectory(), "kelvo-fuzz-agent.conf"));
  app = &tray;
  // Log lines go to a folder of the fuzzer's own; no browser is found on an empty PATH.
  char folder[] = "/tmp/kelvo-fuzz-XXXXXX";
  FUZZ_CHECK(::mkdtemp(folder) != nullptr);
  kelvo::setEnv("ProgramData", folder);
  kelvo::setEnv("PATH", folder);
  auto answer = [](std::string text) {
    return [text](const httplib::Request&, httplib::Response& res) { res.set_content(text, "text/plain"); };
  };
  kelvo::routeTable routes = {
      {.path = "/enroll", .handler = answer("enroll"), .formTokenPost = true, .methods = {"GET", "POST"}},
      {.path = "/recovery", .handler = answer("recovery"), .methods = {"GET"}},
      {.path = "/recovery/api/disks", .handler = answer("disks"), .methods = {"GET"}},
      {.path = "/recovery/api/start",
       .handler =
           [](const httplib::Request& req, httplib::Response& res) {
             auto request = kelvo::parseStartRequest(req.body);
             kelvo::writeJSON(res, {{"status", request ? "success" : "fail"}});
           },
       .jsonPostOnly = true,
       .methods = {"POST"}},
      {.path = "/recovery/api/status",
       .handler = [](const httplib::Request& req,
                     httplib::Response& res) { kelvo::handleRecoveryStatus(*app, req, res); },
       .methods = {"GET"}},
      {.path = kelvo::kLogoPath, .handler = kelvo::handleLogo},
  };
  kelvo::openPage(tray, routes, "/enroll", "fuzz");
  FUZZ_CHECK(!tray.httpAddr.empty());
  port = std::atoi(tray.httpAddr.substr(tray.httpAddr.find(':') + 1).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool started = (start(), true);
  (void)started;
  static unsigned long count = 0;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  std::string request(reinterpret_cast<const char*>(data), size);
  replaceAll(request, "@ORIGIN@", "http://" + host);
  replaceAll(request, "@HOST@", host);
  std::string answer = exchange(request);
  if (std::getenv("FUZZ_DEBUG")) std::fprintf(stderr, "answer: %.120s\n", answer.c_str());
  FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1.1 "));
  // Now and then a plain request proves the server still serves.
  if (++count % 64 == 0) {
    std::string logo =
        exchange("GET /assets/nuvaro-logo.svg HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", true);
    if (!logo.starts_with("HTTP/1.1 200 ")) std::fprintf(stderr, "the server answered: %.300s\n", logo.c_str());
    FUZZ_CHECK(logo.starts_with("HTTP/1.1 200 "));
  }
  return 0;
}
