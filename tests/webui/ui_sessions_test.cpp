// The secrets of opened addresses and the sessions they buy: each worth something once, for a bounded time.
#include "webui/ui_sessions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using clock = uiSessions::clock;

// Times are passed in as offsets from a fixed t0, so limits of a minute or half an hour are tested
// to the second without waiting. The calls follow one path: newSecret makes a secret for a page,
// trade turns it into a session with a cookie and a token, and find looks that session up by the
// cookie values of a request.
TEST(UiSessions, ASecretIsWorthOneSessionWithinItsLife) {
  const clock::time_point t0{};
  struct {
    const char* name;
    // Given the sessions and the secret made at t0 for "/enroll": what happens before the trade at `at`.
    std::function<void(uiSessions&, const std::string& secret)> before;
    // Counted from t0, when the secret was made. The life excludes its end: 59s still trades, 60s
    // does not.
    clock::duration at;
    bool traded;
  } cases[] = {
      {"traded at once", {}, 0s, true},
      {"traded just within its life", {}, 59s, true},
      {"traded as its life ends", {}, 60s, false},
      {"traded long after", {}, 1h, false},
      {"traded a second time", [&](uiSessions& s, const std::string& secret) { (void)s.trade(secret, t0); }, 1s, false},
      {"a second opening of the page made a new secret",
       [&](uiSessions& s, const std::string&) { (void)s.newSecret("/enroll", t0 + 1s); }, 2s, false},
      {"an opening of another page",
       [&](uiSessions& s, const std::string&) { (void)s.newSecret("/recovery", t0 + 1s); }, 2s, true},
      {"a wrong secret tried first",
       [&](uiSessions& s, const std::string&) { (void)s.trade(std::string(64, '0'), t0); }, 1s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case, so no secret or session carries over to the next.
    uiSessions sessions;
    const std::string secret = sessions.newSecret("/enroll", t0);
    // The wrong secret in the last case has this same length, so it is refused for its value, not
    // its size.
    ASSERT_EQ(secret.size(), 64u);
    if (c.before) c.before(sessions, secret);
    auto session = sessions.trade(secret, t0 + c.at);
    ASSERT_EQ(session.has_value(), c.traded);
    // Cases that expect a refusal end here; the checks below need a session.
    if (!session) continue;
    EXPECT_EQ(session->cookie.size(), 64u);
    EXPECT_EQ(session->token.size(), 64u);
    EXPECT_NE(session->cookie, session->token);
    EXPECT_NE(session->cookie, secret);
    // The session's cookie comes second, after a value that matches nothing: an unknown value must
    // not end the search.
    auto found = sessions.find({"other", session->cookie}, t0 + c.at);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->token, session->token);
  }
}

TEST(UiSessions, ASessionEndsAfterHalfAnHourWithoutARequest) {
  const clock::time_point t0{};
  struct {
    const char* name;
    std::vector<clock::duration> uses;  // find() at these times after the trade, all but the last must succeed
    bool lastFound;
  } cases[] = {
      {"used at once", {0s}, true},
      {"idle just under the limit", {29min + 59s}, true},
      {"idle for the limit", {30min}, false},
      {"kept alive by requests", {20min, 40min, 60min, 89min}, true},
      {"idle for the limit after a request", {20min, 50min}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uiSessions sessions;
    auto session = sessions.trade(sessions.newSecret("/recovery", t0), t0);
    ASSERT_TRUE(session);
    for (size_t i = 0; i < c.uses.size(); ++i) {
      const bool found = sessions.find({session->cookie}, t0 + c.uses[i]).has_value();
      // Each successful find restarts the half hour. Uses at 20, 40, 60 and 89 minutes leave gaps
      // of at most 29, so the last still succeeds; 20 then 50 leaves exactly 30, and the session
      // is gone.
      EXPECT_EQ(found, i + 1 < c.uses.size() || c.lastFound) << "use " << i;
    }
  }
}

TEST(UiSessions, UnknownCookiesFindNothingAndOldSessionsMakeRoom) {
  const clock::time_point t0{};
  uiSessions sessions;
  EXPECT_FALSE(sessions.find({}, t0));
  // Neither an empty value nor one of a real cookie's length may match while no session exists.
  EXPECT_FALSE(sessions.find({"", std::string(64, 'a')}, t0));
  std::vector<std::string> cookies;
  // The <= makes one session more than the limit, and the last trade must still succeed. Starting
  // them a second apart leaves no doubt which has been idle longest.
  for (size_t i = 0; i <= uiSessions::kMaxSessions; ++i) {
    auto s = sessions.trade(sessions.newSecret("/enroll", t0 + std::chrono::seconds(i)), t0 + std::chrono::seconds(i));
    ASSERT_TRUE(s);
    cookies.push_back(s->cookie);
  }
  // The second session, last used at 1s, has been idle for kMaxSessions seconds by now. That must
  // stay under 30 minutes, or it would be gone through idleness and the check on cookies[1] would
  // fail.
  const auto later = t0 + std::chrono::seconds(uiSessions::kMaxSessions + 1);
  EXPECT_FALSE(sessions.find({cookies.front()}, later)) << "the session idle the longest went";
  EXPECT_TRUE(sessions.find({cookies[1]}, later));
  EXPECT_TRUE(sessions.find({cookies.back()}, later));
}

}  // namespace
}  // namespace kelvo
