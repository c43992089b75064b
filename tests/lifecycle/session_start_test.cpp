// Starting the tray again after an installation: which sessions get one, with what, and what a failure leaves.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lifecycle/session_start.h"

namespace kelvo {
namespace {

constexpr const char* kProgram = "C:\\Program Files\\Kelvo Backup\\Tray\\kelvo-tray.exe";

// The system as a table: its sessions, and the sessions whose start fails with a text.
class tableSessions final : public sessionPlatform {
 public:
  Result<std::vector<userSession>> listed;
  std::map<std::uint32_t, std::string> failing;
  std::vector<trayLaunch> launches;

  Result<std::vector<userSession>> sessions() override { return listed; }
  Status launchAsSessionUser(const trayLaunch& launch) override {
    launches.push_back(launch);
    if (auto f = failing.find(launch.SessionID); f != failing.end()) return fail(f->second);
    return {};
  }
};

struct sessionCase {
  const char* name;
  std::vector<userSession> sessions;
  std::map<std::uint32_t, std::string> failing;
  std::vector<std::uint32_t> launchedIn;  // in order
  std::vector<std::uint32_t> started;
  std::vector<std::string> failures;
};

using enum sessionState;

class sessionStartTest : public ::testing::TestWithParam<sessionCase> {};

TEST_P(sessionStartTest, startsWhereAUserIsSignedIn) {
  const sessionCase& c = GetParam();
  tableSessions system;
  system.listed = c.sessions;
  system.failing = c.failing;
  auto report = startTrayInSessions(system, kProgram);
  ASSERT_TRUE(report.has_value()) << report.error().text();
  std::vector<std::uint32_t> launchedIn;
  for (const trayLaunch& l : system.launches) {
    launchedIn.push_back(l.SessionID);
    // The installed program itself, quoted for its blanks, with no arguments, on the user's desktop.
    EXPECT_EQ(l.Program, kProgram);
    EXPECT_EQ(l.CommandLine, std::string("\"") + kProgram + "\"");
    EXPECT_EQ(l.Desktop, "winsta0\\default");
  }
  EXPECT_EQ(launchedIn, c.launchedIn);
  EXPECT_EQ(report->Started, c.started);
  EXPECT_EQ(report->Failures, c.failures);
}

INSTANTIATE_TEST_SUITE_P(
    cases, sessionStartTest,
    ::testing::Values(
        sessionCase{"oneSignedInUser", {{0, disconnected}, {1, active}}, {}, {1}, {1}, {}},
        // Session 0 is the services' own: never, whatever state it reports.
        sessionCase{"servicesSessionNever", {{0, active}}, {}, {}, {}, {}},
        // A disconnected user keeps the desktop where the tray quit: it comes back there too.
        sessionCase{
            "activeAndDisconnectedUsers", {{1, active}, {2, disconnected}, {3, active}}, {}, {1, 2, 3}, {1, 2, 3}, {}},
        // Listening, connecting or idle sessions hold no signed-in user.
        sessionCase{"sessionsWithoutAUser", {{65536, other}, {4, other}, {5, active}}, {}, {5}, {5}, {}},
        // One failure (no user token, a start refused) leaves the other sessions' starts alone.
        sessionCase{"aFailingSessionDoesNotStopTheOthers",
                    {{1, active}, {2, active}, {3, disconnected}},
                    {{2, "WTSQueryUserToken: An attempt was made to reference a token that does not exist."}},
                    {1, 2, 3},
                    {1, 3},
                    {"session 2: WTSQueryUserToken: An attempt was made to reference a token that does not exist."}},
        sessionCase{"noSessionsAtAll", {}, {}, {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(sessionStart, aListThatCannotBeHadIsAnError) {
  tableSessions system;
  system.listed = fail("WTSEnumerateSessions: Access is denied.");
  auto report = startTrayInSessions(system, kProgram);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().text(), "list sessions: WTSEnumerateSessions: Access is denied.");
  EXPECT_TRUE(system.launches.empty());
}

}  // namespace
}  // namespace kelvo
