// What the page and JSON handlers share: the JSON writer, HTML escaping, the form reader.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "webui/web_exchange.h"

namespace kelvo {

inline constexpr const char* kHTMLContentType = "text/html; charset=utf-8";

// Writes `object` as JSON with Content-Type application/json: top-level members in ascending byte
// order of their names (nested records keep their own order), no indentation, "<", ">", "&",
// U+2028 and U+2029 as \u escapes, a line feed at the end. The status is left as it is.
void writeJSON(webReply& res, const nlohmann::ordered_json& object);

// "&", "<", ">", '"' and "'" as entities, ampersands first.
std::string htmlEscape(std::string_view text);

// The request's form: its URL-encoded body pairs (only for that content type; never the address's
// query); the first value of each name counts; pairs that cannot be decoded are skipped.
std::map<std::string, std::string> readForm(const webRequest& req);

// The media type of the request's Content-Type, lower case, without parameters.
std::string requestMediaType(const webRequest& req);

}  // namespace kelvo
