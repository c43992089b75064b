// Which proxy a request address goes through by the browser's settings: the lists' forms and matching.
#include "foundation/proxy_settings.h"

#include <charconv>
#include <vector>

#include "foundation/text.h"

namespace kelvo {

namespace {

// The entries are views into `list`, so the caller's text has to outlive them. Separators in a
// row, as in "a; b", give empty pieces, which are dropped.
std::vector<std::string_view> listEntries(std::string_view list) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find_first_of("; \t\r\n", at);
    if (end == std::string_view::npos) end = list.size();
    if (end > at) out.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// "*" stands for any run of characters (none too); letters compared without regard to case.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
  // `star` is the last "*" seen and `resume` where its run ends in the text; on a mismatch that
  // run grows by one character and matching restarts behind the star. "*.corp" on "a.corp.corp"
  // first uses up the pattern at the second dot, then retries until the run is "a.corp".
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && asciiLower(pattern[p]) == asciiLower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool isLoopback(std::string_view host) {
  if (equalsIgnoringAsciiCase(host, "localhost") || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted address
  if (!host.starts_with("127.")) return false;
  // The prefix alone would also take a host name such as "127.example.com"; its first letter turns
  // it down here.
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

bool bypassEntryMatches(std::string_view entry, const requestTarget& target) {
  // The colon keeps IPv6 addresses such as "fe80::1", which have no dot, from counting as local
  // names.
  if (entry == "<local>") return target.Host.find_first_of(".:") == std::string::npos;
  if (size_t sep = entry.find("://"); sep != std::string_view::npos) {
    if (!equalsIgnoringAsciiCase(entry.substr(0, sep), target.Scheme)) return false;
    // The scheme has to go first, or its colon would be taken for a port's below.
    entry.remove_prefix(sep + 3);
  }
  std::string_view host = entry;
  if (entry.starts_with('[')) {  // "[::1]" or "[fe80::1]:8080"
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    host = entry.substr(1, close - 1);
    entry.remove_prefix(close + 1);
  } else if (size_t colon = entry.rfind(':'); colon != std::string_view::npos && entry.find(':') == colon) {
    // Exactly one colon means a port: "10.*:8080" splits into "10.*" and ":8080".
    host = entry.substr(0, colon);
    entry.remove_prefix(colon);
  } else {
    // No colon, or several as in a bare "fe80::1": the whole entry is the host, and the port check
    // is skipped.
    entry = {};
  }
  if (entry.starts_with(':')) {
    int port = 0;
    std::string_view digits = entry.substr(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The port must be digits to the end, so "host:" and "host:80x" match nothing.
    if (ec != std::errc() || end != digits.data() + digits.size() || port != target.Port) return false;
  }
  return wildcardMatch(host, target.Host);
}

}  // namespace

std::string proxyFromServerList(std::string_view servers, std::string_view scheme) {
  std::string_view general;
  for (std::string_view entry : listEntries(servers)) {
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (general.empty()) general = entry;
      continue;
    }
    // The scheme's own entry wins wherever it stands: "p0:80;https=p2:443" gives p2:443 for https
    // and p0:80 for ftp. An empty "https=" is passed over.
    if (equalsIgnoringAsciiCase(entry.substr(0, eq), scheme) && eq + 1 < entry.size()) {
      general = entry.substr(eq + 1);
      break;
    }
  }
  if (general.empty()) return {};
  // A server without a scheme is an HTTP proxy, whichever address it carries.
  return general.find("://") == std::string_view::npos ? "http://" + std::string(general) : std::string(general);
}

bool onBypassList(std::string_view bypass, const requestTarget& target) {
  for (std::string_view entry : listEntries(bypass)) {
    if (bypassEntryMatches(entry, target)) return true;
  }
  return false;
}

std::string proxyForTarget(const browserProxySettings& settings, const requestTarget& target,
                           const autoProxyResolver& resolve) {
  if (isLoopback(target.Host)) return {};
  if ((settings.AutoDetect || !settings.AutoConfigURL.empty()) && resolve) {
    if (auto answer = resolve(settings, target.URL)) {
      // A successful answer is final: even when it means direct, the static settings are not
      // consulted.
      if (answer->Servers.empty() || onBypassList(answer->Bypass, target)) return {};
      return proxyFromServerList(answer->Servers, target.Scheme);
    }
  }
  if (settings.Servers.empty() || onBypassList(settings.Bypass, target)) return {};
  return proxyFromServerList(settings.Servers, target.Scheme);
}

}  // namespace kelvo
