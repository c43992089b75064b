// The browser's proxy settings decided per address: the server list's forms, the bypass list, scripts and loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/proxy_settings.h"

namespace kelvo {
namespace {

requestTarget target(std::string scheme, std::string host, int port) {
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // Scheme is copied because URL needs it too. Host can be moved because shown already holds its
  // own copy of the text.
  return {.URL = scheme + "://" + shown + ":" + std::to_string(port) + "/x",
          .Scheme = scheme,
          .Host = std::move(host),
          .Port = port};
}

// One row of the server list table. The name becomes part of the test's name, so it has to be
// unique in the suite and limited to letters, digits and underscores.
struct serverListCase {
  const char* name;
  const char* servers;
  const char* scheme;
  // The full proxy URL expected; an empty string means the list has no proxy for that scheme.
  const char* want;
};

class serverListTest : public ::testing::TestWithParam<serverListCase> {};

TEST_P(serverListTest, picksTheEntryForTheScheme) {
  EXPECT_EQ(proxyFromServerList(GetParam().servers, GetParam().scheme), GetParam().want);
}

// The lambda turns each row's name into the test's suffix, so a failure reads
// cases/serverListTest.picksTheEntryForTheScheme/perScheme rather than a bare index.
INSTANTIATE_TEST_SUITE_P(
    cases, serverListTest,
    ::testing::Values(serverListCase{"oneForAll", "proxy.corp:8080", "https", "http://proxy.corp:8080"},
                      serverListCase{"perScheme", "http=p1:80;https=p2:3128", "https", "http://p2:3128"},
                      serverListCase{"perSchemeHttp", "http=p1:80;https=p2:3128", "http", "http://p1:80"},
                      serverListCase{"schemeLettersAnyCase", "HTTPS=p2:3128", "https", "http://p2:3128"},
                      // A scheme's own entry wins over a general one, wherever it stands.
                      serverListCase{"ownEntryWins", "general:1 https=own:2", "https", "http://own:2"},
                      serverListCase{"generalWhenNoOwnEntry", "ftp=f:21;general:1", "https", "http://general:1"},
                      serverListCase{"noEntryForTheScheme", "http=p1:80", "https", ""},
                      serverListCase{"aServerWithItsScheme", "https=https://secure.corp:443", "https",
                                     "https://secure.corp:443"},
                      serverListCase{"whiteSpaceSeparates", "  http=p1:80 \t https=p2:81 ", "https", "http://p2:81"},
                      serverListCase{"empty", "", "https", ""}, serverListCase{"emptyValue", "https=", "https", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// One row of the bypass table. It carries a whole requestTarget instead of a host name because an
// entry may also name a scheme or a port, and then those have to match as well.
struct bypassCase {
  const char* name;
  const char* bypass;
  requestTarget to;
  bool bypassed;
};

class bypassTest : public ::testing::TestWithParam<bypassCase> {};

TEST_P(bypassTest, matches) { EXPECT_EQ(onBypassList(GetParam().bypass, GetParam().to), GetParam().bypassed); }

// The prefix "cases" can be used again here because gtest needs it to be unique only within one
// fixture class.
INSTANTIATE_TEST_SUITE_P(
    cases, bypassTest,
    ::testing::Values(
        bypassCase{"localMeansNoDot", "<local>", target("https", "intranet", 443), true},
        bypassCase{"localNotForDottedNames", "<local>", target("https", "api.example", 443), false},
        bypassCase{"localNotForAddresses", "<local>", target("https", "10.1.2.3", 443), false},
        bypassCase{"localNotForIPv6", "<local>", target("https", "fe80::1", 443), false},
        bypassCase{"exactHost", "api.example", target("https", "api.example", 443), true},
        bypassCase{"lettersAnyCase", "API.Example", target("https", "api.EXAMPLE", 443), true},
        bypassCase{"notASuffixWithoutWildcard", "example", target("https", "api.example", 443), false},
        bypassCase{"wildcardDomain", "*.corp.example", target("https", "git.corp.example", 443), true},
        bypassCase{"wildcardDomainNotTheBareDomain", "*.corp.example", target("https", "corp.example", 443), false},
        bypassCase{"wildcardAddress", "10.*", target("http", "10.20.30.40", 80), true},
        bypassCase{"wildcardAddressOtherNet", "10.*", target("http", "110.20.30.40", 80), false},
        bypassCase{"wildcardInTheMiddle", "api*.example", target("https", "api-eu.example", 443), true},
        bypassCase{"semicolonsAndBlanks", "a.example; b.example\tc.example", target("https", "c.example", 443), true},
        bypassCase{"withSchemeOnlyThatScheme", "http://plain.example", target("https", "plain.example", 443), false},
        bypassCase{"withSchemeMatching", "http://plain.example", target("http", "plain.example", 80), true},
        bypassCase{"withPortOnlyThatPort", "api.example:8443", target("https", "api.example", 443), false},
        bypassCase{"withPortMatching", "api.example:8443", target("https", "api.example", 8443), true},
        bypassCase{"bracketedIPv6", "[fe80::1]", target("https", "fe80::1", 443), true},
        bypassCase{"emptyList", "", target("https", "intranet", 443), false}),
    [](const auto& info) { return std::string(info.param.name); });

// The whole decision, with a script stand-in that records the addresses it was asked about.
struct decisionCase {
  // One row of the decision table: the settings and target go in, and both the chosen proxy and
  // whether the script was consulted are checked. A right answer reached by a needless script call
  // therefore still fails.
  const char* name;
  browserProxySettings settings;
  requestTarget to;
  // What the script answers: servers and bypass; "fail" as servers makes it fail.
  autoProxyAnswer scriptAnswer;
  // The proxy URL expected, or empty for a direct connection.
  std::string want;
  bool scriptAsked;
};

class proxyDecisionTest : public ::testing::TestWithParam<decisionCase> {};

// Runs the decision with a resolver made on the spot, so no script engine or network is involved
// and each row dictates what the script says.
TEST_P(proxyDecisionTest, decides) {
  const decisionCase& c = GetParam();
  std::vector<std::string> asked;
  // The address is recorded before the failure branch, so a script that fails still counts as
  // asked. The capture by reference is fine because asked outlives the call to proxyForTarget.
  auto resolve = [&](const browserProxySettings&, const std::string& url) -> Result<autoProxyAnswer> {
    asked.push_back(url);
    if (c.scriptAnswer.Servers == "fail") return fail("WinHttpGetProxyForUrl: error 12167");
    return c.scriptAnswer;
  };
  EXPECT_EQ(proxyForTarget(c.settings, c.to, resolve), c.want);
  EXPECT_EQ(asked, c.scriptAsked ? std::vector<std::string>{c.to.URL} : std::vector<std::string>{});
}

// With detection off and no script address, the server and bypass lists decide alone. The bypass
// list holds both a <local> entry and a wildcard, so one constant serves both kinds of row.
const browserProxySettings kStatic{
    .AutoDetect = false, .AutoConfigURL = "", .Servers = "proxy.corp:8080", .Bypass = "<local>;*.corp.example"};
// The static server differs from every server the script rows answer with, so the result shows who
// decided: "fallback:3128" can only come from the static settings.
const browserProxySettings kScript{
    .AutoDetect = false, .AutoConfigURL = "http://wpad.corp/proxy.pac", .Servers = "fallback:3128", .Bypass = ""};
// There is no static server to fall back on, so a failed detection has to end in a direct
// connection.
const browserProxySettings kDetect{.AutoDetect = true, .AutoConfigURL = "", .Servers = "", .Bypass = ""};

INSTANTIATE_TEST_SUITE_P(
    cases, proxyDecisionTest,
    ::testing::Values(
        decisionCase{"staticProxy", kStatic, target("https", "api.example", 443), {}, "http://proxy.corp:8080", false},
        decisionCase{"staticBypassed", kStatic, target("https", "git.corp.example", 443), {}, "", false},
        decisionCase{"staticLocalBypassed", kStatic, target("http", "intranet", 80), {}, "", false},
        decisionCase{"nothingSet", {}, target("https", "api.example", 443), {}, "", false},
        // Loopback never goes through a proxy, whatever the settings say, and no script is asked.
        decisionCase{"loopbackAddress", kStatic, target("http", "127.0.0.1", 8080), {}, "", false},
        decisionCase{"loopbackRange", kScript, target("http", "127.8.9.10", 8080), {}, "", false},
        decisionCase{"loopbackName", kDetect, target("http", "LocalHost", 8080), {}, "", false},
        decisionCase{"loopbackIPv6", kStatic, target("http", "::1", 8080), {}, "", false},
        decisionCase{"scriptProxy",
                     kScript,
                     target("https", "api.example", 443),
                     {"pac-proxy:8000", ""},
                     "http://pac-proxy:8000",
                     true},
        decisionCase{"scriptDirect", kScript, target("https", "api.example", 443), {"", ""}, "", true},
        decisionCase{"scriptListTakesTheFirst",
                     kScript,
                     target("https", "api.example", 443),
                     {"first:1;second:2", ""},
                     "http://first:1",
                     true},
        decisionCase{"scriptBypass", kScript, target("https", "in.corp", 443), {"pac-proxy:8000", "*.corp"}, "", true},
        // A script that cannot be had or run leaves the static settings to decide.
        decisionCase{"scriptFailsStaticDecides",
                     kScript,
                     target("https", "api.example", 443),
                     {"fail", ""},
                     "http://fallback:3128",
                     true},
        decisionCase{"autoDetectProxy",
                     kDetect,
                     target("http", "api.example", 80),
                     {"wpad-proxy:80", ""},
                     "http://wpad-proxy:80",
                     true},
        decisionCase{"autoDetectFailsNothingElse", kDetect, target("http", "api.example", 80), {"fail", ""}, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvo
