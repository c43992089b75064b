// The one general HTTP client (libcurl): redirects, proxies (environment, else the browser's), gzip, time limits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace kelvo {

struct httpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Fail when no byte arrives for this long (0: wait for ever).
  int stallSeconds = 0;
  // Asked at least once a second while the exchange runs, bytes or none: true ends it with the error
  // "cancelled". Empty: never.
  std::function<bool()> stopRequested;
};

struct httpResponseHead {
  int status = 0;
  std::string statusText;                     // "404 Not Found"
  std::optional<std::int64_t> contentLength;  // declared length of the (unpacked) body, if any
  // Every header line of the reply, name and value trimmed, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of the named header (letter case ignored); nullopt when the reply has none.
  std::optional<std::string> header(std::string_view name) const;
};

// Sends the request. `onHead` sees the final reply's head once; `onBody` then gets the body in
// pieces, in order. Returning an error from either stops the transfer with that error.
Status httpSend(const httpRequest& request, const std::function<Status(const httpResponseHead&)>& onHead,
                const std::function<Status(std::span<const char>)>& onBody);

struct httpResponse {
  httpResponseHead head;
  std::string body;
};
// Sends the request and collects the whole body.
Result<httpResponse> httpFetch(const httpRequest& request);

// The parts of an absolute URL that callers build addresses from.
struct urlParts {
  std::string scheme;     // lower case
  std::string authority;  // host as written, with ":port" when the URL names one
  // The whole address as the parser writes it back: "http:/h/x" and "HTTP:///h/x" become "http://h/x".
  std::string normalized;
  // An absolute http or https address with a host: the only kind the tray stores or links to.
  bool isWeb() const { return (scheme == "http" || scheme == "https") && !authority.empty(); }
};
// Parses with the client's own URL parser (one to three slashes after the scheme, as the client itself
// accepts them); the error text is the parser's.
Result<urlParts> parseURL(const std::string& url);

// The address without its user name, password and login options, for every text a person or the log
// may read. An address the parser refuses loses whatever lies between its scheme and the last "@"
// before its path.
std::string urlWithoutCredentials(const std::string& url);

// NO_PROXY as people write it, in the forms libcurl 7.88 matches (host names, domain suffixes, IP
// addresses, CIDR ranges): "*" anywhere makes the whole list "*"; "*.corp.example" and ".corp.example"
// become "corp.example" (curl then matches the domain and every host in it); a port is dropped, so the
// host bypasses the proxy on every port; IPv6 brackets are removed. Entries are separated by commas or
// white space.
std::string curlNoProxyList(std::string_view list);

// "application/x-www-form-urlencoded" body: fields sorted by name, a space as "+".
std::string formEncode(std::vector<std::pair<std::string, std::string>> fields);

}  // namespace kelvo
