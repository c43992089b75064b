// Raw request bytes through the loopback server's request handling, in process: the same framing
// limits, checks and routes as a connection gets. Whatever arrives is answered with HTTP or not at
// all (bytes that end before a request is complete). "@HOST@", "@ORIGIN@", "@COOKIE@" and "@TOKEN@" in
// an input stand for the server's own address, a valid session cookie and that session's token, so
// inputs can pass the checks. What no request may get: a change of state without the session's token,
// or an answer to a request that repeats Host, Origin or Content-Type.
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/host.h"
#include "fuzz_check.h"
#include "recovery/jobs.h"
#include "recovery/recovery_api.h"
#include "ui_session.h"
#include "webui/local_server.h"
#include "webui/logo.h"
#include "webui/response_writers.h"

namespace {

kelvo::recoveryJobs* jobs = nullptr;
kelvo::localServer* server = nullptr;
std::string host;
std::string cookie;
std::string token;

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Whether the request's head names Host, Origin or Content-Type on two lines.
bool repeatsAHeaderThatMustBeOne(std::string_view request) {
  const std::string_view head = request.substr(0, request.find("\r\n\r\n"));
  for (std::string_view name : {"host:", "origin:", "content-type:"}) {
    int lines = 0;
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
      const std::string_view line = head.substr(at + 2, name.size());
      lines += line.size() == name.size() && std::equal(line.begin(), line.end(), name.begin(), [](char a, char b) {
                 return std::tolower(static_cast<unsigned char>(a)) == b;
               });
    }
    if (lines > 1) return true;
  }
  return false;
}

void start() {
  static kelvo::recoveryJobs table;
  jobs = &table;
  // Log lines go to a folder of the fuzzer's own; no browser is found on an empty PATH.
  char folder[] = "/tmp/kelvo-fuzz-XXXXXX";
  FUZZ_CHECK(::mkdtemp(folder) != nullptr);
  kelvo::setEnv("ProgramData", folder);
  kelvo::setEnv("PATH", folder);
  auto answer = [](std::string text) {
    return [text](const kelvo::webRequest&, kelvo::webReply& res) { res.setContent(text, "text/plain"); };
  };
  kelvo::routeTable routes = {
      {.path = "/enroll", .handler = answer("enroll"), .formTokenPost = true, .methods = {"GET", "POST"}, .page = true},
      {.path = "/recovery", .handler = answer("recovery"), .methods = {"GET"}, .page = true},
      {.path = "/recovery/api/disks", .handler = answer("disks"), .methods = {"GET"}},
      {.path = "/recovery/api/start",
       .handler =
           [](const kelvo::webRequest& req, kelvo::webReply& res) {
             auto request = kelvo::parseStartRequest(req.body);
             kelvo::writeJSON(res, {{"status", request ? "success" : "fail"}});
           },
       .jsonPostOnly = true,
       .methods = {"POST"}},
      {.path = "/recovery/api/status",
       .handler = [](const kelvo::webRequest& req,
                     kelvo::webReply& res) { kelvo::handleRecoveryStatus(*jobs, req, res); },
       .methods = {"GET"}},
      {.path = kelvo::kLogoPath, .handler = kelvo::handleLogo, .withoutSession = true},
  };
  static kelvo::localServer listening([](const std::string&) {}, routes);
  server = &listening;
  listening.open("/enroll", "fuzz");
  host = listening.address();
  FUZZ_CHECK(!host.empty());
  const kelvo::testing::uiSession session = kelvo::testing::openSession(listening);
  FUZZ_CHECK(!session.empty());
  cookie = session.cookie;
  token = session.token;
  // The workers' threads end before OpenSSL's exit-time clean-up (registered by now, so run after
  // this), which would otherwise leave their per-thread random state unfreed.
  std::atexit([] { server->stop(); });
}

// The method as the server's parser reads it: the request line split at spaces, the first word that is
// not empty once the spaces and tabs around it are trimmed ("GET\t\t /" asks for GET).
std::string_view requestMethod(std::string_view request) {
  const std::string_view line = request.substr(0, request.find('\n'));
  for (std::size_t at = 0;;) {
    const std::size_t end = line.find(' ', at);
    std::string_view word = line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    while (!word.empty() && (word.front() == ' ' || word.front() == '\t')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == ' ' || word.back() == '\t' || word.back() == '\r')) word.remove_suffix(1);
    if (!word.empty() || end == std::string_view::npos) return word;
    at = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool started = (start(), true);
  (void)started;
  std::string request(reinterpret_cast<const char*>(data), size);
  replaceAll(request, "@ORIGIN@", "http://" + host);
  replaceAll(request, "@HOST@", host);
  replaceAll(request, "@COOKIE@", cookie);
  replaceAll(request, "@TOKEN@", token);
  std::string answer = server->answerRequestBytes(request);
  if (std::getenv("FUZZ_DEBUG")) std::fprintf(stderr, "answer: %.120s\n", answer.c_str());
  FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1.1 "));
  // Every answer closes its connection and forbids framing.
  if (!answer.empty()) {
    // The head with the line end of its last field.
    const size_t end = answer.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string::npos);
    const std::string_view head = std::string_view(answer).substr(0, end + 2);
    FUZZ_CHECK(head.find("\r\nConnection: close\r\n") != std::string_view::npos);
    FUZZ_CHECK(head.find("\r\nX-Frame-Options: DENY\r\n") != std::string_view::npos);
    const bool succeeded = answer.starts_with("HTTP/1.1 2");
    // Only reads and the logo are served without the session's token.
    const std::string_view method = requestMethod(request);
    if (succeeded && method != "GET" && method != "HEAD" &&
        head.find("\r\nContent-Type: image/svg+xml\r\n") == std::string_view::npos)
      FUZZ_CHECK(request.find(token) != std::string::npos);
    if (succeeded) FUZZ_CHECK(!repeatsAHeaderThatMustBeOne(request));
  }
  return 0;
}
