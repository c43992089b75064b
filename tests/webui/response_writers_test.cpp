// The shared writers and the form reader: JSON member order and escapes, HTML escaping, page filling,
// form rules.
#include "webui/response_writers.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

// Each test passes fixed input to one function and compares the whole result, so a change in
// member order, escaping or the closing newline fails it. The fill and form tests run a table of
// cases, naming the current one in any failure. For the form test, queryOf splits a target's query
// into the params of a request that also carries a body, and the expected form comes from the body
// alone.
TEST(WriteJSON, SortsTopLevelKeepsRecordsAndEscapesMarkup) {
  webReply res;
  nlohmann::ordered_json job = nlohmann::ordered_json::object();
  job["id"] = "j1";
  job["status"] = "running";
  job["progress"] = 42;
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  obj["status"] = "error";
  obj["message"] = "bad <disk> & \"quote\" \u2028line\u2029 é";
  obj["job"] = job;
  obj["Zeta"] = true;
  obj["_under"] = nullptr;
  obj["disks"] = nlohmann::ordered_json::array({1, 2});

  // Byte order puts "Zeta" (0x5A) before "_under" (0x5F) and "disks" (0x64). The nested job keeps
  // its insertion order: sorted, "progress" would come before "status".
  writeJSON(res, obj);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.status, 0);  // left for the server to make 200
  EXPECT_EQ(res.body, "{\"Zeta\":true,\"_under\":null,\"disks\":[1,2],"
                      "\"job\":{\"id\":\"j1\",\"status\":\"running\",\"progress\":42},"
                      "\"message\":\"bad \\u003cdisk\\u003e \\u0026 \\\"quote\\\" \\u2028line\\u2029 é\","
                      "\"status\":\"error\"}\n");
}

TEST(WriteJSON, KeysCompareAsBytesAndBadUTF8IsReplaced) {
  webReply res;
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  // The first byte, 0xC3, is above 'z' (0x7A) only when compared as unsigned; as a signed char it
  // would be negative and sort first.
  obj["\xC3\xA9"] = 1;  // é sorts after every ASCII name
  // A lone 0xFF is never valid UTF-8. It must come out as U+FFFD, the bytes EF BF BD, where the
  // JSON library's default dump would throw.
  obj["z"] = std::string("\xFF");
  obj["a"] = 2;
  writeJSON(res, obj);
  EXPECT_EQ(res.body, "{\"a\":2,\"z\":\"\xEF\xBF\xBD\",\"\xC3\xA9\":1}\n");
}

TEST(HTMLEscape, EscapesTheFiveCharactersOnce) {
  EXPECT_EQ(htmlEscape(R"(<a href="x">Tom & Jerry's</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  // Text that already looks escaped gets no special treatment: its ampersand is escaped like any
  // other.
  EXPECT_EQ(htmlEscape("&amp;"), "&amp;amp;");
  EXPECT_EQ(htmlEscape("plain ✓"), "plain ✓");
}

// A page's file filled in: only names given are replaced, and only in the file's own text.
TEST(FillPage, ReplacesGivenNamesInOnePass) {
  struct {
    const char* name;
    std::string page;
    std::string filled;
  } cases[] = {
      {"names anywhere", "{{a}}<p>{{b}}</p>{{a}}", "1<p>two</p>1"},
      {"adjacent", "{{a}}{{b}}", "1two"},
      {"a value holding a name stays as it is", "<i>{{c}}</i>", "<i>{{a}}</i>"},
      {"unknown name kept", "x{{zz}}y{{a}}", "x{{zz}}y1"},
      {"unclosed kept", "x{{a", "x{{a"},
      {"braces inside an unknown name", "{{{a}}}", "{1}"},
      {"empty value", "[{{e}}]", "[]"},
      {"no names", "plain text", "plain text"},
      {"empty page", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The value of "c" is itself "{{a}}", which shows that inserted text is not scanned again. In
    // "{{{a}}}" the first two braces would open the unknown name "{a"; the match one character
    // later must still be found, giving "{1}".
    EXPECT_EQ(fillPage(c.page, {{"a", "1"}, {"b", "two"}, {"c", "{{a}}"}, {"e", ""}}), c.filled);
  }
}

// The query's pairs of a target, as the server gives them to a handler.
std::multimap<std::string, std::string> queryOf(const std::string& target) {
  std::multimap<std::string, std::string> params;
  const size_t q = target.find('?');
  // Without the npos test, q + 1 would wrap to 0 and the whole target would be read as a query.
  std::string_view rest = q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // The last pair has no '&' after it. Here npos + 1 would wrap to 0, leave rest unchanged and
    // loop forever.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    // Without '=', substr(0, npos) takes the whole pair as the name and the value is empty.
    // Nothing is percent-decoded here.
    params.emplace(pair.substr(0, eq), eq == std::string_view::npos ? "" : pair.substr(eq + 1));
  }
  return params;
}

TEST(ReadForm, BodyOnlyFirstValueWins) {
  // One bad pair drops only itself: of "bad=%zz&ok=1&%=2&semi=a;b&end=%4" just "ok" is left. The
  // empty piece in "flag&&empty=" adds no entry.
  struct {
    const char* name;
    std::string contentType;
    std::string body;
    std::string target;
    std::map<std::string, std::string> form;
  } cases[] = {
      // A password or token in the address would be kept in the browser's history: never read there.
      {"the query is not read",
       "application/x-www-form-urlencoded",
       "email=b%40body&password=a+b+",
       "/enroll?email=q&x=1&form_token=t",
       {{"email", "b@body"}, {"password", "a b "}}},
      {"first value counts", "application/x-www-form-urlencoded; charset=UTF-8", "a=1&a=2", "/p?a=3", {{"a", "1"}}},
      {"other content type leaves the body unread", "text/plain", "email=x", "/p?y=2", {}},
      {"query only", "application/x-www-form-urlencoded", "", "/enroll?email=q&password=p", {}},
      {"media type in capitals", "Application/X-WWW-Form-URLEncoded", "k=v", "/p", {{"k", "v"}}},
      {"undecodable pairs skipped",
       "application/x-www-form-urlencoded",
       "bad=%zz&ok=1&%=2&semi=a;b&end=%4",
       "/p",
       {{"ok", "1"}}},
      {"name without value", "application/x-www-form-urlencoded", "flag&&empty=", "/p", {{"flag", ""}, {"empty", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    webRequest req;
    req.method = "POST";
    // Without a '?', find gives npos and substr keeps the whole target.
    req.path = c.target.substr(0, c.target.find('?'));
    req.headers = {{"Content-Type", c.contentType}};
    // The query's pairs must really be in the request, or the cases that expect them to be ignored
    // would prove nothing.
    req.params = queryOf(c.target);
    req.body = c.body;
    EXPECT_EQ(readForm(req), c.form);
  }
}

}  // namespace
}  // namespace kelvo
