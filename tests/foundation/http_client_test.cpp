// The general HTTP client against local servers: redirects, gzip, heads, proxies, time limits.
#include "foundation/http_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "loopback_server.h"
#include "test_support.h"

namespace kelvo {
namespace {

using testing::loopbackServer;
using testing::scopedEnv;

// What a test server saw of one request.
struct seenRequest {
  std::string method;
  std::string target;
  std::string body;
  std::string contentType;
  std::string host;
  bool hasExpect = false;
  std::string acceptEncoding;
};

class recorder {
 public:
  void add(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seenRequest s{req.method,
                  req.target,
                  req.body,
                  req.get_header_value("Content-Type"),
                  req.get_header_value("Host"),
                  req.has_header("Expect"),
                  req.get_header_value("Accept-Encoding")};
    seen_.push_back(s);
  }
  std::vector<seenRequest> all() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<seenRequest> seen_;
};

// No proxy from the developer's own environment may reach these tests.
httpRequest request(std::string method, std::string url, std::string body = "", int stallSeconds = 0) {
  httpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  req.stallSeconds = stallSeconds;
  return req;
}

class cleanProxyEnv {
  scopedEnv a_{"HTTP_PROXY", ""}, b_{"http_proxy", ""}, c_{"HTTPS_PROXY", ""}, d_{"https_proxy", ""},
      e_{"NO_PROXY", ""}, f_{"no_proxy", ""}, g_{"ALL_PROXY", ""}, h_{"all_proxy", ""};
};

class HTTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      seen.add(req);
      res.set_content("echo", "text/plain");
    };
    srv.server.Get("/echo", echo);
    srv.server.Post("/echo", echo);
    auto redirect = [this](const httplib::Request& req, httplib::Response& res) {
      seen.add(req);
      res.set_redirect("/echo", std::stoi(req.matches[1]));
    };
    srv.server.Get(R"(/r/(\d+))", redirect);
    srv.server.Post(R"(/r/(\d+))", redirect);
    srv.server.Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("end of chain", "text/plain");
      } else {
        res.set_redirect("/chain/" + std::to_string(n - 1), 302);
      }
    });
    srv.server.Get("/to-file",
                   [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/hosts", 302); });
    srv.server.Get("/gone", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("gone\n", "text/plain");
    });
    srv.server.Get("/gzip", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Accept-Encoding", req.get_header_value("Accept-Encoding"));
      res.set_header("Content-Encoding", "gzip");
      res.set_content(testing::readFile(testing::fixturePath("http/lines.txt.gz")), "text/plain");
    });
    srv.server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        // The head is out; the body never comes until the test lets go.
        std::unique_lock lock(stallMu);
        stallCv.wait_for(lock, std::chrono::seconds(60), [this] { return stallReleased; });
        sink.done();
        return true;
      });
    });
    srv.start();
  }

  void TearDown() override { releaseStall(); }
  void releaseStall() {
    std::lock_guard lock(stallMu);
    stallReleased = true;
    stallCv.notify_all();
  }

  cleanProxyEnv env;
  recorder seen;
  std::mutex stallMu;
  std::condition_variable stallCv;
  bool stallReleased = false;
  loopbackServer srv;
};

TEST_F(HTTPClientTest, RedirectsChangeMethodAndBodyByStatus) {
  struct {
    int status;
    std::string method;
    std::string body;
    std::string contentType;
  } cases[] = {
      {301, "GET", "", ""},
      {302, "GET", "", ""},
      {303, "GET", "", ""},
      {307, "POST", "a=1&b=two", "application/x-www-form-urlencoded"},
      {308, "POST", "a=1&b=two", "application/x-www-form-urlencoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    httpRequest req;
    req.method = "POST";
    req.url = srv.url("/r/" + std::to_string(c.status));
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = "a=1&b=two";
    size_t before = seen.all().size();
    auto reply = httpFetch(req);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->head.status, 200);
    EXPECT_EQ(reply->body, "echo");
    auto all = seen.all();
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_EQ(all[before].method, "POST");
    EXPECT_EQ(all[before].body, "a=1&b=two");
    const auto& followed = all[before + 1];
    EXPECT_EQ(followed.target, "/echo");
    EXPECT_EQ(followed.method, c.method);
    EXPECT_EQ(followed.body, c.body);
    EXPECT_EQ(followed.contentType, c.contentType);
  }
}

TEST_F(HTTPClientTest, FollowsTenRedirectsAndFailsOnTheEleventh) {
  auto ten = httpFetch(request("GET", srv.url("/chain/10")));
  ASSERT_TRUE(ten) << ten.error().text();
  EXPECT_EQ(ten->body, "end of chain");

  auto eleven = httpFetch(request("GET", srv.url("/chain/11")));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().text(), "Get \"" + srv.url("/chain/0") + "\": stopped after 10 redirects");
}

TEST_F(HTTPClientTest, RedirectToAnotherSchemeIsRefused) {
  auto reply = httpFetch(request("GET", srv.url("/to-file")));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text().starts_with("Get \"file:///etc/hosts\": ")) << reply.error().text();
}

TEST_F(HTTPClientTest, GzipIsAskedForAndUnpacked) {
  auto reply = httpFetch(request("GET", srv.url("/gzip")));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->body, testing::readFile(testing::fixturePath("http/lines.txt")));
  // The declared length is that of the packed body, so none is reported.
  EXPECT_FALSE(reply->head.contentLength);
}

TEST_F(HTTPClientTest, HeadCarriesStatusTextAndLength) {
  auto reply = httpFetch(request("GET", srv.url("/gone")));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->head.status, 404);
  EXPECT_EQ(reply->head.statusText, "404 Not Found");
  EXPECT_EQ(reply->head.contentLength, 5);
  EXPECT_EQ(reply->body, "gone\n");
}

TEST_F(HTTPClientTest, PostSendsBodyAsGivenWithoutExpectOrInventedType) {
  httpRequest req = request("POST", srv.url("/echo"), "raw body");
  ASSERT_TRUE(httpFetch(req));
  auto all = seen.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].body, "raw body");
  EXPECT_EQ(all[0].contentType, "");
  EXPECT_FALSE(all[0].hasExpect);
  EXPECT_EQ(all[0].acceptEncoding, "gzip");
}

TEST_F(HTTPClientTest, CallbackErrorsStopTheTransfer) {
  bool bodySeen = false;
  auto st = httpSend(
      request("GET", srv.url("/gzip")), [](const httpResponseHead&) -> Status { return fail("disk full"); },
      [&](std::span<const char>) -> Status {
        bodySeen = true;
        return {};
      });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "disk full");
  EXPECT_FALSE(bodySeen);

  int pieces = 0;
  st = httpSend(
      request("GET", srv.url("/gzip")), [](const httpResponseHead&) -> Status { return {}; },
      [&](std::span<const char>) -> Status {
        ++pieces;
        return fail("write failed");
      });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write failed");
  EXPECT_EQ(pieces, 1);
}

TEST_F(HTTPClientTest, RefusedConnectionNamesMethodAndAddress) {
  loopbackServer gone;
  gone.start();
  std::string url = gone.url("/x");
  gone.stop();
  auto reply = httpFetch(request("POST", url));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text().starts_with("Post \"" + url + "\": ")) << reply.error().text();
}

TEST_F(HTTPClientTest, StalledReplyFailsWhenAsked) {
  bool headSeen = false;
  auto st = httpSend(
      request("GET", srv.url("/stall"), "", 1),
      [&](const httpResponseHead& head) -> Status {
        headSeen = head.status == 200;
        return {};
      },
      [](std::span<const char>) -> Status { return {}; });
  releaseStall();
  ASSERT_FALSE(st);
  EXPECT_TRUE(headSeen);
  EXPECT_TRUE(st.error().text().starts_with("Get \"" + srv.url("/stall") + "\": ")) << st.error().text();
}

TEST(HTTPClientProxy, ProxyComesFromTheEnvironment) {
  recorder proxySeen, targetSeen;
  loopbackServer proxy, target;
  proxy.server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    proxySeen.add(req);
    if (req.method == "CONNECT") {
      res.status = 403;  // no tunnel: the request ends here
    } else {
      res.set_content("via proxy", "text/plain");
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  target.server.Get("/a", [&](const httplib::Request& req, httplib::Response& res) {
    targetSeen.add(req);
    res.set_content("direct", "text/plain");
  });
  proxy.start();
  target.start();
  const std::string proxyAddr = proxy.origin();
  const std::string hostPort = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string direct = target.url("/a");

  struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    std::string proxyTarget;  // what the proxy sees; empty: the request goes direct
  } cases[] = {
      {"HTTP_PROXY for http",
       {{"HTTP_PROXY", proxyAddr}},
       "http://kelvo-test.invalid/a?q=1",
       "http://kelvo-test.invalid/a?q=1"},
      {"http_proxy for http",
       {{"http_proxy", proxyAddr}},
       "http://kelvo-test.invalid/b",
       "http://kelvo-test.invalid/b"},
      {"proxy without scheme",
       {{"HTTP_PROXY", hostPort}},
       "http://kelvo-test.invalid/c",
       "http://kelvo-test.invalid/c"},
      {"HTTPS_PROXY for https", {{"HTTPS_PROXY", proxyAddr}}, "https://kelvo-test.invalid/d", "kelvo-test.invalid:443"},
      {"https_proxy for https", {{"https_proxy", proxyAddr}}, "https://kelvo-test.invalid/e", "kelvo-test.invalid:443"},
      {"HTTPS_PROXY is not for http", {{"HTTPS_PROXY", proxyAddr}}, direct, ""},
      {"ALL_PROXY is not read", {{"ALL_PROXY", proxyAddr}}, direct, ""},
      {"NO_PROXY bypasses", {{"HTTP_PROXY", proxyAddr}, {"NO_PROXY", "127.0.0.1"}}, direct, ""},
      {"no_proxy bypasses", {{"HTTP_PROXY", proxyAddr}, {"no_proxy", "example.org,127.0.0.1"}}, direct, ""},
      {"NO_PROXY for other hosts", {{"HTTP_PROXY", proxyAddr}, {"NO_PROXY", "example.org"}}, direct, direct},
      // As people write it: a port, "*" inside a list, a wildcard domain, brackets.
      {"NO_PROXY host:port",
       {{"HTTP_PROXY", proxyAddr}, {"NO_PROXY", "127.0.0.1:" + std::to_string(target.port())}},
       direct,
       ""},
      {"NO_PROXY * in a list", {{"HTTP_PROXY", proxyAddr}, {"NO_PROXY", "example.org, *"}}, direct, ""},
      {"NO_PROXY *.domain",
       {{"HTTP_PROXY", proxyAddr}, {"NO_PROXY", "example.org,*.localhost"}},
       "http://kelvo.localhost:" + std::to_string(target.port()) + "/a",
       ""},
      {"NO_PROXY *.domain for other hosts", {{"HTTP_PROXY", proxyAddr}, {"NO_PROXY", "*.example.org"}}, direct, direct},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cleanProxyEnv clean;
    std::vector<std::unique_ptr<scopedEnv>> vars;
    for (const auto& [name, value] : c.env) vars.push_back(std::make_unique<scopedEnv>(name, value));
    size_t proxyBefore = proxySeen.all().size(), targetBefore = targetSeen.all().size();

    auto reply = httpFetch(request("GET", c.url));

    auto viaProxy = proxySeen.all();
    auto atTarget = targetSeen.all();
    if (c.proxyTarget.empty()) {
      ASSERT_TRUE(reply) << reply.error().text();
      EXPECT_EQ(reply->body, "direct");
      EXPECT_EQ(viaProxy.size(), proxyBefore);
      EXPECT_EQ(atTarget.size(), targetBefore + 1);
    } else {
      ASSERT_EQ(viaProxy.size(), proxyBefore + 1);
      EXPECT_EQ(viaProxy.back().target, c.proxyTarget);
      EXPECT_EQ(atTarget.size(), targetBefore);
      if (c.url.starts_with("https:")) {
        EXPECT_EQ(viaProxy.back().method, "CONNECT");
        EXPECT_FALSE(reply);
      } else {
        ASSERT_TRUE(reply) << reply.error().text();
        EXPECT_EQ(reply->body, "via proxy");
      }
    }
  }
}

TEST(HTTPClientProxy, noProxyListInTheFormsCurlMatches) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"example.org,127.0.0.1", "example.org,127.0.0.1"},
      {"*", "*"},
      {"example.org,*", "*"},
      {" a.example , * ", "*"},
      {"*.corp.example", "corp.example"},
      {".corp.example,..x.example", "corp.example,x.example"},
      {"proxy.corp.example:8080,10.0.0.1:3128", "proxy.corp.example,10.0.0.1"},
      {"[::1]:8080,[fe80::1],::1,fe80::2", "::1,fe80::1,::1,fe80::2"},
      {"10.0.0.0/8 192.168.0.0/16\tlocalhost", "10.0.0.0/8,192.168.0.0/16,localhost"},
      {",, *.a.example:443 ,", "a.example"},
  };
  for (const auto& [written, curl] : cases) EXPECT_EQ(curlNoProxyList(written), curl) << "[" << written << "]";
}

// A listener whose connections are accepted by the system but never answered: a TLS handshake
// against it never completes.
TEST(HTTPClientTLS, HandshakeThatNeverCompletesIsAbandoned) {
  cleanProxyEnv clean;
  httplib::Server silent;
  int port = silent.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";

  auto reply = httpFetch(request("GET", url));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "Get \"" + url + "\": TLS handshake timeout");

  // Serve the queued connection (already closed by the client) so the listener can be stopped.
  std::thread serve([&] { silent.listen_after_bind(); });
  while (!silent.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  silent.stop();
  serve.join();
}

TEST(HTTPClientURL, ParseURLGivesSchemeAndAuthority) {
  struct {
    std::string url;
    std::string scheme;
    std::string authority;
  } good[] = {
      {"https://accounts.example.com/modules/api", "https", "accounts.example.com"},
      {"HTTP://Host.Example:8080/a/b?c=d", "http", "Host.Example:8080"},
      {"https://127.0.0.1:9/", "https", "127.0.0.1:9"},
  };
  for (const auto& c : good) {
    auto parts = parseURL(c.url);
    ASSERT_TRUE(parts) << c.url << ": " << parts.error().text();
    EXPECT_EQ(parts->scheme, c.scheme);
    EXPECT_EQ(parts->authority, c.authority);
  }
  for (std::string bad : {"https://host:port/", "no scheme here", "", "http:////h/x", "https:h/x"}) {
    auto parts = parseURL(bad);
    ASSERT_FALSE(parts) << bad;
    EXPECT_TRUE(parts.error().text().starts_with("parse \"" + bad + "\": ")) << parts.error().text();
  }
}

// The client accepts one to three slashes after the scheme, in any letter case: the parser's reading,
// written back, is the one the transfer uses.
TEST(HTTPClientURL, theSchemeIsTheParsersWhateverTheSlashesAndLetterCase) {
  struct row {
    std::string url;
    std::string scheme;
    std::string normalized;
  };
  for (const auto& [url, scheme, normalized] : {
           row{"http:/h/x.img", "http", "http://h/x.img"},
           row{"http://h/x.img", "http", "http://h/x.img"},
           row{"http:///h/x.img", "http", "http://h/x.img"},
           row{"HTTP:/h/x.img", "http", "http://h/x.img"},
           row{"HtTp:///h/x.img", "http", "http://h/x.img"},
           row{"HTTPS://h:8443/x.img?v=1", "https", "https://h:8443/x.img?v=1"},
           row{"https:/h/x.img", "https", "https://h/x.img"},
           row{"ftp://h/x.img", "ftp", "ftp://h/x.img"},
       }) {
    auto parts = parseURL(url);
    ASSERT_TRUE(parts) << url << ": " << parts.error().text();
    EXPECT_EQ(parts->scheme, scheme) << url;
    EXPECT_EQ(parts->normalized, normalized) << url;
    EXPECT_EQ(parts->authority, normalized.find(":8443") != std::string::npos ? "h:8443" : "h") << url;
  }
}

TEST(HTTPClientURL, credentialsNeverReachATextAboutTheAddress) {
  struct row {
    std::string url;
    std::string shown;
  };
  for (const auto& [url, shown] : {
           row{"https://user:s3cret@h/x.img", "https://h/x.img"},
           row{"https://user@h:8443/x.img?q=1", "https://h:8443/x.img?q=1"},
           row{"http:/user:s3cret@h/x.img", "http://h/x.img"},
           row{"https://h/x.img", "https://h/x.img"},
           row{"HTTP://h/a@b.img", "HTTP://h/a@b.img"},  // an "@" in the path is no credential
           // Addresses the parser refuses keep no credentials either.
           row{"https://user:s3cret@h:port/x.img", "https://h:port/x.img"},
           row{"https://user:s3/cret@h:port/x.img", "https://h:port/x.img"},
           row{"user:s3cret@h/x.img", "h/x.img"},
           row{"no address", "no address"},
       }) {
    EXPECT_EQ(urlWithoutCredentials(url), shown) << url;
  }
  // A transfer that fails names its address without them, and so does a refusal of the parser.
  httpRequest request;
  request.url = "http://user:s3cret@127.0.0.1:1/x.img";
  auto reply = httpFetch(request);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text().starts_with("Get \"http://127.0.0.1:1/x.img\": ")) << reply.error().text();
  auto parsed = parseURL("https://user:s3cret@h:port/x.img");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text().find("s3cret"), std::string::npos) << parsed.error().text();
}

TEST(HTTPClientForm, FormEncodeSortsAndEscapes) {
  EXPECT_EQ(formEncode({{"password", " p&w=d "}, {"email", "a+b@example.com"}, {"hostname", ""}}),
            "email=a%2Bb%40example.com&hostname=&password=+p%26w%3Dd+");
  EXPECT_EQ(formEncode({{"name", "Zoë ~._-"}}), "name=Zo%C3%AB+~._-");
  EXPECT_EQ(formEncode({}), "");
}

}  // namespace
}  // namespace kelvo
