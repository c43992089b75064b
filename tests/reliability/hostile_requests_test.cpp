// The loopback server against requests no browser sends: bodies past the limit in every framing,
// broken request lines and headers, a client that never finishes. Each is refused without reaching a
// handler, and the server keeps serving. (Host, Origin, content type and the plain oversized body are
// covered by the web UI's own tests; here each refusal is followed by a request that must succeed.)
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "raw_connection.h"
#include "recovery/jobs.h"
#include "recovery/recovery_api.h"
#include "test_support.h"
#include "ui_session.h"
#include "webui/local_server.h"
#include "webui/logo.h"
#include "webui/loopback_socket.h"
#include "webui/response_writers.h"

namespace kelvo {
namespace {

using testing::fakeTools;
using testing::rawConnection;
using testing::scopedEnv;
using testing::tempDir;
using namespace std::string_literals;

// The status code of the first answer in `answer`, 0 when there is none.
int firstStatus(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

class hostileRequests : public ::testing::Test {
 protected:
  hostileRequests() {
    tools.install("rundll32.exe");
    server.open("/enroll", "openEnrollUI");
    port = testing::listeningPort(server);
    host = "127.0.0.1:" + std::to_string(port);
    const testing::uiSession session = testing::openSession(server);
    cookie = session.cookie;
    token = session.token;
  }

  routeTable testRoutes() {
    auto count = [this](const char* text) {
      return [this, text](const webRequest& req, webReply& res) {
        ++handled;
        largestBody = std::max(largestBody.load(), req.body.size());
        res.setContent(text, "text/plain");
      };
    };
    return {
        {.path = "/enroll", .handler = count("enroll"), .formTokenPost = true, .methods = {"GET", "POST"}},
        {.path = "/recovery/api/start", .handler = count("start"), .jsonPostOnly = true, .methods = {"POST"}},
        {.path = "/recovery/api/status",
         .handler = [this](const webRequest& req, webReply& res) { handleRecoveryStatus(jobs, req, res); },
         .methods = {"GET"}},
        {.path = kLogoPath, .handler = handleLogo, .withoutSession = true},
    };
  }

  // A request any page of ours makes; it must be answered normally.
  void expectStillServing() {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(std::chrono::seconds(15));
    auto res = cli.Get("/recovery/api/status?job_id=none", {{"Cookie", cookie}, {kSessionHeader, token}});
    ASSERT_TRUE(res) << "the server no longer answers";
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"message\":\"job not found\",\"status\":\"fail\"}\n");
  }

  std::string post(const std::string& path, const std::string& extraHeaders) {
    return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie + "\r\n" + kSessionHeader + ": " +
           token + "\r\nContent-Type: application/json\r\n" + extraHeaders + "\r\n";
  }

  tempDir data;
  scopedEnv programData{"ProgramData", data.path()};
  fakeTools tools;
  scopedEnv path{"PATH", tools.dir()};
  recoveryJobs jobs;
  int port = 0;
  std::string host;
  std::string cookie;
  std::string token;
  std::atomic<int> handled{0};
  std::atomic<std::size_t> largestBody{0};
  // Last, so it stops before what its handlers use goes.
  localServer server{[](const std::string&) {}, testRoutes()};
};

// Bodies far past the server's limit, however they are framed: none reaches a handler.
TEST_F(hostileRequests, bodiesPastTheLimitAreRefusedInEveryFraming) {
  const std::string megabyte(1 << 20, 'x');
  struct row {
    const char* name;
    std::string head;
    int bodyMegabytes;
    bool chunked;
    bool closeAfter;  // the client ends its sending side after the body
  };
  const row rows[] = {
      {"declared length past the limit", post("/recovery/api/start", "Content-Length: 8388608\r\n"), 8, false, false},
      {"declared length of a terabyte, never sent", post("/recovery/api/start", "Content-Length: 1099511627776\r\n"), 0,
       false, false},
      {"chunked", post("/recovery/api/start", "Transfer-Encoding: chunked\r\n"), 8, true, false},
      {"chunked, mixed case", post("/recovery/api/start", "Transfer-Encoding: Chunked\r\n"), 8, true, false},
      // Without a declared length a request has no body: what follows must not be read as one.
      {"no length, bytes until the connection closes", post("/recovery/api/start", ""), 8, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    rawConnection conn(port);
    ASSERT_TRUE(conn.open());
    bool open = conn.send(r.head);
    for (int i = 0; open && i < r.bodyMegabytes; ++i) {
      if (r.chunked) open = conn.send("100000\r\n");
      open = open && conn.send(megabyte);
      if (r.chunked) open = open && conn.send("\r\n");
    }
    if (open && r.chunked) conn.send("0\r\n\r\n");
    if (r.closeAfter) conn.finishSending();
    const int status = firstStatus(conn.answer());
    if (!r.closeAfter) {
      EXPECT_TRUE(status >= 400 && status < 500) << "answered " << status;
    }
    EXPECT_EQ(largestBody, 0u) << "a handler was given a body past the limit";
    if (!r.closeAfter) {
      EXPECT_EQ(handled, 0);
    }
    expectStillServing();
  }
}

// What is left of a request line or a header after a broken client, a scanner or a fuzzer.
TEST_F(hostileRequests, brokenRequestsAreRefusedAndServingGoesOn) {
  const std::string longTarget = "/recovery/api/status?job_id=" + std::string(20000, 'a');
  struct row {
    const char* name;
    std::string bytes;
  };
  const row rows[] = {
      {"not HTTP", "GARBAGE\r\n\r\n"},
      {"method only", "GET\r\n\r\n"},
      {"no version", "GET /recovery/api/status?job_id=x\r\n\r\n"},
      {"four words", "GET /recovery/api/status?job_id=x HTTP/1.1 extra\r\nHost: " + host + "\r\n\r\n"},
      {"empty lines only", "\r\n\r\n\r\n"},
      {"NUL bytes", "GET /recovery/api/status\0?job_id=x HTTP/1.1\r\nHost: "s + host + "\r\n\r\n"},
      {"binary junk", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\xff\xfe"s},
      {"request line past the limit", "GET " + longTarget + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"},
      {"header line past the limit",
       "GET /enroll HTTP/1.1\r\nHost: " + host + "\r\nX-Long: " + std::string(20000, 'h') + "\r\n\r\n"},
      {"bad chunk size", post("/recovery/api/start", "Transfer-Encoding: chunked\r\n") + "zz\r\n{}\r\n0\r\n\r\n"},
      {"negative length", post("/recovery/api/start", "Content-Length: -1\r\n") + "{}"},
      {"unfinished head", "GET /enroll HTTP/1.1\r\nHost: " + host + "\r\nX-Half: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    rawConnection conn(port);
    ASSERT_TRUE(conn.open());
    conn.send(r.bytes);
    const int status = firstStatus(conn.answer());
    EXPECT_TRUE(status == 0 || (status >= 400 && status < 500)) << "answered " << status;
    EXPECT_EQ(handled, 0);
    expectStillServing();
  }
}

// A client that opens connections and never finishes its request holds only its own connections.
TEST_F(hostileRequests, stalledClientsDoNotHoldUpOthers) {
  std::vector<std::unique_ptr<rawConnection>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<rawConnection>(port));
    ASSERT_TRUE(stalled.back()->open());
    ASSERT_TRUE(stalled.back()->send(post("/recovery/api/start", "Content-Length: 100\r\n") + "{\"disk"));
  }
  for (int i = 0; i < 5; ++i) expectStillServing();
  EXPECT_EQ(handled, 0);
}

// Many clients that trickle a request a byte at a time, each on its own connection: they hold
// neither the workers nor the door, a browser's request is still answered, and each trickler is
// cut off once its head has taken longer than the server allows.
TEST_F(hostileRequests, tricklingConnectionsByTheThousandDoNotLockTheUI) {
  const size_t count = 1100;
  // Wine builds the owner table by reading every descriptor link of every Wine process for each of
  // its rows: with these sockets open, one read of 2 207 rows took 52 s. Under Wine the owner check
  // therefore reads a table in which this process's user owns every client port; the system's own
  // table is read in the other tests.
  struct systemTableBack {
    ~systemTableBack() { setTcpOwnerSourceForTesting({}, {}); }
  } restore;
  if (testing::underWine()) {
    setTcpOwnerSourceForTesting(
        [serverPort = port] {
          std::vector<tcpOwnerRow> rows;
          for (int p = 1; p <= 0xFFFF; ++p)
            rows.push_back({.localAddr = 0x7F000001,
                            .localPort = p,
                            .remoteAddr = 0x7F000001,
                            .remotePort = serverPort,
                            .owner = 1,
                            .state = tcpState::established,
                            .attached = true});
          return rows;
        },
        [](std::uint64_t owner) { return owner == 1; });
  }
  const std::string head = "GET /enroll HTTP/1.1\r\nHost: " + host + "\r\nX-Slow: ";
  std::vector<std::unique_ptr<rawConnection>> tricklers;
  for (size_t i = 0; i < count; ++i) {
    tricklers.push_back(std::make_unique<rawConnection>(port));
    ASSERT_TRUE(tricklers.back()->open()) << "connection " << i;
    tricklers.back()->send(head);
  }
  for (auto& t : tricklers) t->send("a");
  expectStillServing();
  for (auto& t : tricklers) t->send("b");
  expectStillServing();
  // None of them gets further than its time allows: each is answered 408 and closed.
  int timedOut = 0;
  for (size_t i = 0; i < tricklers.size(); i += 100) timedOut += firstStatus(tricklers[i]->answer()) == 408;
  EXPECT_EQ(timedOut, static_cast<int>((count + 99) / 100));
  EXPECT_EQ(handled, 0);
}

// A request line or header block of any length costs the server no more than its limit: it answers
// once the limit is passed and drops the rest unread.
TEST_F(hostileRequests, overlongLinesAreRefusedAtTheirLimit) {
  const std::string megabyte(1 << 20, 'a');
  struct row {
    const char* name;
    std::string start;
    int status;
  } rows[] = {
      {"request line", "GET /", 414},
      {"one header line", "GET /enroll HTTP/1.1\r\nHost: " + host + "\r\nX-Long: ", 431},
      {"many header lines", "GET /enroll HTTP/1.1\r\nHost: " + host + "\r\n", 431},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    rawConnection conn(port);
    ASSERT_TRUE(conn.open());
    conn.send(r.start);
    std::string filler = r.status == 414 || std::string_view(r.name) == "one header line" ? megabyte : "";
    if (filler.empty())
      for (int i = 0; filler.size() < megabyte.size(); ++i) filler += "X-" + std::to_string(i) + ": v\r\n";
    // 32 MiB offered; the server stops reading for a request once it has refused it.
    for (int i = 0; i < 32 && conn.send(filler); ++i) {
    }
    EXPECT_EQ(firstStatus(conn.answer()), r.status);
    expectStillServing();
  }
  EXPECT_EQ(handled, 0);
}

}  // namespace
}  // namespace kelvo
