// The enrollment request: the sign-in form posted to the account API and the reply it gives.
#include "enrollment/enroll_request.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/agent_config.h"
#include "foundation/format.h"
#include "foundation/http_client.h"
#include "foundation/json_depth.h"
#include "foundation/text.h"

namespace kelvo {

namespace {

// The account API may take its time, but a reply that stops arriving altogether must not hold the
// configuration lock for ever.
constexpr int kReplyStallSeconds = 60;

// Reads the reply through nlohmann's SAX interface rather than into a json value: that way a number
// reaches an id field as the text it was written with. Floats (and integers too large for 64 bits)
// come with their original text; any other integer's text is canonical in JSON, so printing the
// value gives it back exactly; the one exception, "-0", is the only way a signed zero arrives.
class replyReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  enum class kind { text, id };
  struct field {
    const char* name;
    kind k;
    std::string* target;
  };

  explicit replyReader(enrollReply& out)
      : fields_{{{"status", kind::text, &out.Status},
                 {"message", kind::text, &out.Message},
                 {"agent_id", kind::id, &out.AgentID.text},
                 {"client_id", kind::id, &out.ClientID.text},
                 {"agent_token", kind::text, &out.AgentToken},
                 {"api_base_url", kind::text, &out.APIBaseURL}}} {}

  std::optional<std::string> error() const { return syntaxError_ ? syntaxError_ : typeError_; }

  bool null() override { return done(); }
  bool boolean(bool val) override { return scalar(val ? "true" : "false", nullptr); }
  bool number_integer(number_integer_t val) override {
    std::string text = val == 0 ? "-0" : std::to_string(val);
    return scalar("a number", &text);
  }
  bool number_unsigned(number_unsigned_t val) override {
    std::string text = std::to_string(val);
    return scalar("a number", &text);
  }
  bool number_float(number_float_t, const string_t& raw) override { return scalar("a number", &raw); }
  bool string(string_t& val) override {
    if (depth_ == 0) return topLevel("a text");
    if (depth_ == 1 && current_) *current_->target = val;
    return done();
  }
  bool binary(binary_t&) override { return done(); }
  bool start_object(std::size_t) override {
    if (depth_ == 1 && current_) mismatch("an object");
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) current_ = match(name);
    return true;
  }
  bool end_object() override {
    --depth_;
    return done();
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) topLevel("a list");
    if (depth_ == 1 && current_) mismatch("a list");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return done();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // "[json.exception.parse_error.101] parse error at ..." without the library's tag.
    std::string text = ex.what();
    if (text.starts_with("[json.exception.")) text = text.substr(text.find("] ") + 2);
    syntaxError_ = text;
    return false;
  }

 private:
  // A member's value at the top level settles that member; deeper values belong to ignored members.
  bool done() {
    if (depth_ == 1) current_ = nullptr;
    return true;
  }

  bool scalar(const char* valueName, const std::string* numberText) {
    if (depth_ == 0) return topLevel(valueName);
    if (depth_ == 1 && current_) {
      if (current_->k == kind::id && numberText) {
        *current_->target = *numberText;
      } else {
        mismatch(valueName);
      }
    }
    return done();
  }

  // The texts name what the reply holds in words a person reading the sign-in page understands.
  bool topLevel(const char* valueName) {
    if (!typeError_) typeError_ = formatText("the reply is %s, not a set of named values", valueName);
    return true;
  }

  void mismatch(const char* valueName) {
    if (!typeError_) {
      typeError_ = formatText("%q is %s, not %s", current_->name, valueName,
                              current_->k == kind::id ? "a text or a number" : "a text");
    }
  }

  const field* match(std::string_view name) const {
    for (const auto& f : fields_)
      if (name == f.name) return &f;
    for (const auto& f : fields_)
      if (equalsIgnoringAsciiCase(name, f.name)) return &f;
    return nullptr;
  }

  std::array<field, 6> fields_;
  const field* current_ = nullptr;
  int depth_ = 0;
  std::optional<std::string> syntaxError_;
  std::optional<std::string> typeError_;
};

}  // namespace

Result<enrollReply> parseEnrollReply(std::string_view body) {
  if (auto depth = checkJSONDepth(body); !depth) return fail(depth.error());
  enrollReply out;
  replyReader reader(out);
  nlohmann::json::sax_parse(body.begin(), body.end(), &reader);
  if (auto err = reader.error()) return fail(*err);
  // A base address the tray would store and link to must be a web address: anything else
  // ("javascript:", "vbscript:", a bare name) counts as not given.
  if (!isBlank(out.APIBaseURL)) {
    auto parts = parseURL(trimSpace(out.APIBaseURL));
    if (!parts || !parts->isWeb()) out.APIBaseURL.clear();
  }
  return out;
}

agentConfig mergeEnrollment(agentConfig current, const agentConfig& sent, const enrollReply& reply) {
  // The file was not saved since the request went out when it lacked these; the values sent are the
  // ones the account API now knows the device by.
  for (auto field :
       {&agentConfig::APIBaseURL, &agentConfig::DeviceID, &agentConfig::InstallID, &agentConfig::DeviceName})
    if (isBlank(current.*field)) current.*field = sent.*field;
  if (!isBlank(reply.APIBaseURL)) current.APIBaseURL = trimSpace(reply.APIBaseURL);
  current.ClientID = reply.ClientID.text;
  current.AgentID = reply.AgentID.text;
  current.AgentToken = reply.AgentToken;
  current.EnrollmentToken.clear();
  current.EnrollEmail.clear();
  current.EnrollPassword.clear();
  return current;
}

Result<enrollReply> enrollWithCredentials(const std::string& apiBaseURL, const std::string& email,
                                          const std::string& password, const std::string& hostname,
                                          const std::string& deviceID, const std::string& installID,
                                          const std::string& deviceName) {
  const std::string endpoint = trimTrailing(apiBaseURL, '/') + "/agent_login.php";
  if (auto parsed = parseURL(endpoint); !parsed) return fail(parsed.error());

  std::vector<std::pair<std::string, std::string>> fields = {
      {"email", email}, {"hostname", hostname}, {"password", password}};
  if (!deviceID.empty()) fields.emplace_back("device_id", deviceID);
  if (!deviceName.empty()) fields.emplace_back("device_name", deviceName);
  if (!installID.empty()) fields.emplace_back("install_id", installID);

  httpRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = formEncode(std::move(fields));
  req.stallSeconds = kReplyStallSeconds;

  // The status code is not consulted; a failure while reading the body keeps what was read.
  bool replied = false;
  std::string body;
  auto sent = httpSend(
      req,
      [&](const httpResponseHead&) -> Status {
        replied = true;
        return {};
      },
      [&](std::span<const char> piece) -> Status {
        body.append(piece.data(), piece.size());
        return {};
      });
  if (!sent && !replied) return fail(sent.error());

  auto reply = parseEnrollReply(body);
  if (!reply) return fail(Error::wrap("enrollment parse failed: ", reply.error()));
  if (reply->Status == "success") {
    if (isBlank(reply->AgentID.text) || isBlank(reply->AgentToken))
      return fail("enrollment response missing agent credentials");
    return reply;
  }
  if (!reply->Message.empty()) return fail(reply->Message);
  return fail("enrollment failed");
}

}  // namespace kelvo
