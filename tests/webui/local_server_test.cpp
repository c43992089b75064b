// The loopback server as a browser and a hostile page meet it: routing, clean paths, safety checks,
// the single start, the browser launch and its log lines.
#include "webui/local_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <thread>

#include "foundation/tray_log.h"
#include "raw_connection.h"
#include "test_support.h"
#include "ui_session.h"
#include "webui/logo.h"
#include "webui/loopback_socket.h"

namespace kelvo {
namespace {

using testing::fakeTools;
using testing::scopedEnv;
using testing::tempDir;

// The messages of tray.log, without their time stamps.
std::vector<std::string> logMessages() {
  // Each line is cut at its first double space and the rest is kept as the message; a line without
  // one is kept whole.
  std::vector<std::string> out;
  std::string text = testing::readFile(logFilePath());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // For a last line without a newline, nl is npos; the count is then far too large and substr
    // stops at the end of the text.
    std::string line = text.substr(pos, nl - pos);
    // With a final newline pos lands on text.size() and the loop ends, so "a\nb\n" gives two
    // messages and no empty third one.
    pos = nl == std::string::npos ? text.size() : nl + 1;
    // The search stops at the first double space, so one inside the message survives: "stamp  x
    // y" gives "x  y".
    size_t gap = line.find("  ");
    out.push_back(gap == std::string::npos ? line : line.substr(gap + 2));
  }
  return out;
}

// The browser is started without waiting: its stand-in records the call a moment later.
std::vector<std::vector<std::string>> launchesOnceThere(const fakeTools& tools, size_t count) {
  // Polls every 20 ms until at least count launches are recorded or 20 seconds have passed. At the
  // deadline it returns what is there, possibly fewer, so the caller has to check the size. The
  // steady clock keeps a change of the system time from stretching or cutting the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto calls = tools.calls("rundll32.exe");
  while (calls.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    calls = tools.calls("rundll32.exe");
  }
  return calls;
}

// What /page replies with. It has a real head element because PagesOfASessionCarryItsToken looks
// for the server's script before the closing head tag.
constexpr const char* kPageHTML = "<!doctype html><html><head><title>t</title></head><body>page</body></html>";

// GoogleTest builds a new fixture object for each test, so server, counters, session and recorded
// errors start afresh. The members depend on their order of declaration: a folder comes before the
// variable that names it, and whatever the handlers use comes before the server.
class LocalServerTest : public ::testing::Test {
 protected:
  LocalServerTest() { tools.install("rundll32.exe"); }

  // The table the tests are written against. After path and handler come, by position, a flag on
  // the route whose posts must be JSON, a flag on the one that wants form_token, the methods, a
  // flag on the route open without a session, and a flag on pages that the cookie alone may read.
  // An empty method list means any method. The handlers capture the fixture, so a server built
  // from this table must end before the fixture does.
  routeTable testRoutes() {
    return {
        {"/enroll",
         [this](const webRequest&, webReply& res) { answer(res, "enroll"); },
         false,
         true,
         {"GET", "POST"},
         false,
         true},
        {"/recovery",
         [this](const webRequest&, webReply& res) { answer(res, "recovery"); },
         false,
         false,
         {"GET"},
         false,
         true},
        {"/recovery/api/jobs",
         [this](const webRequest&, webReply& res) { answer(res, "jobs"); },
         false,
         false,
         {"GET"}},
        {"/page",
         [this](const webRequest&, webReply& res) {
           // Raised on the server's side while the test waits for the reply, which is why the
           // counter is atomic.
           ++handled;
           // The HTML type matters: this reply is expected to gain the session's script, while
           // /recovery, also flagged as a page but sent as text/plain, is expected to stay without
           // a token.
           res.setContent(kPageHTML, "text/html; charset=utf-8");
         },
         false,
         false,
         {"GET"},
         false,
         true},
        {"/recovery/api/start",
         [this](const webRequest&, webReply& res) { answer(res, "start"); },
         true,
         false,
         {"POST"}},
        {kLogoPath, handleLogo, false, false, {}, true},
        {.path = "/exchange",
         .handler =
             [this](const webRequest& req, webReply& res) {
               {
                 // The request is copied under the lock because the test's own thread reads the
                 // copy after the handler has returned. The inner block releases the lock before
                 // the reply is filled in.
                 std::lock_guard lock(seenMu);
                 seen = req;
               }
               // A status other than the usual 200 shows that the handler's own choice reaches the
               // client.
               res.status = 202;
               res.setHeader("X-Kelvo-Test", "a");
               // Written out as it is, the line break would end this header and start a second
               // one, X-Injected. The test expects neither name in the reply.
               res.setHeader("X-Kelvo-Bad", "a\r\nX-Injected: 1");
               // A second header of the same name is added beside the first: the client is
               // expected to get "a" and then "b".
               res.setHeader("X-Kelvo-Test", "b");
               // Content works the other way from headers: the second call replaces both body and
               // type, so "{}" goes out with a single Content-Type.
               res.setContent("first", "text/plain");
               res.setContent("{}", "application/json");
             },
         .methods = {"POST"}},
    };
  }

  void answer(webReply& res, const std::string& text) {
    // Counted before the reply is filled in, so a test that has its answer already sees the new
    // count.
    ++handled;
    res.setContent(text, "text/plain");
  }

  // Starts the server the way the menu does, enters a session as the opened browser does, and
  // returns the port.
  int start() {
    server.open("/enroll", "openEnrollUI");
    // These are EXPECT checks because GoogleTest's ASSERT macros need a function that returns
    // void, and this one returns the port.
    EXPECT_FALSE(server.address().empty());
    const testing::uiSession session = testing::openSession(server);
    EXPECT_FALSE(session.empty());
    // Kept in the fixture for send() to add. Until a test fills them both are empty, and send()
    // then leaves the headers out.
    cookie = session.cookie;
    token = session.token;
    return testing::listeningPort(server);
  }

  // A request as the page's script makes it, with the session cookie and token (unless the headers
  // name a token of their own), unless withSession is false.
  httplib::Result send(int port, const std::string& method, const std::string& path, httplib::Headers headers = {},
                       const std::string& body = "", bool withSession = true) {
    // A new client for each call means a new connection, so the checks made when a connection is
    // accepted run again for each request.
    httplib::Client cli("127.0.0.1", port);
    cli.set_url_encode(false);  // the path goes out exactly as written
    // Filling in the request by hand lets a test pair any method with any path, headers and body.
    // The returned Result is false when no answer came at all, so callers test it before they read
    // a status.
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = std::move(headers);
    // Headers is a multimap: this adds a cookie beside one the caller already passed. Tests that
    // bring their own cookie turn withSession off.
    if (withSession && !cookie.empty()) req.headers.emplace("Cookie", cookie);
    // The token is added only if the caller named none, because a request carrying the header
    // twice is refused even when one of the values is right.
    if (withSession && !token.empty() && !req.has_header(kSessionHeader)) req.headers.emplace(kSessionHeader, token);
    req.body = body;
    return cli.send(req);
  }

  // Declared first because the next member needs its path; being destroyed in reverse order, the
  // folder also outlives the variable that names it.
  tempDir data;
  scopedEnv programData{"ProgramData", data.path()};
  fakeTools tools;
  // Only the stand-ins are on PATH, so a desktop's own xdg-open is never found.
  scopedEnv path{"PATH", tools.dir()};
  // What the server reported to the user, in order.
  std::vector<std::string> errors;
  // Appends to errors, which is declared above it and so exists for as long as a server may
  // report. AnEndedServerNoLongerTakesConnections hands the same function to servers of its own.
  localServer::errorReport reportTo = [this](std::string text) { errors.push_back(std::move(text)); };
  std::string cookie;
  std::string token;
  // Handlers raise it through answer() or directly; /exchange leaves it alone and fills seen
  // instead. Tests compare it before and after a request to tell whether a handler ran.
  std::atomic<int> handled{0};
  std::mutex seenMu;
  // Empty until /exchange has run, so a test can tell "never called" from a request with empty
  // fields. Guarded by seenMu.
  std::optional<webRequest> seen;  // what /exchange was given last
  // Last, so it stops before what its handlers use goes.
  localServer server{reportTo, testRoutes()};
};

TEST_F(LocalServerTest, UnknownPathsAndUncleanPaths) {
  // The requests carry a valid session, so a 404 or 301 here is the answer to the path and not a
  // refusal at the door.
  int port = start();
  // Cleaning drops "." parts, lets ".." take away the part before it (nothing at the root) and
  // joins doubled slashes, while the query is kept as sent. A path that changes gets a 301 even if
  // the result has no route: "/x/..?q" goes to "/?q", although "/" itself is a 404. A trailing
  // slash survives, so "/recovery/./" becomes "/recovery/", while "/./enroll/." ends without one.
  struct {
    std::string path;
    int status;
    std::string location;
  } cases[] = {
      {"/", 404, ""},
      {"/enroll/", 404, ""},
      {"/ENROLL", 404, ""},
      {"/nope?x=1", 404, ""},
      {"//enroll?next=a+b&x=1", 301, "/enroll?next=a+b&x=1"},
      {"/a/../enroll", 301, "/enroll"},
      {"/./enroll/.", 301, "/enroll"},
      {"/recovery/./", 301, "/recovery/"},
      {"/../../recovery/api//start", 301, "/recovery/api/start"},
      {"/x/..?q", 301, "/?q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The client does not follow redirects unless told to, so the 301 itself is what comes back.
    auto res = send(port, "GET", c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(res->body, "404 page not found\n");
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(res->get_header_value("Location"), c.location);
    }
  }
  // Neither a 404 nor a redirect may reach a handler, even where the cleaned path has one.
  EXPECT_EQ(handled, 0);
}

TEST_F(LocalServerTest, MethodsAHandlerDoesNotServeGet405WithEmptyBody) {
  // HEAD is among the refused methods: a route that lists GET does not take HEAD along with it.
  int port = start();
  // The first element spells out std::pair so that the type of the whole list can be deduced from
  // it.
  for (auto [method, path] : {std::pair{"PUT", "/enroll"},
                              {"DELETE", "/enroll"},
                              {"POST", "/recovery"},
                              {"HEAD", "/recovery"},
                              {"GET", "/recovery/api/start"}}) {
    SCOPED_TRACE(std::string(method) + " " + path);
    auto res = send(port, method, path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);
    EXPECT_EQ(res->body, "");
  }
  EXPECT_EQ(handled, 0);
  // The same path with a method it lists is served, so the refusals above were about the method
  // and not the route.
  auto res = send(port, "GET", "/recovery");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "recovery");
}

// What a handler is given of a request, and what of its reply goes out.
TEST_F(LocalServerTest, AHandlerSeesTheRequestAndItsReplyGoesOut) {
  int port = start();
  // The query repeats job_id and holds an escaped character, and X-Two is sent in two spellings,
  // so repeats, decoding and case can be checked from one request.
  auto res = send(port, "POST", "/exchange?job_id=1&job_id=2&x=%3C",
                  {{"Content-Type", "application/json"}, {"X-Two", "a"}, {"x-two", "b"}}, "{\"k\": 1}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  EXPECT_EQ(res->body, "{}");
  // The count matters here: a leftover text/plain from the first setContent would show up as a
  // second header.
  EXPECT_EQ(res->get_header_value_count("Content-Type"), 1u);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->get_header_value_count("X-Kelvo-Test"), 2u);
  EXPECT_EQ(res->get_header_value("X-Kelvo-Test", "", 0), "a");
  EXPECT_EQ(res->get_header_value("X-Kelvo-Test", "", 1), "b");
  // A field that would break the head is never written.
  EXPECT_FALSE(res->has_header("X-Kelvo-Bad"));
  EXPECT_FALSE(res->has_header("X-Injected"));
  EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");

  // The answer is already in, but seen is shared with the server's side, so it is read under its
  // lock all the same.
  std::lock_guard lock(seenMu);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->path, "/exchange");
  EXPECT_EQ(seen->body, "{\"k\": 1}");
  // param() gives the first of several values; the others remain in params, hence the count of two
  // on the next line.
  EXPECT_EQ(seen->param("job_id"), "1");
  EXPECT_EQ(seen->params.count("job_id"), 2u);
  // Values arrive decoded: %3C has become "<".
  EXPECT_EQ(seen->param("x"), "<");
  // A missing parameter reads as an empty string, just like one sent empty. Only a look into
  // params can tell the two apart.
  EXPECT_EQ(seen->param("none"), "");
  EXPECT_EQ(seen->header("content-type"), "application/json");
  // Header names match in any case, so X-Two and x-two count as one name with two values, and
  // header() returns the first.
  EXPECT_EQ(seen->headerCount("X-TWO"), 2u);
  EXPECT_EQ(seen->header("x-two"), "a");
  EXPECT_EQ(seen->header(kSessionHeader), token);
  EXPECT_EQ(seen->header("X-None"), "");
  EXPECT_EQ(seen->formToken, server.formToken());
  EXPECT_EQ(seen->formToken.size(), 64u);
}

TEST_F(LocalServerTest, LogoAnswersEveryMethod) {
  int port = start();
  // The route lists no methods and is flagged as open, so it is expected to answer all of these
  // with neither cookie nor token.
  for (std::string method : {"GET", "POST", "PUT", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    auto res = send(port, method, kLogoPath, {}, "", /*withSession=*/false);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/svg+xml");
    EXPECT_EQ(res->body, kLogoSVG);
  }
  // Searched as one run of text, so a change in the order or spacing of the attributes fails here
  // as well as a change of size.
  EXPECT_NE(kLogoSVG.find(R"(width="1370" height="273" viewBox="0 0 1370 273")"), std::string_view::npos);
}

// What a page on another site can make a browser send to the loopback server.
TEST_F(LocalServerTest, RequestsFromOtherSitesAreRefused) {
  // Cookie and session token go along with each case, so a 403 comes from the Host, Origin, type
  // or form check that the case is about.
  int port = start();
  const std::string own = "127.0.0.1:" + std::to_string(port);
  // This is the form's token and hides the fixture's member of the same name; send() still adds
  // the session token from the member.
  const std::string token = server.formToken();
  const std::string form = "email=a%40b.c&password=pw&form_token=" + token;
  // The wrong token below is 64 zeros. With the lengths equal, that case turns on the content and
  // not on the size.
  ASSERT_EQ(token.size(), 64u);

  struct {
    const char* name;
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
    int status;
  } cases[] = {
      {"own address", "GET", "/recovery", {}, "", 200},
      {"localhost by name", "GET", "/recovery", {{"Host", "localhost:" + std::to_string(port)}}, "", 200},
      {"host name in capitals", "GET", "/recovery", {{"Host", "LocalHost:" + std::to_string(port)}}, "", 200},
      {"rebound host name", "GET", "/recovery", {{"Host", "evil.example:" + std::to_string(port)}}, "", 403},
      {"other port", "GET", "/recovery", {{"Host", "127.0.0.1:1"}}, "", 403},
      {"host without port", "GET", "/recovery", {{"Host", "127.0.0.1"}}, "", 403},
      {"rebound host on a clean-up path", "GET", "//recovery", {{"Host", "evil.example"}}, "", 403},
      {"foreign origin posting",
       "POST",
       "/recovery/api/start",
       {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}},
       "{}",
       403},
      {"opaque origin posting",
       "POST",
       "/recovery/api/start",
       {{"Origin", "null"}, {"Content-Type", "application/json"}},
       "{}",
       403},
      {"own origin posting",
       "POST",
       "/recovery/api/start",
       {{"Origin", "http://" + own}, {"Content-Type", "application/json"}},
       "{}",
       200},
      {"no origin posting",
       "POST",
       "/recovery/api/start",
       {{"Content-Type", "application/json; charset=utf-8"}},
       "{}",
       200},
      {"foreign origin reading", "GET", "/recovery", {{"Origin", "http://evil.example"}}, "", 200},
      {"JSON sent as text/plain", "POST", "/recovery/api/start", {{"Content-Type", "text/plain"}}, "{}", 403},
      {"JSON sent as a form",
       "POST",
       "/recovery/api/start",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "{}",
       403},
      {"sign-in without token",
       "POST",
       "/enroll",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "email=a%40b.c&password=pw",
       403},
      {"sign-in with a wrong token",
       "POST",
       "/enroll",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "email=a%40b.c&password=pw&form_token=" + std::string(64, '0'),
       403},
      {"sign-in with an empty token",
       "POST",
       "/enroll",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "email=a%40b.c&password=pw&form_token=",
       403},
      {"sign-in token as text/plain", "POST", "/enroll", {{"Content-Type", "text/plain"}}, form, 403},
      {"sign-in with the token", "POST", "/enroll", {{"Content-Type", "application/x-www-form-urlencoded"}}, form, 200},
      {"sign-in page read", "GET", "/enroll", {}, "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared with the count afterwards: a refusal must leave it as it was, and a served request
    // must raise it by exactly one.
    int before = handled;
    auto res = send(port, c.method, c.path, c.headers, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(handled, before);
      EXPECT_TRUE(res->body.starts_with("forbidden: ")) << res->body;
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(handled, before + 1);
    }
  }
}

TEST_F(LocalServerTest, OversizedBodiesAreRefused) {
  int port = start();
  // 2 << 20 is 2097152 bytes, twice the 1 MiB that EveryAnswerForbidsFramingAndSniffing oversteps
  // by a single byte. Session and type are right, so the size is what is refused.
  auto res =
      send(port, "POST", "/recovery/api/start", {{"Content-Type", "application/json"}}, std::string(2 << 20, ' '));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(handled, 0);
}

TEST_F(LocalServerTest, OneServerForEveryOpening) {
  // Opened directly and not through start(), so that exactly the three openings of this test are
  // launched and logged.
  server.open("/enroll", "openEnrollUI");
  const std::string addr = server.address();
  ASSERT_TRUE(addr.starts_with("127.0.0.1:"));
  server.open("/enroll", "openEnrollUI");
  server.open("/recovery", "openRecoveryUI");
  EXPECT_EQ(server.address(), addr);

  const std::string enroll = "http://" + addr + "/enroll";
  const std::string recovery = "http://" + addr + "/recovery";
  // The browser gets each page with a secret of its own; the log names the plain address only.
  auto seen = launchesOnceThere(tools, 3);
  // The entries are taken apart below, so the test stops here if a launch is missing or one too
  // many was recorded.
  ASSERT_EQ(seen.size(), 3u);
  std::vector<std::string> pages, secrets;
  for (const auto& launch : seen) {
    ASSERT_EQ(launch.size(), 2u);
    EXPECT_EQ(launch[0], "url.dll,FileProtocolHandler");
    // The marker is nine characters long, so the secret begins at q + 9 and the part before q is
    // the page's plain address.
    const size_t q = launch[1].find("?session=");
    ASSERT_NE(q, std::string::npos) << launch[1];
    pages.push_back(launch[1].substr(0, q));
    secrets.push_back(launch[1].substr(q + 9));
    EXPECT_EQ(secrets.back().size(), 64u);
  }
  // The launches do not wait for one another and may be recorded in any order. Sorting makes the
  // comparison independent of that.
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(pages, (std::vector<std::string>{enroll, enroll, recovery}));
  std::sort(secrets.begin(), secrets.end());
  // In a sorted list equal secrets stand side by side, and unique() returns the end only if it
  // found no such pair.
  EXPECT_EQ(std::unique(secrets.begin(), secrets.end()), secrets.end()) << "a secret was handed out twice";
  // No line of the log may hold a secret, since whoever read it there could use it to enter a
  // session.
  for (const auto& line : testing::readFile(logFilePath()) | std::views::split('\n'))
    for (const auto& secret : secrets) EXPECT_EQ(std::string_view(line).find(secret), std::string_view::npos);
  // Each opening logs all three lines, the one about starting the server included, even when the
  // server is already running.
  std::vector<std::string> opening = {"openEnrollUI: starting local HTTP server",
                                      "openEnrollUI: opening browser to " + enroll,
                                      "openEnrollUI: browser launched successfully"};
  std::vector<std::string> expected = opening;
  // The lines are copied from opening, not from expected itself: a vector must not be given its
  // own elements as the range to insert.
  expected.insert(expected.end(), opening.begin(), opening.end());
  expected.insert(expected.end(),
                  {"openRecoveryUI: starting local HTTP server", "openRecoveryUI: opening browser to " + recovery,
                   "openRecoveryUI: browser launched successfully"});
  EXPECT_EQ(logMessages(), expected);
  EXPECT_EQ(errors, std::vector<std::string>{});

  // The same server answers both pages, to a browser that opened either address.
  int port = std::stoi(addr.substr(addr.find(':') + 1));
  // As the launches come in any order, the one for /recovery is found by its address. The added
  // "?" makes the match end exactly where the page's path does.
  auto recoveryLaunch =
      std::find_if(seen.begin(), seen.end(), [&](const auto& launch) { return launch[1].starts_with(recovery + "?"); });
  ASSERT_NE(recoveryLaunch, seen.end());
  // The cookie is won through /recovery and then used for /enroll, so a session is not tied to the
  // page it was opened with. The token stays empty, which is enough because /enroll is read as a
  // page.
  cookie = testing::tradeSessionAddress((*recoveryLaunch)[1]);
  ASSERT_FALSE(cookie.empty());
  auto res = send(port, "GET", "/enroll");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "enroll");
}

TEST_F(LocalServerTest, BrowserThatCannotStartIsLoggedOnly) {
  scopedEnv emptyPath("PATH", data.path());
  testing::scopedToolFolder noTools(data.path());
  server.open("/recovery", "openRecoveryUI");
  // The server is up although the launch failed, so the page could still be opened from its
  // address.
  ASSERT_FALSE(server.address().empty());
  auto messages = logMessages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], "openRecoveryUI: opening browser to http://" + server.address() + "/recovery");
  // Only the beginning is compared, because the reason that follows depends on the system.
  EXPECT_TRUE(messages[2].starts_with("openRecoveryUI: failed to open browser: ")) << messages[2];
  EXPECT_EQ(errors, std::vector<std::string>{});
}

TEST_F(LocalServerTest, ListeningFailureIsFinal) {
  // An address this machine does not have: binding fails locally, nothing is sent anywhere.
  server.setListenHostForTesting("192.0.2.1");
  server.open("/enroll", "openEnrollUI");
  // Back to an address that works, so the second opening below would succeed if it tried to listen
  // again.
  server.setListenHostForTesting("127.0.0.1");
  EXPECT_EQ(server.address(), "");
  // Why listening failed, then what the opening makes of it.
  ASSERT_EQ(errors.size(), 2u);
  // The text of the cause varies with the system, so it only has to be there.
  EXPECT_FALSE(errors[0].empty());
  EXPECT_EQ(errors[1], "failed to start local UI");

  // A later opening does not try again, even though listening would now work.
  errors.clear();
  server.open("/recovery", "openRecoveryUI");
  EXPECT_EQ(server.address(), "");
  // One message and not two: without a new attempt to listen there is no new cause to report.
  EXPECT_EQ(errors, std::vector<std::string>{"failed to start local UI"});

  EXPECT_TRUE(tools.calls("rundll32.exe").empty());
  std::vector<std::string> expected = {
      "openEnrollUI: starting local HTTP server",
      "openEnrollUI: failed to start local UI server",
      "openRecoveryUI: starting local HTTP server",
      "openRecoveryUI: failed to start local UI server",
  };
  EXPECT_EQ(logMessages(), expected);
}

// However a server ends, nothing answers on its port any more.
TEST_F(LocalServerTest, AnEndedServerNoLongerTakesConnections) {
  // The lambdas capture nothing and so convert to plain function pointers. They take the
  // unique_ptr by reference so that a case can destroy the server as well as stop it.
  struct {
    const char* name;
    void (*end)(std::unique_ptr<localServer>& server);
  } cases[] = {
      {"stopped", [](std::unique_ptr<localServer>& s) { s->stop(); }},
      {"stopped twice",
       [](std::unique_ptr<localServer>& s) {
         s->stop();
         s->stop();
       }},
      {"destroyed", [](std::unique_ptr<localServer>& s) { s.reset(); }},
      {"stopped, then destroyed",
       [](std::unique_ptr<localServer>& s) {
         s->stop();
         s.reset();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends a server of its own, built on the fixture's routes and error list. The
    // fixture's server is not opened in this test.
    auto ending = std::make_unique<localServer>(reportTo, testRoutes());
    ending->open("/enroll", "openEnrollUI");
    // Read while the server still runs, because after stop() its address is empty.
    const int port = testing::listeningPort(*ending);
    ASSERT_GT(port, 0);
    cookie = testing::enterSession(*ending);
    // Shows that the port did answer, without which the failure after the end would prove nothing.
    auto before = send(port, "GET", "/enroll");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 200);

    c.end(ending);
    auto after = send(port, "GET", "/enroll");
    // The message is evaluated only if the check fails, that is, when there is an answer whose
    // status can be read.
    EXPECT_FALSE(after) << "answered " << after->status;
    // Connection means that the connection could not be made at all. A server that took it and
    // then stayed silent would give a different error.
    EXPECT_EQ(after.error(), httplib::Error::Connection);
  }
}

TEST_F(LocalServerTest, AStoppedServerDoesNotListenAgain) {
  // The port is kept in a variable because the log lines and the last request need it after
  // address() has become empty.
  const int port = start();
  server.stop();
  EXPECT_EQ(server.address(), "");
  EXPECT_EQ(server.sessionAddress("/enroll"), "");
  // A request with the correct Host, so the empty answer is due to the stop and not to a Host
  // check.
  const std::string request = "GET /enroll HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  EXPECT_EQ(server.answerRequestBytes(request), "");

  // Stopping is as final as a failed start: the opening reports the same text, and no cause comes
  // before it since listening is not tried.
  server.open("/recovery", "openRecoveryUI");
  EXPECT_EQ(server.address(), "");
  EXPECT_EQ(errors, std::vector<std::string>{"failed to start local UI"});
  const std::string enroll = "http://127.0.0.1:" + std::to_string(port) + "/enroll";
  std::vector<std::string> expected = {
      "openEnrollUI: starting local HTTP server", "openEnrollUI: opening browser to " + enroll,
      "openEnrollUI: browser launched successfully", "openRecoveryUI: starting local HTTP server",
      "openRecoveryUI: failed to start local UI server"};
  EXPECT_EQ(logMessages(), expected);
  EXPECT_FALSE(send(port, "GET", "/enroll"));
}

// Another account on the computer can reach 127.0.0.1 too; only the browser the tray opened, holding
// the session cookie, gets past the door.
TEST_F(LocalServerTest, EveryRouteButTheLogoNeedsTheSession) {
  int port = start();
  // The form token is the right one, so what the outsiders below lack is the session alone.
  const std::string form = "email=a%40b.c&password=pw&form_token=" + server.formToken();
  const httplib::Headers formType = {{"Content-Type", "application/x-www-form-urlencoded"}};
  const httplib::Headers jsonType = {{"Content-Type", "application/json"}};
  struct {
    std::string method, path;
    httplib::Headers headers;
    std::string body;
    // The status expected with a session, not a flag. PUT gives 405 with one and 403 without,
    // which shows that the session is checked before the method.
    int withSession;
  } cases[] = {
      {"GET", "/enroll", {}, "", 200},   {"POST", "/enroll", formType, form, 200},
      {"GET", "/recovery", {}, "", 200}, {"POST", "/recovery/api/start", jsonType, "{}", 200},
      {"PUT", "/enroll", {}, "", 405},
  };
  // The name is cut from the real cookie, so the made-up ones differ from it in just the part that
  // the case is about.
  const std::string name = cookie.substr(0, cookie.find('='));
  // nullopt sends no Cookie header at all, unlike the last entry, which sends the right name with
  // nothing after it.
  const std::vector<std::pair<std::string, std::optional<std::string>>> outsiders = {
      {"no cookie", std::nullopt},
      {"a made-up session", name + "=" + std::string(64, 'a')},
      {"the session under another name", "other" + cookie},
      {"an empty session", name + "="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    int before = handled;
    auto res = send(port, c.method, c.path, c.headers, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.withSession);
    EXPECT_EQ(handled, before + (c.withSession == 200 ? 1 : 0));
    for (const auto& [who, sent] : outsiders) {
      SCOPED_TRACE(who);
      httplib::Headers headers = c.headers;
      if (sent) headers.emplace("Cookie", *sent);
      auto refused = send(port, c.method, c.path, headers, c.body, /*withSession=*/false);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 403);
      // The text tells this refusal apart from the other 403 answers, such as those for a foreign
      // host or a missing session token.
      EXPECT_EQ(refused->body, std::string(kOpenFromTrayText) + "\n");
      // before was taken ahead of the good request, so the one allowed step is that request; the
      // outsiders must add nothing.
      EXPECT_EQ(handled, before + (c.withSession == 200 ? 1 : 0));
    }
  }
  auto logo = send(port, "GET", kLogoPath, {}, "", /*withSession=*/false);
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->status, 200);
}

TEST_F(LocalServerTest, TheOpenedAddressWorksOnce) {
  const int port = start();
  // Asks for a new address besides the one that start() used up, so its secret has not been traded
  // yet.
  const std::string address = server.sessionAddress("/recovery");
  // Cuts off scheme, host and port, since send() wants the target alone: the path with its query.
  const std::string target = address.substr(address.find("/recovery"));
  ASSERT_TRUE(target.starts_with("/recovery?session=")) << address;

  auto first = send(port, "GET", target, {}, "", /*withSession=*/false);
  ASSERT_TRUE(first);
  // The secret is traded for a cookie and the browser is sent to the plain path, so the address it
  // ends on no longer holds the secret.
  EXPECT_EQ(first->status, 303);
  EXPECT_EQ(first->get_header_value("Location"), "/recovery");
  const std::string setCookie = first->get_header_value("Set-Cookie");
  // HttpOnly keeps the cookie from page scripts, SameSite=Strict from requests that other sites
  // cause, and Path=/ makes it go out to all routes.
  for (const char* attribute : {"; HttpOnly", "; SameSite=Strict", "; Path=/"})
    EXPECT_NE(setCookie.find(attribute), std::string::npos) << setCookie;
  // What stands before the first semicolon is the name and value, the form a Cookie header wants.
  // It replaces the cookie from start(); the token still belongs to that older session, which does
  // not matter for a page read.
  cookie = setCookie.substr(0, setCookie.find(';'));
  auto page = send(port, "GET", "/recovery");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "recovery");

  // The same address again: refused to anyone without the session, and no second session made.
  auto again = send(port, "GET", target, {}, "", /*withSession=*/false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
  EXPECT_EQ(again->get_header_value("Set-Cookie"), "");
  // The browser that holds the session (a reload of the old address) is sent on to the page.
  auto reload = send(port, "GET", target);
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->status, 303);
  EXPECT_EQ(reload->get_header_value("Set-Cookie"), "");
  // A secret nobody was given.
  auto guessed = send(port, "GET", "/recovery?session=" + std::string(64, '0'), {}, "", /*withSession=*/false);
  ASSERT_TRUE(guessed);
  EXPECT_EQ(guessed->status, 403);
}

TEST_F(LocalServerTest, EveryAnswerForbidsFramingAndSniffing) {
  int port = start();
  // One case for each way an answer comes about, including those given before any handler runs,
  // since the headers must not depend on a handler. The large body is 1048577 bytes, one more than
  // 1 MiB, and the large header is 71680 bytes.
  struct {
    const char* name;
    std::string method, path;
    httplib::Headers headers;
    std::string body;
    bool withSession;
    int status;
  } cases[] = {
      {"page", "GET", "/enroll", {}, "", true, 200},
      {"logo", "GET", kLogoPath, {}, "", false, 200},
      {"no session", "GET", "/recovery", {}, "", false, 403},
      {"unknown path", "GET", "/nope", {}, "", true, 404},
      {"unclean path", "GET", "//enroll", {}, "", true, 301},
      {"method not served", "DELETE", "/enroll", {}, "", true, 405},
      {"body past the limit",
       "POST",
       "/recovery/api/start",
       {{"Content-Type", "application/json"}},
       std::string((1 << 20) + 1, ' '),
       true,
       413},
      {"header block past the limit", "GET", "/enroll", {{"X-Big", std::string(70 * 1024, 'h')}}, "", true, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = send(port, c.method, c.path, c.headers, c.body, c.withSession);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
    // Looked for inside the value, because the policy may hold other directives too.
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "same-origin");
  }
}

// While the tray lives nobody else may listen on its port: after a crash another account could
// otherwise take it and read the next password typed into the open sign-in page.
TEST_F(LocalServerTest, NoOtherSocketCanBindTheServersPort) {
  int port = start();
  httplib::Server reusing;  // cpp-httplib's own options: SO_REUSEADDR (Windows) or SO_REUSEPORT
  // The bind must fail although this socket asks to share the port: the refusal has to come from
  // how the tray's own socket was set up.
  EXPECT_FALSE(reusing.bind_to_port("127.0.0.1", port));
  httplib::Server plain;
  // An empty function replaces the library's options, so this second attempt is an ordinary bind
  // that asks for no sharing.
  plain.set_socket_options([](socket_t) {});
  EXPECT_FALSE(plain.bind_to_port("127.0.0.1", port));
  // The failed attempts must not have disturbed the socket that was there first.
  auto res = send(port, "GET", "/enroll");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(LocalServerTest, ConnectionsOwnedByAnotherUserAreClosedUnanswered) {
  int port = start();
  std::atomic<int> asked{0};
  // The empty first argument leaves the system's own connection table in use; the second function
  // says that no owner is the tray's user.
  setTcpOwnerSourceForTesting({}, [&](std::uint64_t) {
    ++asked;
    return false;
  });
  auto refused = send(port, "GET", "/enroll");
  // Put back right after the request and before any check, because the function refers to asked,
  // which ends with this test.
  setTcpOwnerSourceForTesting({}, {});
  EXPECT_FALSE(refused) << "answered " << refused->status;
  // The system's own table named the client's end, so the owner was asked about.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(handled, 0);
  // The refusal concerned that one connection; with the system's own sources back, the same server
  // serves the next.
  auto res = send(port, "GET", "/enroll");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// The cookie reaches every port of 127.0.0.1; only the page of this server knows its session's token.
TEST_F(LocalServerTest, EveryRequestButAPageReadNeedsTheSessionsToken) {
  int port = start();
  // A second session: its token is no good with the first one's cookie.
  const testing::uiSession other = testing::openSession(server, "/recovery");
  ASSERT_FALSE(other.empty());
  ASSERT_NE(other.token, token);
  const std::string form = "email=a%40b.c&password=pw&form_token=" + server.formToken();
  std::string upper = token;
  // The lambda takes an unsigned char because toupper() is undefined for negative values, which a
  // plain char can have.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  struct {
    std::string method, path;
    httplib::Headers headers;
    std::string body;
    bool page;  // served on the cookie alone
  } requests[] = {
      {"GET", "/enroll", {}, "", true},
      {"GET", "/recovery", {}, "", true},
      {"POST", "/enroll", {{"Content-Type", "application/x-www-form-urlencoded"}}, form, false},
      {"GET", "/recovery/api/jobs", {}, "", false},
      {"POST", "/recovery/api/start", {{"Content-Type", "application/json"}}, "{}", false},
  };
  // A request is good only with exactly one session header that matches in every character and
  // belongs to the cookie's session. Even the right token sent twice is refused.
  struct {
    const char* name;
    std::vector<std::string> tokens;  // the session headers sent
    bool good;
  } tokens[] = {
      {"the session's token", {token}, true},
      {"no token", {}, false},
      {"an empty token", {""}, false},
      {"a made-up token", {std::string(64, 'a')}, false},
      {"another session's token", {other.token}, false},
      {"the token in capitals", {upper}, false},
      {"the token twice", {token, token}, false},
      {"the token and a wrong one", {token, std::string(64, 'a')}, false},
  };
  // Each request is tried with each set of tokens, 5 times 8 combinations. The form post carries
  // the right form_token, so the session token alone decides.
  for (const auto& r : requests) {
    for (const auto& t : tokens) {
      SCOPED_TRACE(r.method + " " + r.path + " with " + t.name);
      httplib::Headers headers = r.headers;
      // The cookie is added here and withSession is off below, so the token headers that go out
      // are just those of the table.
      headers.emplace("Cookie", cookie);
      for (const auto& value : t.tokens) headers.emplace(kSessionHeader, value);
      // An empty list still keeps send() from adding the good token.
      if (t.tokens.empty()) headers.emplace("X-Other", "x");
      const int before = handled;
      auto res = send(port, r.method, r.path, headers, r.body, /*withSession=*/false);
      ASSERT_TRUE(res);
      // A page is served whatever token comes along, even a wrong one, because a browser that
      // opens an address cannot add the header.
      const bool served = r.page || t.good;
      EXPECT_EQ(res->status, served ? 200 : 403);
      EXPECT_EQ(handled, before + (served ? 1 : 0));
      if (!served) {
        // The text shows that the request got past the cookie and failed on the token.
        EXPECT_EQ(res->body, "forbidden: missing or invalid session token\n");
      }
    }
  }
}

// The page is given its session's token in a script of its own, and the answer is never cached.
TEST_F(LocalServerTest, PagesOfASessionCarryItsToken) {
  int port = start();
  auto refused = send(port, "GET", "/page", {}, "", /*withSession=*/false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body.find(token), std::string::npos);
  // Sent with the cookie but without the token, as a browser loads a page: this answer is where
  // the page learns its token.
  auto res = send(port, "GET", "/page", {{"Cookie", cookie}}, "", /*withSession=*/false);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(testing::pageToken(res->body), token);
  const size_t script = res->body.find("<script>");
  ASSERT_NE(script, std::string::npos);
  // Both positions are offsets into the same body, so less means that the script stands inside the
  // head.
  EXPECT_LT(script, res->body.find("</head>")) << "the script comes before the page's own";
  EXPECT_NE(res->body.find("function kelvoFetch("), std::string::npos);
  // The header's name has to appear as a quoted script string, ready for kelvoFetch to send.
  EXPECT_NE(res->body.find(std::string("'") + kSessionHeader + "'"), std::string::npos);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  // What is not a page of the session carries no token.
  for (const auto& path : {std::string("/recovery"), std::string(kLogoPath)}) {
    // /recovery is flagged as a page but replies in text/plain, and the logo is an image: neither
    // is HTML that could run the script.
    auto plain = send(port, "GET", path);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body.find(token), std::string::npos) << path;
  }
}

// A browser never repeats Host, Origin or Content-Type; a request that does is malformed.
TEST_F(LocalServerTest, TwoHostOriginOrContentTypeHeadersAre400) {
  int port = start();
  const std::string own = "127.0.0.1:" + std::to_string(port);
  const std::string json = "application/json";
  // A repeat is refused even when both values agree, so the server need not choose between them.
  // The answer is 400 and not 403 even if one value is foreign, so repeats are judged before the
  // values. The first case shows that the same headers sent once pass.
  struct {
    const char* name;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"one of each", {{"Host", own}, {"Origin", "http://" + own}, {"Content-Type", json}}, 200},
      {"two Host, the same", {{"Host", own}, {"Host", own}, {"Content-Type", json}}, 400},
      {"two Host, one foreign", {{"Host", own}, {"Host", "evil.example"}, {"Content-Type", json}}, 400},
      {"two Origin",
       {{"Host", own}, {"Origin", "http://" + own}, {"Origin", "http://evil.example"}, {"Content-Type", json}},
       400},
      {"two Content-Type", {{"Host", own}, {"Content-Type", json}, {"Content-Type", "text/plain"}}, 400},
      {"two Content-Type, the same", {{"Host", own}, {"Content-Type", json}, {"Content-Type", json}}, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = handled;
    auto res = send(port, "POST", "/recovery/api/start", c.headers, "{}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(handled, before + (c.status == 200 ? 1 : 0));
  }
}

TEST(TcpOwnerTable, TheClientsEndOfTheConnectionIsFound) {
  const std::uint32_t lo = 0x7F000001;
  // The ports as the server sees them: 8000 is its own, 50000 the client's.
  const connectionPorts ports{.local = 8000, .remote = 50000};
  const auto live = tcpState::established;
  // A row reads local address and port, remote address and port, owner, state, and whether a
  // socket is attached. Both ends are on this computer, so the table can hold two rows for one
  // connection. The client's is the one with the ports swapped, local 50000 and remote 8000. Two
  // matching rows with different owners give no answer rather than a guess.
  struct {
    const char* name;
    std::vector<tcpOwnerRow> table;
    std::optional<std::uint64_t> owner;
  } cases[] = {
      {"client's row", {{lo, 50000, lo, 8000, 7, live, true}, {lo, 8000, lo, 50000, 1, live, true}}, 7},
      {"only the server's row", {{lo, 8000, lo, 50000, 1, live, true}}, std::nullopt},
      {"same ports, another address", {{0x7F000002, 50000, lo, 8000, 7, live, true}}, std::nullopt},
      {"listening row", {{lo, 50000, 0, 0, 7, tcpState::other, true}}, std::nullopt},
      {"twice with one owner", {{lo, 50000, lo, 8000, 7, live, true}, {lo, 50000, lo, 8000, 7, live, true}}, 7},
      {"twice with two owners",
       {{lo, 50000, lo, 8000, 7, live, true}, {lo, 50000, lo, 8000, 9, live, true}},
       std::nullopt},
      {"empty table", {}, std::nullopt},
      {"the client has closed, its socket still open", {{lo, 50000, lo, 8000, 7, tcpState::closeWait, true}}, 7},
      // A client that sent its request and closed at once: its end lingers without a socket, listed
      // as uid 0 (Linux) or process 0 (Windows), which must not pass for a tray running as root.
      {"TIME_WAIT, no socket", {{lo, 50000, lo, 8000, 0, tcpState::other, false}}, std::nullopt},
      {"orphan after close (FIN_WAIT), no socket", {{lo, 50000, lo, 8000, 0, tcpState::other, false}}, std::nullopt},
      {"established but no socket", {{lo, 50000, lo, 8000, 0, live, false}}, std::nullopt},
      {"a state other than established or close-wait", {{lo, 50000, lo, 8000, 7, tcpState::other, true}}, std::nullopt},
      {"a lingering row beside the live one",
       {{lo, 50000, lo, 8000, 0, tcpState::other, false}, {lo, 50000, lo, 8000, 7, live, true}},
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An owner of 0 and no owner at all stay distinct because the result is an optional.
    EXPECT_EQ(clientOwner(c.table, ports), c.owner);
  }
}

// A connection whose client end is a row without a socket is refused when accepted, whatever its
// owner is said to be, and no byte of it is read.
TEST_F(LocalServerTest, AConnectionWhoseClientEndHasNoSocketIsClosedUnanswered) {
  int port = start();
  struct {
    const char* name;
    tcpState state;
    bool attached;
    bool served;
  } cases[] = {
      {"live", tcpState::established, true, true},
      {"TIME_WAIT or orphan: no socket, owner 0", tcpState::other, false, false},
      {"established, no socket", tcpState::established, false, false},
      {"a socket in another state", tcpState::other, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, since the expected number depends on whether that case is
    // served.
    std::atomic<int> asked{0};
    // Every client port of this server listed with the case's row, owned by "0", which counts as this user.
    setTcpOwnerSourceForTesting(
        [&, serverPort = port] {
          std::vector<tcpOwnerRow> rows;
          // The system picks the client's port when it connects, after this is set up, so all
          // ports from 1 to 65535 are listed. The int counter can go one past 0xFFFF and end the
          // loop.
          for (int p = 1; p <= 0xFFFF; ++p)
            rows.push_back({0x7F000001, p, 0x7F000001, serverPort, 0, c.state, c.attached});
          return rows;
        },
        [&](std::uint64_t owner) {
          // Owner 0 passes as this user, so a refusal in this test can come only from the row's
          // state or its missing socket.
          ++asked;
          return owner == 0;
        });
    const int before = handled;
    // A raw connection shows the exact bytes that come back, so "closed without a word" can be
    // told from an error page.
    testing::rawConnection conn(port);
    // Opening has to succeed in the refused cases too: the server drops the connection after
    // accepting it.
    ASSERT_TRUE(conn.open());
    // A page read with the right Host and cookie, which needs no token, so in the live case
    // nothing else stands in the way.
    conn.send("GET /enroll HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: " + cookie + "\r\n\r\n");
    const std::string answer = conn.answer();
    // Both sources are put back before the checks and before asked, which the second one refers
    // to, goes out of scope.
    setTcpOwnerSourceForTesting({}, {});
    EXPECT_EQ(answer.starts_with("HTTP/1.1 200"), c.served) << answer;
    if (!c.served) {
      EXPECT_EQ(answer, "");
    }
    EXPECT_EQ(handled, before + (c.served ? 1 : 0));
    // Asked at accept, and once more at the complete request only when let in.
    EXPECT_EQ(asked, c.served ? 2 : 0);
  }
}

}  // namespace
}  // namespace kelvo
