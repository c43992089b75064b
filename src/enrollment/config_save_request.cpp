// The record the elevated config saver receives: built from an enrollment, checked, written and read as one JSON line.
#include "enrollment/config_save_request.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "foundation/format.h"
#include "foundation/http_client.h"
#include "foundation/json_depth.h"
#include "foundation/text.h"

namespace kelvo {

namespace {

// One table, kSaveFields, drives the checking, writing and reading of the record: each row ties a
// JSON key to a struct member, a kind of text and a size limit. The sender goes through
// saveRequestFor, validateSaveRequest and encodeSaveRequest. The receiver goes through
// parseSaveRequest, which runs the same validation again, and then applySaveRequest. Nothing here
// keeps state, touches the file or takes the configuration lock; that is left to the callers.
enum class fieldKind { webAddress, identifier, number, deviceName, token };

struct saveField {
  const char* key;
  std::string configSaveRequest::* member;
  fieldKind kind;
  bool required;
  // Counted in bytes and inclusive: 128 passes where 129 is refused. A device name in UTF-8 can
  // reach its 255 with far fewer characters.
  std::size_t maxBytes;
};

// Row order is the order of the JSON members and decides which bad field is reported first. A new
// field needs a row here and a line in both saveRequestFor and applySaveRequest, which name the
// members by hand. The limits add up to 8959 bytes, before keys and escapes, against the 16384 of
// kConfigSaveLineLimit.
constexpr std::array<saveField, 8> kSaveFields{{
    {"api_base_url", &configSaveRequest::APIBaseURL, fieldKind::webAddress, true, 2048},
    {"device_id", &configSaveRequest::DeviceID, fieldKind::identifier, true, 128},
    {"install_id", &configSaveRequest::InstallID, fieldKind::identifier, true, 128},
    {"device_name", &configSaveRequest::DeviceName, fieldKind::deviceName, true, 255},
    {"reply_api_base_url", &configSaveRequest::ReplyAPIBaseURL, fieldKind::webAddress, false, 2048},
    {"client_id", &configSaveRequest::ClientID, fieldKind::number, false, 128},
    {"agent_id", &configSaveRequest::AgentID, fieldKind::number, true, 128},
    {"agent_token", &configSaveRequest::AgentToken, fieldKind::token, true, 4096},
}};

bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool allOf(std::string_view text, bool (*allowed)(char)) { return std::ranges::all_of(text, allowed); }

// Whether `value` is made of what its kind allows. The ids are UUIDs (with or without braces) or the
// like; the account API's ids come as its numbers' or strings' text.
bool wellFormed(std::string_view value, fieldKind kind) {
  switch (kind) {
    case fieldKind::webAddress: {
      // Bytes from 0x80 up are refused whether char is signed or not: as negative values they fail
      // the first comparison, as positive ones the second.
      if (!allOf(value, [](char c) { return c > 0x20 && c < 0x7F; })) return false;
      auto parts = parseURL(std::string(value));
      return parts && parts->isWeb();
    }
    case fieldKind::identifier:
      return allOf(value,
                   [](char c) { return isAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '{' || c == '}'; });
    case fieldKind::number:
      // Checked as text, never converted: 42 and 1.5e+3 pass, and so does a string id such as abc.
      return allOf(value, [](char c) { return isAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '+'; });
    case fieldKind::token: return allOf(value, [](char c) { return c > 0x20 && c < 0x7F; });
    case fieldKind::deviceName:
      // One line of printable text: no control character, no invalid UTF-8, no Unicode line break.
      return !isBlank(value) && !anyCodePoint(value, [](const codePoint& c) {
        // 0x80 to 0x9F are the C1 control characters, with the line break U+0085 among them.
        return !c.valid || c.value < 0x20 || c.value == 0x7F || (c.value >= 0x80 && c.value <= 0x9F) ||
               c.value == 0x2028 || c.value == 0x2029;
      });
  }
  return false;
}

}  // namespace

configSaveRequest saveRequestFor(const agentConfig& sent, const enrollReply& reply) {
  // A reply address of spaces alone becomes empty, which the optional field allows; kept as it
  // came, it would fail the web address check.
  return {.APIBaseURL = sent.APIBaseURL,
          .DeviceID = sent.DeviceID,
          .InstallID = sent.InstallID,
          .DeviceName = sent.DeviceName,
          .ReplyAPIBaseURL = isBlank(reply.APIBaseURL) ? std::string() : trimSpace(reply.APIBaseURL),
          .ClientID = reply.ClientID.text,
          .AgentID = reply.AgentID.text,
          .AgentToken = reply.AgentToken};
}

agentConfig applySaveRequest(agentConfig current, const configSaveRequest& request) {
  // The two inputs of mergeEnrollment are rebuilt from the record, so an approved save follows the
  // same merge rules as a direct one.
  agentConfig sent;
  sent.APIBaseURL = request.APIBaseURL;
  sent.DeviceID = request.DeviceID;
  sent.InstallID = request.InstallID;
  sent.DeviceName = request.DeviceName;
  enrollReply reply;
  reply.APIBaseURL = request.ReplyAPIBaseURL;
  reply.ClientID.text = request.ClientID;
  reply.AgentID.text = request.AgentID;
  reply.AgentToken = request.AgentToken;
  return mergeEnrollment(std::move(current), sent, reply);
}

Status validateSaveRequest(const configSaveRequest& request) {
  for (const auto& f : kSaveFields) {
    const std::string& value = request.*f.member;
    // Emptiness has to be settled here, since allOf is true for an empty string. An empty optional
    // field skips the remaining checks.
    if (value.empty()) {
      if (f.required) return fail(errorf("the record lacks %s", f.key));
      continue;
    }
    if (value.size() > f.maxBytes) return fail(errorf("the record's %s is longer than %d bytes", f.key, f.maxBytes));
    if (!wellFormed(value, f.kind)) return fail(errorf("the record's %s holds characters it may not", f.key));
  }
  return {};
}

std::string encodeSaveRequest(const configSaveRequest& request) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  // Empty optional fields are written too, as empty strings, which parseSaveRequest accepts.
  for (const auto& f : kSaveFields) object[f.key] = request.*f.member;
  // Anything not ASCII is written as \u escapes: the line holds no byte a reader could take for its end.
  return object.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

Result<configSaveRequest> parseSaveRequest(std::string_view line) {
  if (line.size() > kConfigSaveLineLimit) return fail("the record is longer than the limit");
  // Nesting is measured on the raw text, before the parser builds anything from it.
  if (auto deep = checkJSONDepth(line); !deep) return fail(deep.error());
  // With exceptions turned off, malformed text yields a discarded value, which the next line
  // tests.
  const auto object = nlohmann::json::parse(line, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return fail("the record is not a JSON object");
  configSaveRequest request;
  for (const auto& [key, value] : object.items()) {
    const auto field = std::ranges::find_if(kSaveFields, [&](const saveField& f) { return key == f.key; });
    if (field == kSaveFields.end()) return fail(errorf("the record has a member it may not: %q", key));
    if (!value.is_string()) return fail(errorf("the record's %s is not text", field->key));
    request.*field->member = value.get<std::string>();
  }
  // A member missing from the object has left its string empty, so this also catches absent
  // required fields: {} is refused because it lacks api_base_url.
  if (auto valid = validateSaveRequest(request); !valid) return fail(valid.error());
  return request;
}

}  // namespace kelvo
