// What the page and JSON handlers share: the JSON writer, HTML escaping, page filling, the form reader.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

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

// A page's file with each "{{name}}" replaced by the value given for name, in one pass over the file:
// the values' own text is never searched, so a message holding "{{form_token}}" stays as it is. A name
// without a value, and "{{" without "}}", are left as they are. Values go in as given: escape them first.
std::string fillPage(std::string_view page,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> values);

// The request's form: its URL-encoded body pairs (only for that content type; never the address's
// query); the first value of each name counts; pairs that cannot be decoded are skipped.
std::map<std::string, std::string> readForm(const webRequest& req);

// The media type of the request's Content-Type, lower case, without parameters.
std::string requestMediaType(const webRequest& req);

}  // namespace kelvo
