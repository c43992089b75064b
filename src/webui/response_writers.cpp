// What the page and JSON handlers share: the JSON writer, HTML escaping, page filling, the form reader.
#include "webui/response_writers.h"

#include <algorithm>
#include <cctype>

#include "foundation/text.h"

namespace kelvo {

namespace {

// JSON that a page can embed safely: markup characters and the two JavaScript line separators
// escaped. They can only occur inside strings, so the whole text is rewritten.
std::string escapeForHTML(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%XX" a byte; a malformed escape makes the pair undecodable.
bool unescapeFormText(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return true;
}

void addPairs(std::string_view text, std::map<std::string, std::string>& form) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // A semicolon is no separator, and a pair holding one is not read at all.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string name, value;
    if (!unescapeFormText(pair.substr(0, eq), name)) continue;
    if (eq != std::string_view::npos && !unescapeFormText(pair.substr(eq + 1), value)) continue;
    form.emplace(std::move(name), std::move(value));  // the first value of a name counts
  }
}

}  // namespace

void writeJSON(webReply& res, const nlohmann::ordered_json& object) {
  nlohmann::ordered_json sorted;
  if (object.is_object()) {
    std::vector<std::string> names;
    for (const auto& item : object.items()) names.push_back(item.key());
    std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned
    sorted = nlohmann::ordered_json::object();
    for (const auto& name : names) sorted[name] = object.at(name);
  } else {
    sorted = object;
  }
  std::string text = sorted.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  res.setContent(escapeForHTML(text) + "\n", "application/json");
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string fillPage(std::string_view page,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  out.reserve(page.size());
  while (!page.empty()) {
    const size_t open = page.find("{{");
    const size_t close = open == std::string_view::npos ? open : page.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    const std::string_view name = page.substr(open + 2, close - open - 2);
    auto value = std::ranges::find_if(values, [&](const auto& v) { return v.first == name; });
    if (value == values.end()) {
      // Not a name given: kept, and the search goes on from its second "{".
      out += page.substr(0, open + 1);
      page.remove_prefix(open + 1);
      continue;
    }
    out += page.substr(0, open);
    out += value->second;
    page.remove_prefix(close + 2);
  }
  out += page;
  return out;
}

std::string requestMediaType(const webRequest& req) {
  std::string value = req.header("Content-Type");
  value = value.substr(0, value.find(';'));
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  value.erase(value.begin(), std::find_if(value.begin(), value.end(), notSpace));
  value.erase(std::find_if(value.rbegin(), value.rend(), notSpace).base(), value.end());
  return toAsciiLower(value);
}

std::map<std::string, std::string> readForm(const webRequest& req) {
  std::map<std::string, std::string> form;
  // The body only: a password or token in the address would land in history and logs.
  if (requestMediaType(req) == "application/x-www-form-urlencoded") addPairs(req.body, form);
  return form;
}

}  // namespace kelvo
