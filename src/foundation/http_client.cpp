// The one general HTTP client (libcurl): redirects, proxies (environment, else the browser's), gzip, time limits.
#include "foundation/http_client.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "foundation/curl_library.h"
#include "foundation/format.h"
#include "foundation/host.h"
#include "foundation/proxy_settings.h"
#include "foundation/text.h"

namespace kelvo {

namespace {

constexpr int kMaxRedirects = 10;
constexpr long kConnectTimeoutSeconds = 30;
constexpr auto kTLSHandshakeLimit = std::chrono::seconds(10);
// libcurl's default receive buffer (16 KiB) costs a read and a poll per 16 KiB: a recovery image
// then downloads at a fraction of the speed of curl's own tool, which reads 100 KiB at a time.
constexpr long kReceiveBufferSize = 512 * 1024;

// libcurl's functions, once a public entry below has loaded them (each checks loadCurl() first).
const curlEntryPoints& curl() { return **loadCurl(); }

struct easyDeleter {
  void operator()(CURL* h) const { curl().easyCleanup(h); }
};
struct multiDeleter {
  void operator()(CURLM* h) const { curl().multiCleanup(h); }
};
struct slistDeleter {
  void operator()(curl_slist* l) const { curl().slistFreeAll(l); }
};
struct urlDeleter {
  void operator()(CURLU* u) const { curl().urlCleanup(u); }
};
struct curlTextDeleter {
  void operator()(char* p) const { curl().free(p); }
};
using easyHandle = std::unique_ptr<CURL, easyDeleter>;
using multiHandle = std::unique_ptr<CURLM, multiDeleter>;
using headerList = std::unique_ptr<curl_slist, slistDeleter>;
using urlHandle = std::unique_ptr<CURLU, urlDeleter>;
using curlText = std::unique_ptr<char, curlTextDeleter>;

std::string trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// "POST" -> "Post": the operation word that starts a transport error's text.
std::string methodTitle(std::string_view method) {
  std::string out = toAsciiLower(method);
  if (!out.empty()) out[0] = asciiUpper(out[0]);
  return out;
}

// The address is named without its credentials: the text reaches job messages, notices and the log.
Error transportError(const std::string& method, const std::string& url, std::string_view text) {
  return errorf("%s %q: %s", methodTitle(method), urlWithoutCredentials(url), text);
}

// The reason phrase a status line should carry, for servers (and HTTP/2) that send none.
std::string standardReason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string curlNoProxyList(std::string_view list) {
  std::string out;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find_first_of(", \t", at);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return "*";
    if (entry.starts_with("*.")) entry.remove_prefix(1);
    while (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.starts_with('[')) {
      // "[::1]" or "[::1]:8080"
      size_t close = entry.find(']');
      entry = entry.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    } else if (size_t colon = entry.find(':');
               colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
      entry = entry.substr(0, colon);  // "host:port"; a bare IPv6 address has several colons
    }
    if (entry.empty()) continue;
    if (!out.empty()) out += ',';
    out += entry;
  }
  return out;
}

namespace {

// The proxy for a request: from HTTPS_PROXY / HTTP_PROXY in either letter case, with NO_PROXY; when
// neither is set, from the user's browser settings (Windows' Internet Options, with their script or
// auto-detection), decided for this address. Set explicitly so that curl never reads other variables
// (ALL_PROXY) on its own.
struct proxySetting {
  std::string proxy;    // empty: connect directly
  std::string noProxy;  // hosts that bypass the proxy, matched by curl
};

std::string envAny(const char* upper, const char* lower) {
  std::string v = getEnv(upper);
  return v.empty() ? getEnv(lower) : v;
}

Result<requestTarget> targetOf(const std::string& url);

proxySetting proxyForRequest(const std::string& url) {
  proxySetting p;
  p.noProxy = curlNoProxyList(envAny("NO_PROXY", "no_proxy"));
  auto target = targetOf(url);
  if (!target) return p;  // curl refuses the address itself
  const std::string httpsProxy = envAny("HTTPS_PROXY", "https_proxy");
  const std::string httpProxy = envAny("HTTP_PROXY", "http_proxy");
  if (!httpsProxy.empty() || !httpProxy.empty()) {
    if (target->Scheme == "https") {
      p.proxy = httpsProxy;
    } else if (target->Scheme == "http") {
      p.proxy = httpProxy;
    }
    return p;
  }
  if (auto settings = browserProxy()) p.proxy = proxyForTarget(*settings, *target, resolveAutoProxy);
  return p;
}

}  // namespace

std::optional<std::string> httpResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equalsIgnoringAsciiCase(key, name)) return value;
  return std::nullopt;
}

namespace {

// One request/reply exchange (no redirect following): the reply head as it arrives, the body passed
// on unless the reply is a redirect this client follows.
struct exchange {
  const std::function<Status(const httpResponseHead&)>* onHead = nullptr;
  const std::function<Status(std::span<const char>)>* onBody = nullptr;

  // The reply head being read; a new status line (1xx, or a proxy's reply) starts it afresh.
  httpResponseHead head;
  std::optional<std::int64_t> declaredLength;
  bool encoded = false;
  bool hasLocation = false;

  bool headDone = false;  // decided at the head's end: delivered, or a redirect to follow
  bool redirect = false;
  std::optional<Error> callbackError;

  void startHead(std::string_view statusLine) {
    head = {};
    declaredLength.reset();
    encoded = false;
    hasLocation = false;
    // "HTTP/1.1 404 Not Found": version, code, optional reason.
    size_t sp = statusLine.find(' ');
    std::string rest = sp == std::string_view::npos ? "" : trimmed(statusLine.substr(sp + 1));
    std::string code = rest.substr(0, rest.find(' '));
    std::string reason = code.size() < rest.size() ? trimmed(rest.substr(code.size())) : "";
    if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
      head.status = std::stoi(code);
    if (reason.empty()) reason = standardReason(head.status);
    head.statusText = reason.empty() ? code : code + " " + reason;
  }

  void headerLine(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      startHead(line);
      return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name = trimmed(line.substr(0, colon));
    std::string value = trimmed(line.substr(colon + 1));
    head.headers.emplace_back(name, value);
    if (equalsIgnoringAsciiCase(name, "Content-Length")) {
      if (!value.empty() && value.size() < 19 &&
          std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        declaredLength = std::stoll(value);
    } else if (equalsIgnoringAsciiCase(name, "Content-Encoding")) {
      // The declared length is then that of the packed body, which the caller never sees.
      encoded = !value.empty() && !equalsIgnoringAsciiCase(value, "identity");
    } else if (equalsIgnoringAsciiCase(name, "Location")) {
      hasLocation = !value.empty();
    }
  }

  // Called once the head is complete (its blank line; at the latest the first body byte or the end).
  bool finishHead() {
    if (headDone) return !callbackError;
    headDone = true;
    if (isRedirect(head.status) && hasLocation) {
      redirect = true;
      return true;
    }
    head.contentLength = encoded ? std::nullopt : declaredLength;
    if (auto st = (*onHead)(head); !st) {
      callbackError = st.error();
      return false;
    }
    return true;
  }
};

size_t onHeaderData(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (ex->headDone) return n;  // trailers after the body
  if (line == "\r\n" || line == "\n") {
    // The end of a head; an interim (1xx) one is followed by the real one.
    if (ex->head.status >= 200 && !ex->finishHead()) return 0;
    return n;
  }
  ex->headerLine(line);
  return n;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<exchange*>(user);
  size_t n = size * count;
  if (!ex->finishHead()) return 0;
  if (ex->redirect) return n;  // a redirect's own body is dropped
  if (auto st = (*ex->onBody)(std::span<const char>(data, n)); !st) {
    ex->callbackError = st.error();
    return 0;
  }
  return n;
}

struct hopResult {
  std::optional<std::string> redirectTo;  // set when the reply is a redirect to follow
  int status = 0;
};

class client {
 public:
  client() : easy_(curl().easyInit()), multi_(curl().multiInit()) {}
  bool ok() const { return easy_ && multi_; }

  // Sends `req` once; a redirect reply is reported, not followed.
  Result<hopResult> send(const httpRequest& req, exchange& ex) {
    CURL* h = easy_.get();
    curl().easyReset(h);  // keeps the connection cache for the next hop
    char errbuf[CURL_ERROR_SIZE] = {};
    auto set = [&](CURLoption opt, auto value) { curl().easySetopt(h, opt, value); };

    set(CURLOPT_URL, req.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_USERAGENT, "kelvo-tray");
    set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    // Schannel: an unreachable revocation server is not a failure (a revoked certificate still is).
    set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    if (req.stallSeconds > 0) {
      set(CURLOPT_LOW_SPEED_LIMIT, 1L);
      set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stallSeconds));
    }

    std::string scheme;
    if (auto parts = parseURL(req.url)) scheme = parts->scheme;
    proxySetting proxy = proxyForRequest(req.url);
    set(CURLOPT_PROXY, proxy.proxy.c_str());  // "" turns curl's own environment reading off
    if (!proxy.noProxy.empty()) set(CURLOPT_NOPROXY, proxy.noProxy.c_str());

    bool hasContentType = false;
    headerList headers;
    auto addHeader = [&](const std::string& line) {
      curl_slist* next = curl().slistAppend(headers.get(), line.c_str());
      if (next) {
        (void)headers.release();  // the list goes on in `next`, which the owner takes over
        headers.reset(next);
      }
    };
    for (const auto& [name, value] : req.headers) {
      if (equalsIgnoringAsciiCase(name, "Content-Type")) hasContentType = true;
      addHeader(value.empty() ? name + ";" : name + ": " + value);
    }
    addHeader("Expect:");  // send the body at once, without waiting for "100 Continue"

    if (req.method == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else {
      if (req.method == "POST") {
        set(CURLOPT_POST, 1L);
        // curl would otherwise label the body as a form.
        if (!hasContentType) addHeader("Content-Type:");
      } else {
        set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
      }
      if (req.method == "POST" || !req.body.empty()) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        set(CURLOPT_POSTFIELDS, req.body.data());
      }
    }
    set(CURLOPT_HTTPHEADER, headers.get());

    set(CURLOPT_HEADERFUNCTION, onHeaderData);
    set(CURLOPT_HEADERDATA, &ex);
    set(CURLOPT_WRITEFUNCTION, onBodyData);
    set(CURLOPT_WRITEDATA, &ex);

    bool watchTLS = scheme == "https" || startsWithIgnoringAsciiCase(proxy.proxy, "https://");
    bool tlsTimedOut = false;
    bool stopped = false;
    CURLcode code = run(watchTLS, tlsTimedOut, req.stopRequested, stopped);
    set(CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));  // the buffer ends with this call

    if (ex.callbackError) return fail(*ex.callbackError);
    if (stopped) return fail(cancelledError());
    if (tlsTimedOut) return fail(transportError(req.method, req.url, "TLS handshake timeout"));
    if (code != CURLE_OK) {
      std::string text = errbuf[0] ? trimmed(errbuf) : curl().easyStrerror(code);
      return fail(transportError(req.method, req.url, text));
    }
    if (!ex.finishHead()) return fail(*ex.callbackError);

    hopResult out;
    out.status = ex.head.status;
    if (ex.redirect) {
      char* target = nullptr;
      curl().easyGetinfo(h, CURLINFO_REDIRECT_URL, &target);
      if (!target || !*target) return fail(transportError(req.method, req.url, "failed to follow the Location header"));
      out.redirectTo = target;
    }
    return out;
  }

 private:
  // Drives the transfer. The TLS handshake limit has no curl option of its own: once the TCP
  // connection stands (a local port is known) and neither the handshake nor the request has
  // happened within the limit, the transfer is abandoned.
  CURLcode run(bool watchTLS, bool& tlsTimedOut, const std::function<bool()>& stopRequested, bool& stopped) {
    CURL* h = easy_.get();
    CURLM* m = multi_.get();
    curl().multiAddHandle(m, h);
    std::optional<std::chrono::steady_clock::time_point> connectedAt;
    CURLcode result = CURLE_OK;
    for (;;) {
      if (stopRequested && stopRequested()) {
        stopped = true;
        break;
      }
      int running = 0;
      if (CURLMcode mc = curl().multiPerform(m, &running); mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl().multiInfoRead(m, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
        }
        break;
      }
      if (watchTLS) {
        curl_off_t appConnect = 0, preTransfer = 0;
        long localPort = 0;
        curl().easyGetinfo(h, CURLINFO_APPCONNECT_TIME_T, &appConnect);
        curl().easyGetinfo(h, CURLINFO_PRETRANSFER_TIME_T, &preTransfer);
        curl().easyGetinfo(h, CURLINFO_LOCAL_PORT, &localPort);
        if (appConnect > 0 || preTransfer > 0) {
          watchTLS = false;
        } else if (localPort > 0) {
          auto now = std::chrono::steady_clock::now();
          if (!connectedAt) connectedAt = now;
          if (now - *connectedAt >= kTLSHandshakeLimit) {
            tlsTimedOut = true;
            break;
          }
        }
      }
      curl().multiPoll(m, nullptr, 0, watchTLS ? 100 : 1000, nullptr);
    }
    curl().multiRemoveHandle(m, h);
    return result;
  }

  easyHandle easy_;
  multiHandle multi_;
};

}  // namespace

Status httpSend(const httpRequest& request, const std::function<Status(const httpResponseHead&)>& onHead,
                const std::function<Status(std::span<const char>)>& onBody) {
  if (auto loaded = loadCurl(); !loaded)
    return fail(transportError(request.method, request.url, loaded.error().text()));
  client c;
  if (!c.ok()) return fail(transportError(request.method, request.url, "cannot create an HTTP session"));

  httpRequest current = request;
  for (int redirects = 0;;) {
    exchange ex;
    ex.onHead = &onHead;
    ex.onBody = &onBody;
    auto hop = c.send(current, ex);
    if (!hop) return fail(hop.error());
    if (!hop->redirectTo) return {};

    // 301, 302 and 303 are followed with a GET without body (HEAD stays HEAD); 307 and 308 repeat
    // the request as it was.
    if (hop->status == 301 || hop->status == 302 || hop->status == 303) {
      if (current.method != "GET" && current.method != "HEAD") current.method = "GET";
      current.body.clear();
      std::erase_if(current.headers, [](const auto& h) {
        return equalsIgnoringAsciiCase(h.first, "Content-Type") || equalsIgnoringAsciiCase(h.first, "Content-Length");
      });
    }
    current.url = *hop->redirectTo;
    if (++redirects > kMaxRedirects)
      return fail(transportError(current.method, current.url, formatText("stopped after %d redirects", kMaxRedirects)));
  }
}

Result<httpResponse> httpFetch(const httpRequest& request) {
  httpResponse out;
  auto st = httpSend(
      request,
      [&](const httpResponseHead& head) -> Status {
        out.head = head;
        return {};
      },
      [&](std::span<const char> piece) -> Status {
        out.body.append(piece.data(), piece.size());
        return {};
      });
  if (!st) return fail(st.error());
  return out;
}

namespace {

// The parser's handle on an address, or the parser's reason for refusing it.
Result<urlHandle> parsedURL(const std::string& url) {
  if (auto loaded = loadCurl(); !loaded)
    return fail(errorf("parse %q: %v", urlWithoutCredentials(url), loaded.error()));
  urlHandle u(curl().url());
  if (!u) return fail(errorf("parse %q: out of memory", urlWithoutCredentials(url)));
  if (CURLUcode rc = curl().urlSet(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return fail(errorf("parse %q: %s", urlWithoutCredentials(url), curl().urlStrerror(rc)));
  return u;
}

std::string urlPart(CURLU* u, CURLUPart which, unsigned int flags = 0) {
  char* raw = nullptr;
  if (curl().urlGet(u, which, &raw, flags) != CURLUE_OK || !raw) return "";
  curlText owned(raw);
  return owned.get();
}

Result<requestTarget> targetOf(const std::string& url) {
  auto u = parsedURL(url);
  if (!u) return fail(u.error());
  requestTarget t;
  t.URL = url;
  t.Scheme = toAsciiLower(urlPart(u->get(), CURLUPART_SCHEME));
  t.Host = urlPart(u->get(), CURLUPART_HOST);
  if (t.Host.size() >= 2 && t.Host.front() == '[' && t.Host.back() == ']') t.Host = t.Host.substr(1, t.Host.size() - 2);
  const std::string port = urlPart(u->get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  t.Port = port.empty() ? 0 : std::atoi(port.c_str());
  return t;
}

// What a refused address would show: what follows "scheme:" and its slashes (else the whole text) loses
// everything up to its last "@" before any query, a "/" in a password included.
std::string withoutUserInfo(std::string_view url) {
  std::size_t start = 0;
  if (std::size_t colon = url.find(':');
      colon != std::string_view::npos && colon + 1 < url.size() && (url[colon + 1] == '/' || url[colon + 1] == '\\'))
    start = colon + 1;
  while (start < url.size() && (url[start] == '/' || url[start] == '\\')) ++start;
  const std::size_t end = std::min(url.find_first_of("?#", start), url.size());
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

}  // namespace

Result<urlParts> parseURL(const std::string& url) {
  auto u = parsedURL(url);
  if (!u) return fail(u.error());
  urlParts out;
  out.scheme = toAsciiLower(urlPart(u->get(), CURLUPART_SCHEME));
  out.authority = urlPart(u->get(), CURLUPART_HOST);
  if (std::string port = urlPart(u->get(), CURLUPART_PORT); !port.empty()) out.authority += ":" + port;
  out.normalized = urlPart(u->get(), CURLUPART_URL);
  return out;
}

std::string urlWithoutCredentials(const std::string& url) {
  if (!loadCurl()) return withoutUserInfo(url);
  urlHandle u(curl().url());
  if (!u || curl().urlSet(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return withoutUserInfo(url);
  if (urlPart(u.get(), CURLUPART_USER).empty() && urlPart(u.get(), CURLUPART_PASSWORD).empty() &&
      urlPart(u.get(), CURLUPART_OPTIONS).empty())
    return url;  // as given, so that a text names the address the way its user wrote it
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS})
    curl().urlSet(u.get(), part, nullptr, 0);
  std::string out = urlPart(u.get(), CURLUPART_URL);
  return out.empty() ? withoutUserInfo(url) : out;
}

std::string formEncode(std::vector<std::pair<std::string, std::string>> fields) {
  // Without libcurl nothing is sent either: the request fails then with the reason.
  if (!loadCurl()) return {};
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto escape = [](const std::string& text) {
    std::string out;
    curlText raw(curl().easyEscape(nullptr, text.data(), static_cast<int>(text.size())));
    if (!raw) return out;
    // curl writes a space as %20; forms write it as "+".
    std::string_view s(raw.get());
    for (size_t i = 0; i < s.size(); ++i) {
      if (s.compare(i, 3, "%20") == 0) {
        out += '+';
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += escape(name) + "=" + escape(value);
  }
  return body;
}

}  // namespace kelvo
