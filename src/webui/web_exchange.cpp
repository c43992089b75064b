// What a route's handler sees of a request and gives back as its answer, free of the HTTP library.
#include "webui/web_exchange.h"

#include <algorithm>

#include "foundation/text.h"

namespace kelvo {

namespace {

using fields = std::vector<std::pair<std::string, std::string>>;

// Scans in stored order, so the earliest field wins. A missing field and one with an empty value
// both give an empty string; headerCount tells them apart for a request.
std::string firstValue(const fields& headers, std::string_view name) {
  auto it =
      std::ranges::find_if(headers, [&](const auto& field) { return equalsIgnoringAsciiCase(field.first, name); });
  return it == headers.end() ? std::string() : it->second;
}

}  // namespace

std::string webRequest::header(std::string_view name) const { return firstValue(headers, name); }

std::size_t webRequest::headerCount(std::string_view name) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(headers, [&](const auto& field) { return equalsIgnoringAsciiCase(field.first, name); }));
}

std::string webRequest::param(std::string_view name) const {
  // lower_bound may land on a later name: with only "page" stored, asking for "name" stops at
  // "page", hence the key check. Unlike header names, case matters here.
  auto it = params.lower_bound(std::string(name));  // the first of its values
  return it == params.end() || it->first != name ? std::string() : it->second;
}

void webReply::setContent(std::string content, std::string_view contentType) {
  body = std::move(content);
  // Fields in any letter case are removed first, because setHeader only appends: a name set twice
  // would be held twice, and header() would return the older value.
  std::erase_if(headers, [](const auto& field) { return equalsIgnoringAsciiCase(field.first, "Content-Type"); });
  setHeader("Content-Type", contentType);
}

void webReply::setHeader(std::string_view name, std::string_view value) { headers.emplace_back(name, value); }

std::string webReply::header(std::string_view name) const { return firstValue(headers, name); }

}  // namespace kelvo
