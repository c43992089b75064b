// Service control against a stand-in sc.exe that answers with output shaped like the real tool's.
#include "foundation/service_control.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/command_runner.h"
#include "test_support.h"

namespace kelvo {
namespace {

using testing::fakeTools;
using testing::fixturePath;

class serviceControlTest : public ::testing::Test {
 protected:
  serviceControlTest() { tools.install("sc.exe"); }
  // sc.exe answers `verb` with a fixture file and an exit code.
  void answer(const std::string& verb, const std::string& fixture, int exitCode) {
    tools.script("sc.exe", "cat " + fixturePath("sc/" + fixture) + "\nexit " + std::to_string(exitCode) + "\n", verb);
  }
  fakeTools tools;
};

TEST_F(serviceControlTest, statusPhraseFromTheQuery) {
  struct statusCase {
    std::string fixture;
    int exitCode;
    std::string phrase;
  };
  // Each pass scripts "query" anew, so the latest answer has to be the one in force. The last row
  // reuses the running fixture with exit code 5 to show that the exit code is looked at before the
  // text.
  for (const auto& c : {statusCase{"query_running.txt", 0, "service: running"},
                        statusCase{"query_running_mixed_case.txt", 0, "service: running"},
                        statusCase{"query_stopped.txt", 0, "service: stopped"},
                        statusCase{"query_start_pending.txt", 0, "service: unknown"},
                        statusCase{"query_not_installed.txt", 1060, "service: not installed"},
                        // A non-zero exit counts whatever the text says.
                        statusCase{"query_running.txt", 5, "service: not installed"}}) {
    answer("query", c.fixture, c.exitCode);
    EXPECT_EQ(serviceStatus(), c.phrase) << c.fixture << " exit " << c.exitCode;
  }
  auto calls = tools.calls("sc.exe");
  // Calling back() on an empty vector is undefined, so the test stops here if no call was
  // recorded.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"query", "kelvo-backup-agent"}));
}

TEST_F(serviceControlTest, noServiceControllerMeansNotInstalled) {
  testing::scopedEnv emptyPath("PATH", tools.dir());
  std::filesystem::remove(tools.dir() + "/sc.exe");
  EXPECT_EQ(serviceStatus(), "service: not installed");
}

TEST_F(serviceControlTest, acceptedRequestIsReportedOk) {
  answer("start", "start_accepted.txt", 0);
  EXPECT_TRUE(controlService("start"));
  EXPECT_EQ(serviceDoneText("start"), "service start ok");
  EXPECT_EQ(serviceDoneText("stop"), "service stop ok");
  // The exact list also shows that serviceDoneText only builds text: asking it about "stop" above
  // added no call.
  EXPECT_EQ(tools.calls("sc.exe"), (std::vector<std::vector<std::string>>{{"start", "kelvo-backup-agent"}}));
}

TEST_F(serviceControlTest, refusedRequestCarriesExitStatusAndTrimmedOutput) {
  struct refusedCase {
    const char* name;
    std::string verb, fixture;
    int exitCode;
    std::string error;
  };
  // The output loses its trailing white space but keeps the blank line inside. The second row
  // takes its status from a constant because a POSIX exit status keeps only the low eight bits,
  // which makes 1060 arrive as 36.
  const refusedCase cases[] = {
      {"access denied", "stop", "control_access_denied.txt", 5,
       "service stop failed: exit status 5 ([SC] OpenService FAILED 5:\n\nAccess is denied.)"},
      {"not installed", "start", "control_not_installed.txt", 1060,
       "service start failed: " + exitStatusText(testing::kNotInstalledExit) +
           " ([SC] OpenService FAILED 1060:\n\nThe specified service does not exist as an installed service.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.verb, c.fixture, c.exitCode);
    Status got = controlService(c.verb);
    // error() is meaningful only on a failed Status, so an unexpected success ends the test here.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
}

}  // namespace
}  // namespace kelvo
