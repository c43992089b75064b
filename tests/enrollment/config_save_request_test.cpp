// The record the config saver receives: built from an enrollment, its checks, its line read back, its merge.
#include "enrollment/config_save_request.h"

#include <gtest/gtest.h>

#include <functional>

namespace kelvo {
namespace {

// These tests pin down the text record that carries an enrollment to the saver: its checks, its
// one-line form, its reading and its merge into a stored configuration. goodRequest supplies a
// record that passes, and the first test spoils a fresh copy per case, then expects the same
// verdict from validateSaveRequest and from an encodeSaveRequest and parseSaveRequest round trip.
// The second test edits the encoded line itself, to reach faults of the JSON such as an unknown
// member or a value that is not text. The last one holds saveRequestFor followed by
// applySaveRequest to the result of mergeEnrollment.
configSaveRequest goodRequest() {
  // The values lean on the permissive side of the checks: a non-ASCII letter and a space in the
  // device name, braces around the install id, punctuation in the token. A check made too strict
  // therefore fails in the "a whole record" case. The empty ReplyAPIBaseURL shows that this field
  // may be absent.
  return {.APIBaseURL = "https://accounts.example.com/modules/addons/cloudstorage/api",
          .DeviceID = "5a4b3c2d-0000-4000-8000-000000000001",
          .InstallID = "{5a4b3c2d-0000-4000-8000-000000000002}",
          .DeviceName = "Büro-PC 2",
          .ReplyAPIBaseURL = "",
          .ClientID = "c-77",
          .AgentID = "4242",
          .AgentToken = "tok_AZaz09.-~+/="};
}

// The size cases sit past their limits: 129 bytes against 128, 4097 against 4096, and 18 + 2100 =
// 2118 against 2048. The NUL case gives std::string an explicit length of 6, because a plain
// literal would end at the NUL and leave the acceptable token "tok".
TEST(ConfigSaveRequest, EachFieldIsCheckedForPresenceSizeAndCharacters) {
  struct {
    const char* what;
    std::function<void(configSaveRequest&)> change;
    std::string error;  // empty: accepted
  } cases[] = {
      {"a whole record", [](configSaveRequest&) {}, ""},
      {"a reply address and a number id",
       [](configSaveRequest& r) {
         // Plain http with a port is accepted here, and so is an empty ClientID, unlike an empty
         // AgentID or AgentToken, which have refusal cases below.
         r.ReplyAPIBaseURL = "http://10.0.0.5:8080/api";
         // An id in number notation needs the dot and the plus sign to be allowed characters.
         r.AgentID = "4.2e+1";
         r.ClientID = "";
       },
       ""},
      {"no address", [](configSaveRequest& r) { r.APIBaseURL = ""; }, "the record lacks api_base_url"},
      {"an address of another scheme", [](configSaveRequest& r) { r.APIBaseURL = "file:///C:/Windows/agent"; },
       "the record's api_base_url holds characters it may not"},
      {"a reply address with a space", [](configSaveRequest& r) { r.ReplyAPIBaseURL = "https://a.example/ x"; },
       "the record's reply_api_base_url holds characters it may not"},
      {"an address too long",
       [](configSaveRequest& r) { r.APIBaseURL = "https://a.example/" + std::string(2100, 'a'); },
       "the record's api_base_url is longer than 2048 bytes"},
      {"no device id", [](configSaveRequest& r) { r.DeviceID = ""; }, "the record lacks device_id"},
      {"a device id that is a path", [](configSaveRequest& r) { r.DeviceID = "..\\..\\x"; },
       "the record's device_id holds characters it may not"},
      {"an install id too long", [](configSaveRequest& r) { r.InstallID = std::string(129, 'a'); },
       "the record's install_id is longer than 128 bytes"},
      {"a device name of two lines", [](configSaveRequest& r) { r.DeviceName = "PC\nagent_token: x"; },
       "the record's device_name holds characters it may not"},
      {"a device name with a Unicode line break", [](configSaveRequest& r) { r.DeviceName = "PC\u2028x"; },
       "the record's device_name holds characters it may not"},
      {"a blank device name", [](configSaveRequest& r) { r.DeviceName = "   "; },
       "the record's device_name holds characters it may not"},
      {"no agent id", [](configSaveRequest& r) { r.AgentID = ""; }, "the record lacks agent_id"},
      {"an agent id with a colon", [](configSaveRequest& r) { r.AgentID = "1: 2"; },
       "the record's agent_id holds characters it may not"},
      {"a client id with a quote", [](configSaveRequest& r) { r.ClientID = "c\"7"; },
       "the record's client_id holds characters it may not"},
      {"no token", [](configSaveRequest& r) { r.AgentToken = ""; }, "the record lacks agent_token"},
      {"a token with a space", [](configSaveRequest& r) { r.AgentToken = "tok en"; },
       "the record's agent_token holds characters it may not"},
      {"a token with a NUL", [](configSaveRequest& r) { r.AgentToken = std::string("tok\0en", 6); },
       "the record's agent_token holds characters it may not"},
      {"a token too long", [](configSaveRequest& r) { r.AgentToken = std::string(4097, 't'); },
       "the record's agent_token is longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    configSaveRequest r = goodRequest();
    c.change(r);
    const Status valid = validateSaveRequest(r);
    // error() is read just for a refused record; an accepted one becomes "", which matches the
    // empty error of its case.
    EXPECT_EQ(valid ? "" : valid.error().text(), c.error) << c.what;
    // What is refused is refused when read from a line too; what passes comes back the same.
    auto parsed = parseSaveRequest(encodeSaveRequest(r));
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().text();
      // Whole-record equality catches a field that the encoder drops or the parser puts in the
      // wrong place.
      EXPECT_EQ(*parsed, r) << c.what;
    } else {
      // This must be an ASSERT, since the next line reads error(), which a successful parse does
      // not have.
      ASSERT_FALSE(parsed) << c.what;
      EXPECT_EQ(parsed.error().text(), c.error) << c.what;
    }
  }
}

TEST(ConfigSaveRequest, OnlyAnObjectOfTheKnownTextMembersIsRead) {
  const std::string good = encodeSaveRequest(goodRequest());
  EXPECT_EQ(good.find('\n'), std::string::npos) << "one line, whatever the device name holds";
  // Cutting the first and last character lets a case add a member after a complete, valid set.
  // With ",\"agent_id\":4242}" appended, agent_id appears twice, first as the text "4242" and then
  // as a number, and the number is still refused.
  const std::string body = good.substr(1, good.size() - 2);  // the members without the braces
  // The last case wraps kConfigSaveLineLimit characters of token in 18 characters of JSON, so it
  // exceeds the limit whatever that constant is. The 70 brackets exceed the 64 levels the reader
  // allows, which gives the reader's own message instead of the one about an object.
  struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"", "the record is not a JSON object"},
      {"[" + good + "]", "the record is not a JSON object"},
      {good + " trailing", "the record is not a JSON object"},
      {"{" + body + ",\"config_path\":\"C:\\\\Windows\\\\win.ini\"}",
       "the record has a member it may not: \"config_path\""},
      {"{" + body + ",\"enroll_password\":\"x\"}", "the record has a member it may not: \"enroll_password\""},
      {"{" + body + ",\"agent_id\":4242}", "the record's agent_id is not text"},
      {"{" + body + ",\"agent_token\":null}", "the record's agent_token is not text"},
      {"{\"device_id\":\"d\"}", "the record lacks api_base_url"},
      // Invalid UTF-8 is refused by the reader, and by the checks when a record holds it.
      {"{\"device_name\":\"PC\xC3\"}", "the record is not a JSON object"},
      {std::string(70, '[') + std::string(70, ']'), "json: nested deeper than 64 levels"},
      {"{\"agent_token\":\"" + std::string(kConfigSaveLineLimit, 't') + "\"}", "the record is longer than the limit"},
  };
  for (const auto& c : cases) {
    auto parsed = parseSaveRequest(c.line);
    // The line is cut to 80 characters in failure messages, as one case is longer than the whole
    // line limit.
    ASSERT_FALSE(parsed) << c.line.substr(0, 80);
    EXPECT_EQ(parsed.error().text(), c.error) << c.line.substr(0, 80);
  }
}

TEST(ConfigSaveRequest, ADeviceNameOfInvalidUtf8IsRefused) {
  configSaveRequest r = goodRequest();
  // 0xC3 opens a two-byte UTF-8 sequence, and the name ends before the second byte.
  r.DeviceName = "PC\xC3";
  const Status valid = validateSaveRequest(r);
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().text(), "the record's device_name holds characters it may not");
}

TEST(ConfigSaveRequest, TheMergeKeepsTheFilesIdentityAndTakesTheEnrollment) {
  enrollReply reply;
  // The surrounding spaces are there to be trimmed: saveRequestFor has to hand over the bare
  // address.
  reply.APIBaseURL = "  https://new.example/api  ";
  reply.AgentID.text = "7";
  reply.ClientID.text = "c-1";
  reply.AgentToken = "tok";
  agentConfig sent;
  sent.APIBaseURL = "https://old.example/api";
  sent.DeviceID = "dev-sent";
  sent.InstallID = "inst-sent";
  sent.DeviceName = "PC";
  const configSaveRequest request = saveRequestFor(sent, reply);
  EXPECT_EQ(request.ReplyAPIBaseURL, "https://new.example/api");

  // The file has a device id but no install id, so the merge meets both situations: a value to
  // keep and a gap to fill.
  agentConfig current;
  current.DeviceID = "dev-file";
  current.AgentToken = "old-token";
  current.EnrollmentToken = "pending";
  current.EnrollPassword = "secret";
  const agentConfig merged = applySaveRequest(current, request);
  // The same as enrollment merges when it saves by itself.
  EXPECT_EQ(merged, mergeEnrollment(current, sent, reply));
  // The file's own id wins over "dev-sent", while the empty InstallID is filled from what was
  // sent.
  EXPECT_EQ(merged.DeviceID, "dev-file");
  EXPECT_EQ(merged.InstallID, "inst-sent");
  // The address from the reply takes precedence over the old one the request was sent to.
  EXPECT_EQ(merged.APIBaseURL, "https://new.example/api");
  EXPECT_EQ(merged.AgentToken, "tok");
  // Once enrolled, the file keeps neither the pending token nor the password.
  EXPECT_EQ(merged.EnrollmentToken, "");
  EXPECT_EQ(merged.EnrollPassword, "");
}

}  // namespace
}  // namespace kelvo
