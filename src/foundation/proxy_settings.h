// The proxy the user's browser uses (Windows' Internet Options), and which proxy a request address goes through.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.h"

namespace kelvo {

// The user's settings as WinHttpGetIEProxyConfigForCurrentUser gives them.
struct browserProxySettings {
  bool AutoDetect = false;    // "Automatically detect settings" (WPAD)
  std::string AutoConfigURL;  // "Use setup script" (a PAC file)
  std::string Servers;        // "proxy:8080" or "http=p1:80;https=p2:443"; empty: none
  std::string Bypass;         // "<local>;*.corp.example;10.*"
};

// Where a request goes.
struct requestTarget {
  std::string URL;
  std::string Scheme;  // lower case
  std::string Host;    // without brackets for IPv6
  int Port = 0;
};

// What an automatic configuration (PAC script or WPAD) answered for one address: a proxy list and
// bypass list in the same forms as the settings', or nothing when it says to go direct.
struct autoProxyAnswer {
  std::string Servers;
  std::string Bypass;
};
using autoProxyResolver = std::function<Result<autoProxyAnswer>(const browserProxySettings&, const std::string& url)>;

// The user's browser settings; nullopt where there are none (POSIX, or none for this user).
std::optional<browserProxySettings> browserProxy();

// WinHttpGetProxyForUrl with the settings' script or auto-detection (Windows); an error elsewhere.
Result<autoProxyAnswer> resolveAutoProxy(const browserProxySettings& settings, const std::string& url);

// The proxy for `target` by the browser's settings, as curl takes it ("http://proxy:8080"), or empty
// for a direct connection. In order:
// - loopback addresses (localhost, 127.0.0.0/8, ::1) never go through a proxy;
// - with auto-detection or a script, `resolve` decides for this address; when it fails, the static
//   settings below decide, as WinHTTP's own users fall back to them;
// - a host on the bypass list goes direct;
// - otherwise the list's entry for the scheme ("https=..."), else its entry without a scheme.
std::string proxyForTarget(const browserProxySettings& settings, const requestTarget& target,
                           const autoProxyResolver& resolve);

// The proxy list's entry for `scheme`, as curl takes it, or empty. Entries are separated by ";" or
// white space and written [<scheme>=][<scheme>://]<server>[:<port>].
std::string proxyFromServerList(std::string_view servers, std::string_view scheme);

// Whether `target` is on the bypass list: entries separated by ";" or white space, each a host pattern
// where "*" stands for any run of characters, compared without regard to letter case, optionally with
// "scheme://" in front (then only for that scheme) and ":port" behind (then only for that port);
// "<local>" stands for every host name without a dot.
bool onBypassList(std::string_view bypass, const requestTarget& target);

}  // namespace kelvo
