// onReady: configuration brought into order, the log line, the delayed enrollment opener, icon and menu.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/agent_config.h"
#include "foundation/host.h"
#include "foundation/tray_log.h"
#include "test_support.h"
#include "tray/startup.h"
#include "tray_fakes.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using testing::eventLog;
using testing::eventually;
using testing::fakeShell;
using testing::readFile;
using testing::scopedEnv;
using testing::tempDir;
using testing::testClock;

class onReadyTest : public ::testing::Test {
 protected:
  // Runs onReady, then stops the tray's tasks and waits for them: every task it started has ended
  // by the time the test looks, so an opener that ran (after its immediate pause) is seen.
  void start(bool openEnrollment = false) {
    trayWiring wiring{
        .shell = shell,
        .tasks = tasks,
        .tracker = tracker,
        .actions = {.openEnrollUI = [&] { log.add("enroll"); },
                    .openDataFolder = [&] { log.add("data folder"); },
                    .service = [&](std::string_view verb) -> Status {
                      log.add(std::string(verb));
                      return {};
                    },
                    .openRecoveryUI = [&] { log.add("recovery"); },
                    .copyDeviceID = [&] { log.add("copy"); },
                    .saveSupportInfo = [&] { log.add("support"); },
                    .quit =
                        [&] {
                          log.add("quit");
                          shell.quit();
                        }},
        .statusLines = [] { return statusTexts{"Status: x", "Device ID: y", {}}; },
        .loadIcon = [&] { return icon; },
        .openEnrollment = openEnrollment,
    };
    onReady(app, wiring);
  }
  void finish() { tasks.stop(); }
  void writeConfig(const agentConfig& record) {
    std::filesystem::create_directories(std::filesystem::path(configPath).parent_path());
    ASSERT_TRUE(saveConfig(configPath, record));
  }
  std::string logText() { return readFile(logFilePath()); }

  tempDir data;
  scopedEnv programData{"ProgramData", data.path()};
  std::string configPath = joinPath(joinPath(data.file("not"), "yet"), "agent.conf");
  trayApp app{configPath};
  fakeShell shell;
  eventLog log;
  testClock clock{&log};
  trayTasks tasks{clock};
  trayStateTracker tracker;
  std::vector<std::uint8_t> icon;
};

TEST_F(onReadyTest, firstStartCreatesTheFileAndOpensEnrollmentTwoSecondsLater) {
  start();
  finish();
  auto saved = loadConfig(configPath);  // folders and file made
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->APIBaseURL, defaultAPIBaseURL());
  EXPECT_EQ(saved->DeviceID.size(), 36u);
  EXPECT_EQ(log.events(), (std::vector<std::string>{"pause 2000ms", "enroll"}));
  const std::string text = logText();
  EXPECT_NE(text.find("  onReady: enrolled=false, pendingTokenEnroll=false, AgentID=\"\"\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("  onReady: will open local enrollment UI in 2 seconds\n"), std::string::npos) << text;
}

TEST_F(onReadyTest, pendingTokenOpensNothing) {
  agentConfig r;
  r.EnrollmentToken = "pre-provisioned-token-value";
  writeConfig(r);
  start();
  finish();
  EXPECT_EQ(log.count("enroll"), 0u);
  EXPECT_TRUE(clock.pauses().empty());
  const std::string text = logText();
  EXPECT_NE(text.find("onReady: enrolled=false, pendingTokenEnroll=true, AgentID=\"\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("will open"), std::string::npos);
  EXPECT_EQ(text.find("pre-provisioned-token-value"), std::string::npos);  // the token stays out of the log
}

TEST_F(onReadyTest, enrolledOpensNothing) {
  agentConfig r;
  r.AgentID = "a\"17";
  r.AgentToken = "agent-secret";
  writeConfig(r);
  start();
  finish();
  EXPECT_EQ(log.count("enroll"), 0u);
  const std::string text = logText();
  EXPECT_NE(text.find("onReady: enrolled=true, pendingTokenEnroll=false, AgentID=\"a\\\"17\"\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("agent-secret"), std::string::npos);
}

// A start asked to open the sign-in page (by the page of the tray it takes over from) opens it even
// when the device is enrolled.
TEST_F(onReadyTest, aStartAskedForTheSignInPageOpensIt) {
  agentConfig r;
  r.AgentID = "17";
  r.AgentToken = "agent-secret";
  writeConfig(r);
  start(true);
  finish();
  EXPECT_EQ(log.count("enroll"), 1u);
}

TEST_F(onReadyTest, brokenFileIsReplacedByAFreshRecord) {
  std::filesystem::create_directories(std::filesystem::path(configPath).parent_path());
  testing::writeFile(configPath, "device_id: [not, a, text]\n");
  start();
  finish();
  auto saved = loadConfig(configPath);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->DeviceID.size(), 36u);
  EXPECT_EQ(log.count("enroll"), 1u);
}

TEST_F(onReadyTest, iconTooltipAndMenuThenTheLoopRuns) {
  icon = {0, 0, 1, 0, 9};
  start();
  EXPECT_TRUE(shell.iconSet());
  EXPECT_EQ(shell.icon(), icon);
  EXPECT_EQ(shell.tooltip(), "Kelvo Backup Agent");
  ASSERT_EQ(shell.entryCount(), 11u);
  EXPECT_EQ(shell.entry(1).title(), "Status: loading\u2026");  // until the first tick
  // The event loop runs on its own task: a click reaches it, Quit ends it.
  eventually([&] { return tasks.clicks().waiting(); });
  ASSERT_TRUE(shell.entry(9).click());
  eventually([&] { return tasks.clicks().waiting(); });
  ASSERT_TRUE(shell.entry(11).click());
  eventually([&] { return shell.quits() == 1; });
  finish();
  EXPECT_EQ(log.count("copy"), 1u);
  EXPECT_EQ(log.count("quit"), 1u);
}

TEST_F(onReadyTest, noIconBytesSetsNoIcon) {
  start();
  finish();
  EXPECT_FALSE(shell.iconSet());
  EXPECT_EQ(shell.entryCount(), 11u);
}

}  // namespace
}  // namespace kelvo
