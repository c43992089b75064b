// The browser's proxy settings on Windows reaching the HTTP client: the user's Internet Options in the registry.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/http_client.h"
#include "foundation/proxy_settings.h"
#include "loopback_server.h"
#include "test_support.h"

namespace kelvo {
namespace {

using testing::loopbackServer;
using testing::scopedEnv;

constexpr const wchar_t* kConnections = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr const wchar_t* kValue = L"DefaultConnectionSettings";

// The user's Internet Options for the test's length, as the Internet Options dialog stores them: the
// "DefaultConnectionSettings" record (a version, a counter, the flags direct 1, proxy 2, script 4,
// auto-detect 8, then the proxy list, the bypass list and the script address, each after its length).
// What was there before comes back at the end.
class scopedInternetOptions {
 public:
  scopedInternetOptions(std::uint32_t flags, const std::string& servers, const std::string& bypass,
                        const std::string& script) {
    std::vector<BYTE> old(4096);
    DWORD size = static_cast<DWORD>(old.size());
    if (RegGetValueW(HKEY_CURRENT_USER, kConnections, kValue, RRF_RT_REG_BINARY, nullptr, old.data(), &size) ==
        ERROR_SUCCESS) {
      old.resize(size);
      old_ = old;
    }
    std::vector<BYTE> record;
    auto put32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) record.push_back(static_cast<BYTE>(v >> (8 * i)));
    };
    auto putText = [&](const std::string& s) {
      put32(static_cast<std::uint32_t>(s.size()));
      record.insert(record.end(), s.begin(), s.end());
    };
    put32(0x46);
    put32(1);
    put32(flags);
    putText(servers);
    putText(bypass);
    putText(script);
    record.resize(record.size() + 32, 0);
    EXPECT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kConnections, kValue, REG_BINARY, record.data(),
                              static_cast<DWORD>(record.size())),
              ERROR_SUCCESS);
  }
  ~scopedInternetOptions() {
    if (old_) {
      RegSetKeyValueW(HKEY_CURRENT_USER, kConnections, kValue, REG_BINARY, old_->data(),
                      static_cast<DWORD>(old_->size()));
    } else {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, kConnections, kValue);
    }
  }
  scopedInternetOptions(const scopedInternetOptions&) = delete;
  scopedInternetOptions& operator=(const scopedInternetOptions&) = delete;

 private:
  std::optional<std::vector<BYTE>> old_;
};

constexpr std::uint32_t kProxyFlags = 0x01 | 0x02;
constexpr std::uint32_t kScriptFlags = 0x01 | 0x04;

// A proxy stand-in on loopback that answers every request itself and records what it was asked.
class proxyStandIn {
 public:
  explicit proxyStandIn(const std::string& answer) {
    // Routed handlers rather than a pre-routing one: those see the request's body too.
    auto answerAll = [this, answer](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back(req.method + " " + req.target + " " + req.body);
      res.set_content(answer, "application/json");
    };
    server_.server.Get(".*", answerAll);
    server_.server.Post(".*", answerAll);
    server_.start();
  }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  loopbackServer server_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

class cleanProxyEnv {
  scopedEnv a_{"HTTP_PROXY", ""}, b_{"http_proxy", ""}, c_{"HTTPS_PROXY", ""}, d_{"https_proxy", ""},
      e_{"NO_PROXY", ""}, f_{"no_proxy", ""};
};

httpRequest enrollmentPost(const std::string& url) {
  httpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = "email=a%40b.example&password=p";
  return req;
}

httpRequest get(const std::string& url) {
  httpRequest req;
  req.url = url;
  return req;
}

TEST(browserProxyWin, theUsersProxyCarriesTheEnrollmentRequestAndTheBypassListGoesDirect) {
  cleanProxyEnv clean;
  proxyStandIn proxy(R"({"status":"success"})");
  loopbackServer local;
  local.server.Get("/here",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  local.start();
  scopedInternetOptions options(kProxyFlags, proxy.hostPort(), "bypassed.invalid;<local>", "");

  const auto settings = browserProxy();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->Servers, proxy.hostPort());
  EXPECT_EQ(settings->Bypass, "bypassed.invalid;<local>");

  auto reply = httpFetch(enrollmentPost("http://accounts.kelvo-test.invalid/api/agent_login.php"));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->body, R"({"status":"success"})");
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_EQ(proxy.seen()[0],
            "POST http://accounts.kelvo-test.invalid/api/agent_login.php email=a%40b.example&password=p");

  // On the bypass list, by name and as a local name: direct, so the name is looked up and not found.
  for (const char* url : {"http://bypassed.invalid/x", "http://kelvo-intranet-test/x"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(httpFetch(get(url)));
  }
  // The loopback UI's address is never sent through a proxy.
  auto here = httpFetch(get(local.url("/here")));
  ASSERT_TRUE(here) << here.error().text();
  EXPECT_EQ(here->body, "direct");
  EXPECT_EQ(proxy.seen().size(), 1u);
}

TEST(browserProxyWin, theEnvironmentKeepsItsMeaning) {
  cleanProxyEnv clean;
  proxyStandIn browsers("browser"), environments("environment");
  scopedInternetOptions options(kProxyFlags, browsers.hostPort(), "", "");
  scopedEnv http("HTTP_PROXY", "http://" + environments.hostPort());
  auto reply = httpFetch(get("http://accounts.kelvo-test.invalid/a"));
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->body, "environment");
  EXPECT_TRUE(browsers.seen().empty());
}

// A proxy script served on loopback: Wine's WinHTTP downloads it and runs it with its JScript engine.
TEST(browserProxyWin, aProxyScriptDecidesPerAddress) {
  cleanProxyEnv clean;
  proxyStandIn proxy("via script");
  loopbackServer scripts;
  const std::string pac = "function FindProxyForURL(url, host) {\n"
                          "  if (shExpMatch(host, \"*.direct.invalid\")) return \"DIRECT\";\n"
                          "  return \"PROXY " +
                          proxy.hostPort() + "\";\n}\n";
  scripts.server.Get("/proxy.pac", [pac](const httplib::Request&, httplib::Response& res) {
    res.set_content(pac, "application/x-ns-proxy-autoconfig");
  });
  scripts.start();
  scopedInternetOptions options(kScriptFlags, "", "", scripts.url("/proxy.pac"));

  auto viaScript = httpFetch(get("http://accounts.kelvo-test.invalid/b"));
  ASSERT_TRUE(viaScript) << viaScript.error().text();
  EXPECT_EQ(viaScript->body, "via script");
  EXPECT_FALSE(httpFetch(get("http://www.direct.invalid/c")));
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_EQ(proxy.seen()[0], "GET http://accounts.kelvo-test.invalid/b ");
}

}  // namespace
}  // namespace kelvo
