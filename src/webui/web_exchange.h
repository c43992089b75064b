// What a route's handler sees of a request and gives back as its answer, free of the HTTP library.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo {

// One request as the server read it: its head already checked against the route's rules.
struct webRequest {
  std::string method;  // "GET", "POST", …
  std::string path;    // decoded, without the query
  // The header fields; names compare without regard to case, and the values of one name keep their order.
  std::vector<std::pair<std::string, std::string>> headers;
  // The query's parameters, decoded (and, as the server reads them, a URL-encoded body's pairs).
  std::multimap<std::string, std::string> params;
  std::string body;
  // The token of the server that took the request, for the hidden field of its pages' forms.
  std::string formToken;

  // The first value of header `name`; empty when there is none.
  std::string header(std::string_view name) const;
  // How many times header `name` came.
  std::size_t headerCount(std::string_view name) const;
  // The first value of parameter `name`; empty when there is none.
  std::string param(std::string_view name) const;
};

// The answer a handler writes. Headers go out in the order they were set (Content-Type among them).
struct webReply {
  // The status to send; 0 leaves it to the server: 200 (206 when a byte range was asked for).
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Sets the body, and the Content-Type in place of any before it.
  void setContent(std::string content, std::string_view contentType);
  // Adds a header field.
  void setHeader(std::string_view name, std::string_view value);
  // The first value of header `name`; empty when there is none.
  std::string header(std::string_view name) const;
};

}  // namespace kelvo
