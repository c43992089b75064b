// The browser's proxy settings on Windows: WinHttpGetIEProxyConfigForCurrentUser and WinHttpGetProxyForUrl.
#include <windows.h>
#include <winhttp.h>

#include <mutex>

#include "foundation/format.h"
#include "foundation/proxy_settings.h"
#include "foundation/wide_text.h"

namespace kelvo {

namespace {

// Takes over a string WinHTTP allocated (GlobalFree is how it is given back).
std::string takeText(LPWSTR text) {
  if (!text) return {};
  std::string out = toUtf8(text);
  GlobalFree(text);
  return out;
}

// One session for every lookup: WinHTTP keeps a downloaded script and the auto-detection's result in it.
HINTERNET autoProxySession() {
  static HINTERNET session = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    session =
        WinHttpOpen(L"kelvo-tray", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  });
  return session;
}

}  // namespace

std::optional<browserProxySettings> browserProxy() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
  browserProxySettings out;
  out.AutoDetect = config.fAutoDetect != FALSE;
  out.AutoConfigURL = takeText(config.lpszAutoConfigUrl);
  out.Servers = takeText(config.lpszProxy);
  out.Bypass = takeText(config.lpszProxyBypass);
  return out;
}

Result<autoProxyAnswer> resolveAutoProxy(const browserProxySettings& settings, const std::string& url) {
  HINTERNET session = autoProxySession();
  if (!session) return fail(errorf("WinHttpOpen: %s", systemErrorText(GetLastError())));
  const std::wstring script = toWide(settings.AutoConfigURL);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (!settings.AutoConfigURL.empty()) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script.c_str();
  }
  if (settings.AutoDetect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  // The user's own credentials where the script's server asks for them.
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetProxyForUrl(session, toWide(url).c_str(), &options, &info))
    return fail(errorf("WinHttpGetProxyForUrl: error %d", static_cast<int>(GetLastError())));
  autoProxyAnswer answer;
  const bool named = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  std::string servers = takeText(info.lpszProxy);
  std::string bypass = takeText(info.lpszProxyBypass);
  if (named) {
    answer.Servers = std::move(servers);
    answer.Bypass = std::move(bypass);
  }
  return answer;
}

}  // namespace kelvo
