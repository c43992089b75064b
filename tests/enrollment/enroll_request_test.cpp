// The enrollment request against a local stand-in for the account API that records what it is sent.
#include "enrollment/enroll_request.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "loopback_server.h"
#include "test_support.h"

namespace kelvo {
namespace {

using testing::loopbackServer;
using testing::scopedEnv;

// The account API stand-in: answers every POST with the reply it is given and records the request.
class fakeAccountAPI {
 public:
  // These are copies of the parts the cases compare, so they stay valid after the handler has
  // returned and its request object is gone.
  struct seenRequest {
    std::string path;
    std::string contentType;
    std::string body;
  };

  // The catch-all route is registered before the server starts, so no request can arrive without a
  // handler. The handler captures this and runs on the server's side while the test thread calls
  // reply() and seen(), which is why all three take the same mutex.
  fakeAccountAPI() {
    srv_.server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.path, req.get_header_value("Content-Type"), req.body});
      res.status = status_;
      // Each reply goes out labelled as JSON, the HTML page and the empty body included, so those
      // cases show what the client makes of the text and not of a differing content type.
      res.set_content(body_, "application/json");
    });
    srv_.start();
  }
  // Sets the next answer and forgets earlier requests under one lock. A case calls it before its
  // own request; without the clear, the second case would find two recorded requests where it
  // expects one.
  void reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    seen_.clear();
  }
  // Returns a copy taken under the lock, so the test can count and index it without holding the
  // mutex while the server could still append.
  std::vector<seenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string origin() const { return srv_.origin(); }

 private:
  // Mutable because seen() is const and still has to lock.
  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<seenRequest> seen_;
  // Declared last and therefore destroyed first: the handler uses the mutex, the reply and the
  // list above, and these must outlive the server that calls it.
  loopbackServer srv_;
};

// The form for the default input: fields sorted by name, a space written as + and @ as %40. The
// password goes in as " p w " and comes out as +p+w+, so its outer spaces are kept and not
// trimmed.
constexpr const char* kFullForm =
    "device_id=dev-1&device_name=Office+PC&email=a%40b.example&hostname=host-1&install_id=inst-1&password=+p+w+";

// Each row sets a reply, makes one call and checks both directions: what the server received, and
// the record or the error text the caller got back.
TEST(EnrollWithCredentials, RequestAndReplyCases) {
  // Both spellings are emptied so that a proxy configured on the machine running the tests does
  // not come between the client and the loopback server.
  scopedEnv noProxy1("HTTP_PROXY", ""), noProxy2("http_proxy", "");
  fakeAccountAPI api;
  // The base has a path of its own, so the cases also show that the script name is appended to
  // that path and does not replace it.
  const std::string base = api.origin() + "/modules/api";

  // The default values let a row write {base} alone and get exactly the request in kFullForm. A
  // row that passes empty strings overrides them one by one, in the order of the fields.
  struct input {
    std::string base;
    std::string hostname = "host-1";
    std::string deviceID = "dev-1";
    std::string installID = "inst-1";
    std::string deviceName = "Office PC";
  };
  // A row expects either a record in ok or a text in error; the loop looks at error only when ok
  // is empty. The status is part of the row because it does not decide the outcome: a 500 with a
  // complete success body passes, and a 200 with another status word fails.
  struct {
    const char* name;
    input in;
    int status;
    std::string reply;
    std::optional<std::string> sentBody;  // nullopt: nothing may be sent
    // nullopt means that the call has to fail with exactly the text in error.
    std::optional<enrollReply> ok;
    std::string error;
  } cases[] = {
      {"success; every trailing slash of the base goes",
       {base + "///"},
       200,
       R"({"status":"success","message":"hi","agent_id":"a1","client_id":"c1","agent_token":"t1","api_base_url":"https://x/"})",
       kFullForm,
       enrollReply{"success", "hi", {"a1"}, {"c1"}, "t1", "https://x/"},
       ""},
      {"empty identity fields are left out, an empty host name is sent",
       {base, "", "", "", ""},
       200,
       R"({"status":"success","agent_id":"a1","agent_token":"t1"})",
       "email=a%40b.example&hostname=&password=+p+w+",
       enrollReply{"success", "", {"a1"}, {}, "t1", ""},
       ""},
      {"status 500 with a successful body counts as success",
       {base},
       500,
       R"({"status":"success","agent_id":"a1","agent_token":"t1"})",
       kFullForm,
       enrollReply{"success", "", {"a1"}, {}, "t1", ""},
       ""},
      {"ids as numbers keep their text",
       {base},
       200,
       R"({"status":"success","agent_id":17,"client_id":4.2e1,"agent_token":"t1"})",
       kFullForm,
       enrollReply{"success", "", {"17"}, {"4.2e1"}, "t1", ""},
       ""},
      {"negative, signed zero and huge numbers keep their text",
       {base},
       200,
       R"({"status":"success","agent_id":-0,"client_id":123456789012345678901234567890,"agent_token":"t1"})",
       kFullForm,
       enrollReply{"success", "", {"-0"}, {"123456789012345678901234567890"}, "t1", ""},
       ""},
      {"an id as a JSON string",
       {base},
       200,
       R"({"status":"success","agent_id":"17","client_id":-5,"agent_token":"t"})",
       kFullForm,
       enrollReply{"success", "", {"17"}, {"-5"}, "t", ""},
       ""},
      {"member names in other letter cases count",
       {base},
       200,
       R"({"Status":"success","AGENT_ID":"a1","Agent_Token":"t1","extra":{"agent_token":5}})",
       kFullForm,
       enrollReply{"success", "", {"a1"}, {}, "t1", ""},
       ""},
      {"a later spelling of the same member wins",
       {base},
       200,
       R"({"Status":"success","status":"denied","message":"account locked"})",
       kFullForm,
       std::nullopt,
       "account locked"},
      {"null leaves a field empty",
       {base},
       200,
       R"({"status":"success","agent_id":null,"agent_token":"t1"})",
       kFullForm,
       std::nullopt,
       "enrollment response missing agent credentials"},
      {"a blank token is missing",
       {base},
       200,
       R"({"status":"success","agent_id":"a1","agent_token":" \t"})",
       kFullForm,
       std::nullopt,
       "enrollment response missing agent credentials"},
      {"another status with a message fails with the message alone",
       {base},
       200,
       R"({"status":"error","message":"Invalid e-mail or password <b>"})",
       kFullForm,
       std::nullopt,
       "Invalid e-mail or password <b>"},
      {"another status without a message",
       {base},
       200,
       R"({"status":"error","message":null})",
       kFullForm,
       std::nullopt,
       "enrollment failed"},
      {"success with a capital S is not success",
       {base},
       200,
       R"({"status":"Success","agent_id":"a","agent_token":"t"})",
       kFullForm,
       std::nullopt,
       "enrollment failed"},
      {"a null body", {base}, 200, "null", kFullForm, std::nullopt, "enrollment failed"},
      {"an empty object", {base}, 200, "{}", kFullForm, std::nullopt, "enrollment failed"},
      {"an HTML page",
       {base},
       200,
       "<html>Service unavailable</html>",
       kFullForm,
       std::nullopt,
       "enrollment parse failed: parse error at line 1, column 1: syntax error while parsing value - invalid "
       "literal; last read: '<'"},
      {"an empty body",
       {base},
       502,
       "",
       kFullForm,
       std::nullopt,
       "enrollment parse failed: parse error at line 1, column 1: syntax error while parsing value - unexpected "
       "end of input; expected '[', '{', or a literal"},
      {"text after the object",
       {base},
       200,
       R"({"status":"success"} x)",
       kFullForm,
       std::nullopt,
       "enrollment parse failed: parse error at line 1, column 22: syntax error while parsing value - invalid "
       "literal; last read: '\"success\"} x'; expected end of input"},
      {"a token as a number",
       {base},
       200,
       R"({"status":"success","agent_id":1,"agent_token":2})",
       kFullForm,
       std::nullopt,
       "enrollment parse failed: \"agent_token\" is a number, not a text"},
      {"a status as true",
       {base},
       200,
       R"({"status":true})",
       kFullForm,
       std::nullopt,
       "enrollment parse failed: \"status\" is true, not a text"},
      {"an id as false",
       {base},
       200,
       R"({"status":"success","agent_id":false,"agent_token":"t"})",
       kFullForm,
       std::nullopt,
       "enrollment parse failed: \"agent_id\" is false, not a text or a number"},
      {"an id as an object",
       {base},
       200,
       R"({"agent_id":{"v":1},"status":"success","agent_token":"t"})",
       kFullForm,
       std::nullopt,
       "enrollment parse failed: \"agent_id\" is an object, not a text or a number"},
      {"a message as an array",
       {base},
       200,
       R"({"status":"error","message":["a"]})",
       kFullForm,
       std::nullopt,
       "enrollment parse failed: \"message\" is a list, not a text"},
      {"a reply that is an array",
       {base},
       200,
       R"([{"status":"success"}])",
       kFullForm,
       std::nullopt,
       "enrollment parse failed: the reply is a list, not a set of named values"},
      // The tray stores the base address and links to it: only a web address counts as given.
      {"a base address with another scheme counts as not given",
       {base},
       200,
       R"({"status":"success","agent_id":"a","agent_token":"t","api_base_url":"vbscript:msgbox(1)//x"})",
       kFullForm,
       enrollReply{"success", "", {"a"}, {}, "t", ""},
       ""},
      {"a javascript base address",
       {base},
       200,
       R"x({"status":"success","agent_id":"a","agent_token":"t","api_base_url":" javascript://x/%0aalert(1)"})x",
       kFullForm,
       enrollReply{"success", "", {"a"}, {}, "t", ""},
       ""},
      {"a relative base address",
       {base},
       200,
       R"({"status":"success","agent_id":"a","agent_token":"t","api_base_url":"/api"})",
       kFullForm,
       enrollReply{"success", "", {"a"}, {}, "t", ""},
       ""},
      {"an http base address is kept as sent",
       {base},
       200,
       R"({"status":"success","agent_id":"a","agent_token":"t","api_base_url":" http://h:81/api "})",
       kFullForm,
       enrollReply{"success", "", {"a"}, {}, "t", " http://h:81/api "},
       ""},
      {"a reply nested past any need",
       {base},
       200,
       R"({"status":"success","x":)" + std::string(200000, '['),
       kFullForm,
       std::nullopt,
       "enrollment parse failed: json: nested deeper than 64 levels"},
      {"a base URL whose port is not a number",
       {"https://accounts.example:port/api"},
       0,
       "",
       std::nullopt,
       std::nullopt,
       "parse \"https://accounts.example:port/api/agent_login.php\": Port number was not a decimal number "
       "between 0 and 65535"},
  };

  // All rows share one server, so a row depends on reply() having replaced the answer and the
  // request list of the row before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.reply(c.status, c.reply);
    // E-mail and password are the same in each row and match the encoded values in the expected
    // bodies; changing them here means changing kFullForm and the body of the empty identity case
    // too.
    auto got = enrollWithCredentials(c.in.base, "a@b.example", " p w ", c.in.hostname, c.in.deviceID, c.in.installID,
                                     c.in.deviceName);
    auto seen = api.seen();
    if (c.sentBody) {
      // This has to be an ASSERT, since the next lines index seen[0]. The count also shows that
      // the client posts once and does not repeat the request after a 500 or 502.
      ASSERT_EQ(seen.size(), 1u);
      // The first case passes "/modules/api///" as the path of its base and still has to arrive
      // here with a single slash before the script name.
      EXPECT_EQ(seen[0].path, "/modules/api/agent_login.php");
      EXPECT_EQ(seen[0].contentType, "application/x-www-form-urlencoded");
      // The whole body is compared, so a changed field order, an extra field or an empty identity
      // field that was sent after all fails the case.
      EXPECT_EQ(seen[0].body, *c.sentBody);
    } else {
      // A base URL that cannot be parsed has to be refused before anything goes out; the port
      // "port" in the last row is such a case.
      EXPECT_TRUE(seen.empty());
    }
    if (c.ok) {
      // The assertion stops before *got is read, and the error text is only fetched for the
      // message when there is one.
      ASSERT_TRUE(got) << got.error().text();
      // Compares each part of the reply. Ids are held as text, so 4.2e1 has to stay "4.2e1" and
      // not become 42, and a 30-digit number keeps all its digits.
      EXPECT_EQ(*got, *c.ok);
    } else {
      ASSERT_FALSE(got);
      // The texts are compared in full, positions included. In {"status":"success"} x the object
      // takes 20 characters and the space is the 21st, so the parser has to report column 22. The
      // reply with 200000 open brackets has to end in the nesting error at 64 levels and not in an
      // exhausted stack.
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// Covers a request that fails before any reply exists, where the error has to name the method and
// the URL.
TEST(EnrollWithCredentials, TransportFailureCarriesTheClientText) {
  scopedEnv noProxy1("HTTP_PROXY", ""), noProxy2("http_proxy", "");
  // Declared outside the block because the address is needed after the server that owned it is
  // gone.
  std::string url;
  {
    // Starting a real server yields a valid loopback address; leaving the block ends the server,
    // so the later request goes to a port that was just given up.
    loopbackServer gone;
    gone.start();
    url = gone.origin();
  }
  auto got = enrollWithCredentials(url + "/", "a@b.example", "pw", "h", "", "", "");
  ASSERT_FALSE(got);
  // Only the beginning is compared, since what follows the colon comes from the transport and can
  // differ by system. The base was passed with a trailing slash, and the expected URL has just one
  // slash before the script name.
  EXPECT_TRUE(got.error().text().starts_with("Post \"" + url + "/agent_login.php\": ")) << got.error().text();
}

// Fills the address and the three identity fields and leaves the credentials and pending
// enrollment fields empty, which is what a merged record has to look like in those pending fields.
agentConfig recordOf(std::string api, std::string device, std::string install, std::string name) {
  agentConfig record;
  record.APIBaseURL = std::move(api);
  record.DeviceID = std::move(device);
  record.InstallID = std::move(install);
  record.DeviceName = std::move(name);
  return record;
}

TEST(MergeEnrollment, TheReplyAndTheIdentitySentGoIntoTheRecord) {
  // Each source has values of its own ("dev-sent" against "dev-file"), so the merged record shows
  // which of the two a field came from.
  const agentConfig sent = recordOf("https://sent/api", "dev-sent", "inst-sent", "Sent PC");
  agentConfig pending = recordOf("https://file/api", "dev-file", "inst-file", "File PC");
  pending.ClientID = "old-client";
  pending.AgentID = "old-agent";
  pending.AgentToken = "old-token";
  // This token, the e-mail and the password are the pending enrollment fields. The expected
  // records leave them empty, so a merge that carried any of them over fails the first case.
  pending.EnrollmentToken = "installer-token";
  pending.EnrollEmail = "a@b.example";
  pending.EnrollPassword = "pw";
  // The reply's own address is blank here, so the cases using it directly show the choice between
  // the file's address and the one sent.
  const enrollReply reply{"success", "hi", {"17"}, {"c9"}, "tok-1", ""};

  struct mergeCase {
    const char* name;
    agentConfig current;
    enrollReply reply;
    agentConfig merged;
  };
  // Takes the record by value, so sent and the other arguments stay as they are and can serve in
  // several cases.
  auto enrolled = [](agentConfig record, std::string client, std::string agent, std::string token) {
    record.ClientID = std::move(client);
    record.AgentID = std::move(agent);
    record.AgentToken = std::move(token);
    return record;
  };
  auto withReplyAPI = [&](std::string api) {
    enrollReply r = reply;
    r.APIBaseURL = std::move(api);
    return r;
  };
  // The address is chosen in this order: a non-blank one from the reply, then the file's, then the
  // one sent. Blank includes tabs and the no-break space (the bytes C2 A0). An empty client id in
  // the reply still replaces "c1", so no id of an earlier enrollment survives.
  const mergeCase cases[] = {
      {"the file's own identity and address stay; the credentials and pending fields are replaced", pending, reply,
       enrolled(recordOf("https://file/api", "dev-file", "inst-file", "File PC"), "c9", "17", "tok-1")},
      {"blank identity and address come from what was sent", recordOf(" ", "", "\xc2\xa0", "\t"), reply,
       enrolled(sent, "c9", "17", "tok-1")},
      {"the reply's address replaces the file's, trimmed", recordOf("https://file/api", "d", "i", "n"),
       withReplyAPI(" https://reply/api \n"),
       enrolled(recordOf("https://reply/api", "d", "i", "n"), "c9", "17", "tok-1")},
      {"a blank reply address leaves the file's", recordOf("https://file/api", "d", "i", "n"), withReplyAPI(" \t"),
       enrolled(recordOf("https://file/api", "d", "i", "n"), "c9", "17", "tok-1")},
      {"a blank reply address with none in the file gives the one sent", recordOf("", "d", "i", "n"), withReplyAPI(""),
       enrolled(recordOf("https://sent/api", "d", "i", "n"), "c9", "17", "tok-1")},
      {"an empty client id in the reply empties the record's", enrolled(recordOf("a", "d", "i", "n"), "c1", "1", "t"),
       enrollReply{"success", "", {"18"}, {}, "tok-2", ""}, enrolled(recordOf("a", "d", "i", "n"), "", "18", "tok-2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Argument order matters: first the record now in the file, then the one the request was made
    // with. Comparing whole records also catches a field that should have been left alone.
    EXPECT_EQ(mergeEnrollment(c.current, sent, c.reply), c.merged);
  }
}

}  // namespace
}  // namespace kelvo
