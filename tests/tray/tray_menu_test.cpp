// The menu: its entries, the status lines, the refresher's ticks and the event loop's one-at-a-time rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "foundation/agent_config.h"
#include "foundation/command_runner.h"
#include "test_support.h"
#include "tray/tray_menu.h"
#include "tray_fakes.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using testing::eventLog;
using testing::eventually;
using testing::fakeShell;
using testing::fakeTools;
using testing::fixturePath;
using testing::scopedEnv;
using testing::tempDir;
using testing::testClock;
using strings = std::vector<std::string>;

TEST(buildMenu, entriesInOrderWithTheirTooltipsAndStates) {
  fakeShell shell;
  clickBox clicks;
  statusEntries lines = buildMenu(shell, clicks);

  EXPECT_EQ(shell.tooltip(), "Kelvo Backup Agent");
  EXPECT_EQ(shell.layout(), (std::vector<int>{1, 0, 2, 3, 4, 5, 6, 7, 0, 8, 9, 10, 11}));
  struct expected {
    const char* title;
    const char* tooltip;
  };
  const expected table[] = {
      {"Status: loading\u2026", "Current status"},
      {"Enroll / Sign in\u2026", "Enroll this device"},
      {"Open data folder", "Open ProgramData\\KelvoBackup"},
      {"Start service", "Start the Kelvo Backup Agent service"},
      {"Stop service", "Stop the Kelvo Backup Agent service"},
      {"Restart service", "Restart the Kelvo Backup Agent service"},
      {"Create recovery media\u2026", "Create a bootable recovery USB"},
      {"Device ID: loading\u2026", "Device identity"},
      {"Copy Device ID", "Copy device_id to clipboard"},
      {"Save support information\u2026", "Save a zip of the log and settings for support"},
      {"Quit", "Quit tray"},
  };
  ASSERT_EQ(shell.entryCount(), 11u);
  for (int n = 1; n <= 11; ++n) {
    const bool statusLine = n == 1 || n == 8;
    EXPECT_EQ(shell.entry(n).title(), table[n - 1].title) << n;
    EXPECT_EQ(shell.entry(n).tooltip(), table[n - 1].tooltip) << n;
    EXPECT_EQ(shell.entry(n).disabled(), statusLine) << n;
    EXPECT_EQ(shell.entry(n).clickable(), !statusLine) << n;
  }
  EXPECT_EQ(lines.status, &shell.entry(1));
  EXPECT_EQ(lines.device, &shell.entry(8));
}

class statusLinesTest : public ::testing::Test {
 protected:
  statusLinesTest() { tools.install("sc.exe"); }
  void service(const std::string& fixture, int exitCode) {
    tools.script("sc.exe", "cat " + fixturePath("sc/" + fixture) + "\nexit " + std::to_string(exitCode) + "\n");
  }
  agentConfig identity() {
    agentConfig r;
    r.DeviceID = "0b8e1c5e-36a2-4c59-8f0e-1f0f5d0b6a7c";
    r.InstallID = "6f1c2f52-4a43-4d8e-9a7e-0d6c1d2b7a10";
    r.DeviceName = "pc";
    return r;
  }
  tempDir data;
  scopedEnv programData{"ProgramData", data.path()};
  std::string configPath = data.file("agent.conf");
  trayApp app{configPath};
  fakeTools tools;
};

TEST_F(statusLinesTest, notEnrolledServiceNotInstalled) {
  service("query_not_installed.txt", 1060);
  ASSERT_TRUE(saveConfig(configPath, identity()));
  statusTexts got = statusLines(app);
  EXPECT_EQ(got.status, "Status: service: not installed | Not enrolled");
  EXPECT_EQ(got.device, "Device ID: 0b8e1c5e-36a2-4c59-8f0e-1f0f5d0b6a7c");
}

TEST_F(statusLinesTest, enrolledServiceRunning) {
  service("query_running.txt", 0);
  agentConfig r = identity();
  r.AgentID = "17";
  r.AgentToken = "secret-token";
  ASSERT_TRUE(saveConfig(configPath, r));
  EXPECT_EQ(statusLines(app).status, "Status: service: running | Enrolled (agent_id=17)");
}

TEST_F(statusLinesTest, agentIdShownAsStoredAndDeviceIdTrimmed) {
  service("query_stopped.txt", 0);
  agentConfig r = identity();
  r.AgentID = " 42 ";
  r.AgentToken = "t";
  r.DeviceID = "  spaced-id\t";
  ASSERT_TRUE(saveConfig(configPath, r));
  statusTexts got = statusLines(app);
  EXPECT_EQ(got.status, "Status: service: stopped | Enrolled (agent_id= 42 )");
  EXPECT_EQ(got.device, "Device ID: spaced-id");
}

TEST_F(statusLinesTest, aTokenAloneIsNotEnrolled) {
  service("query_start_pending.txt", 0);
  agentConfig r = identity();
  r.AgentID = "17";
  r.AgentToken = "   ";
  ASSERT_TRUE(saveConfig(configPath, r));
  EXPECT_EQ(statusLines(app).status, "Status: service: unknown | Not enrolled");
}

TEST_F(statusLinesTest, noFileShowsTheDashAndWritesNothing) {
  service("query_stopped.txt", 0);
  statusTexts got = statusLines(app);
  EXPECT_EQ(got.status, "Status: service: stopped | Not enrolled");
  EXPECT_EQ(got.device, "Device ID: \u2014");
  EXPECT_FALSE(std::filesystem::exists(configPath));
}

TEST_F(statusLinesTest, aRemovedInstallIdIsMadeAgain) {
  service("query_stopped.txt", 0);
  agentConfig r = identity();
  r.InstallID.clear();
  ASSERT_TRUE(saveConfig(configPath, r));
  EXPECT_EQ(statusLines(app).device, "Device ID: 0b8e1c5e-36a2-4c59-8f0e-1f0f5d0b6a7c");
  auto saved = loadConfig(configPath);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->InstallID.size(), 36u);
  EXPECT_EQ(saved->DeviceID, r.DeviceID);
}

TEST(nextTick, missedTicksAreNotMadeUp) {
  const trayClock::time_point t0{};
  const auto p = std::chrono::duration_cast<trayClock::duration>(3s);
  EXPECT_EQ(nextTick(t0 + 3s, p, t0 + 4s), t0 + 6s);    // a quick refresh: the next tick on time
  EXPECT_EQ(nextTick(t0 + 3s, p, t0 + 6s), t0 + 6s);    // ended right on a tick
  EXPECT_EQ(nextTick(t0 + 3s, p, t0 + 10s), t0 + 12s);  // 6 and 9 passed during the refresh
  EXPECT_EQ(nextTick(t0 + 3s, p, t0 + 12s), t0 + 12s);
  EXPECT_EQ(nextTick(t0 + 3s, p, t0 + 12s + 1ns), t0 + 15s);
}

// A clock whose time moves only when the refresher sleeps or a refresh takes time.
class simulatedClock final : public trayClock {
 public:
  time_point now() override { return now_; }
  bool sleepUntil(time_point t) override {
    if (stopped_) return false;
    if (t > now_) now_ = t;
    return true;
  }
  bool pause(std::chrono::milliseconds d) override { return sleepUntil(now_ + d); }
  void stop() override { stopped_ = true; }
  void advance(duration d) { now_ += d; }

 private:
  time_point now_{};
  bool stopped_ = false;
};

TEST(statusRefresher, firstTickAfterThreeSecondsAndNoOverlap) {
  simulatedClock clock;
  const trayClock::time_point start = clock.now();
  std::vector<trayClock::duration> begun;  // when each refresh began, after start
  const std::vector<trayClock::duration> takes = {1s, 7s, 0s, 2s};
  std::vector<std::string> shown;
  runStatusRefresher(
      clock,
      [&] {
        size_t i = begun.size();
        begun.push_back(clock.now() - start);
        clock.advance(takes[i]);
        if (begun.size() == takes.size()) clock.stop();
        return statusTexts{"Status: " + std::to_string(i), "Device ID: " + std::to_string(i), {}};
      },
      [&](const statusTexts& lines) { shown.push_back(lines.status + "/" + lines.device); });
  // 3 takes 1 s; 6 takes 7 s, so the ticks at 9 and 12 fall inside it and are dropped; it ends at 13
  // and the next refresh begins at the tick of 15; then 18.
  EXPECT_EQ(begun, (std::vector<trayClock::duration>{3s, 6s, 15s, 18s}));
  EXPECT_EQ(shown, (strings{"Status: 0/Device ID: 0", "Status: 1/Device ID: 1", "Status: 2/Device ID: 2",
                            "Status: 3/Device ID: 3"}));
}

// The service entries record each request's outcome in the status slot, the latest replacing the one before.
TEST(serviceEntries, eachRequestsOutcomeReplacesTheSlot) {
  fakeTools tools;
  tools.install("sc.exe");
  trayApp app{"unused.conf"};
  struct requestCase {
    const char* name;
    std::string verb, script;
    bool ok;
    std::string slot;
  };
  const requestCase cases[] = {
      {"an accepted start is reported ok", "start", "cat " + fixturePath("sc/start_accepted.txt") + "\n", true,
       "service start ok"},
      {"a refused stop shows the failure with sc.exe's trimmed output", "stop",
       "cat " + fixturePath("sc/control_access_denied.txt") + "\nexit 5\n", false,
       "service stop failed: exit status 5 ([SC] OpenService FAILED 5:\n\nAccess is denied.)"},
      {"a start on a service not installed shows the failure", "start",
       "cat " + fixturePath("sc/control_not_installed.txt") + "\nexit 1060\n", false,
       "service start failed: " + exitStatusText(testing::kNotInstalledExit) +
           " ([SC] OpenService FAILED 1060:\n\nThe specified service does not exist as an installed service.)"},
      {"a success after a failure replaces it", "start", "cat " + fixturePath("sc/start_accepted.txt") + "\n", true,
       "service start ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.script("sc.exe", c.script, c.verb);
    Status got = runServiceRequest(app, c.verb);
    EXPECT_EQ(static_cast<bool>(got), c.ok);
    if (!got) {
      EXPECT_EQ(got.error().text(), c.slot);
    }
    EXPECT_EQ(app.lastErrInfo(), c.slot);
    EXPECT_EQ(tools.calls("sc.exe").back(), (strings{c.verb, "kelvo-backup-agent"}));
  }
}

class eventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    actions.openEnrollUI = [&] { log.add("enroll"); };
    actions.openDataFolder = [&] { log.add("data folder"); };
    actions.openRecoveryUI = [&] { log.add("recovery"); };
    actions.copyDeviceID = [&] { log.add("copy"); };
    actions.saveSupportInfo = [&] { log.add("support"); };
    actions.service = [&](std::string_view verb) {
      Status s = runServiceRequest(app, verb);
      log.add(std::string(verb) + (s ? " ok" : " failed"));
      return s;
    };
    actions.quit = [&] {
      log.add("quit");
      shell_.quit();
    };
    loop = std::async(std::launch::async, [&] { runEventLoop(clicks, actions, clock); });
  }
  void TearDown() override {
    clock.stop();
    clicks.close();
    loop.wait();
  }
  // Clicks entry `n` once the loop waits for a click; whether the click was taken.
  bool click(int n) {
    eventually([&] { return clicks.waiting(); });
    return shell_.entry(n).click();
  }

  clickBox clicks;
  fakeShell shell_;
  statusEntries lines_ = buildMenu(shell_, clicks);
  eventLog log;
  testClock clock{&log};
  menuActions actions;
  trayApp app{"unused.conf"};
  fakeTools tools;
  std::future<void> loop;
};

TEST_F(eventLoopTest, eachEntryRunsItsActionAndQuitEndsTheLoop) {
  tools.install("sc.exe");
  tools.script("sc.exe", "cat " + fixturePath("sc/start_accepted.txt") + "\n");
  for (int n : {2, 3, 4, 5, 7, 9, 10}) ASSERT_TRUE(click(n)) << n;
  ASSERT_TRUE(click(11));
  ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(log.events(),
            (strings{"enroll", "data folder", "start ok", "stop ok", "recovery", "copy", "support", "quit"}));
  EXPECT_EQ(shell_.quits(), 1);
  EXPECT_FALSE(shell_.entry(2).click());  // nobody waits any more
}

TEST_F(eventLoopTest, restartStartsWhateverStopReturnedAndAClickMeanwhileIsDropped) {
  tools.install("sc.exe");
  tools.script("sc.exe", "cat " + fixturePath("sc/control_not_installed.txt") + "\nexit 1060\n");
  clock.holdPauses(true);
  ASSERT_TRUE(click(6));
  eventually([&] { return clock.pausing(); });
  // Busy in the restart's pause: these clicks are not queued.
  EXPECT_FALSE(shell_.entry(4).click());
  EXPECT_FALSE(shell_.entry(11).click());
  clock.holdPauses(false);
  ASSERT_TRUE(click(11));
  ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);

  EXPECT_EQ(log.events(), (strings{"stop failed", "pause 800ms", "start failed", "quit"}));
  EXPECT_EQ(clock.pauses(), (std::vector<std::chrono::milliseconds>{800ms}));
  EXPECT_EQ(tools.calls("sc.exe"),
            (std::vector<strings>{{"stop", "kelvo-backup-agent"}, {"start", "kelvo-backup-agent"}}));
  // The slot ends with the outcome of "start".
  EXPECT_EQ(app.lastErrInfo(), "service start failed: " + exitStatusText(testing::kNotInstalledExit) +
                                   " ([SC] OpenService FAILED 1060:\n\n"
                                   "The specified service does not exist as an installed service.)");
}

TEST_F(eventLoopTest, restartAfterASuccessfulStopEndsWithStartsFailure) {
  tools.install("sc.exe");
  tools.script("sc.exe", "exit 0\n", "stop");
  tools.script("sc.exe", "cat " + fixturePath("sc/control_access_denied.txt") + "\nexit 5\n", "start");
  ASSERT_TRUE(click(6));
  ASSERT_TRUE(click(11));
  ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(log.events(), (strings{"stop ok", "pause 800ms", "start failed", "quit"}));
  EXPECT_EQ(app.lastErrInfo(), "service start failed: exit status 5 ([SC] OpenService FAILED 5:\n\nAccess is denied.)");
}

// The refresher's display: what did not change is not handed to the shell again.
TEST(statusDisplay, onlyWhatChangedIsRedrawnAndEachNoticeGivenOnce) {
  fakeShell shell;
  clickBox clicks;
  trayStateTracker tracker;
  statusDisplay display(shell, buildMenu(shell, clicks), tracker);
  statusTexts lines{"Status: service: running | Enrolled (agent_id=17)", "Device ID: d-1", {}};
  lines.facts.Enrolled = true;
  lines.facts.Service = serviceState::running;
  for (int i = 0; i < 5; ++i) display.show(lines);
  EXPECT_EQ(shell.entry(1).titleSets(), 1);
  EXPECT_EQ(shell.entry(8).titleSets(), 1);
  ASSERT_EQ(shell.states().size(), 1u);
  EXPECT_EQ(shell.states()[0],
            (fakeShell::shownState{"service-running", iconBadge::none, "Kelvo Backup \u2014 service running"}));
  EXPECT_TRUE(shell.notices().empty());  // the state at start is no news

  lines.status = "Status: service: stopped | Enrolled (agent_id=17)";
  lines.facts.Service = serviceState::stopped;
  for (int i = 0; i < 5; ++i) display.show(lines);
  EXPECT_EQ(shell.entry(1).titleSets(), 2);
  EXPECT_EQ(shell.entry(1).title(), lines.status);
  EXPECT_EQ(shell.entry(8).titleSets(), 1);
  ASSERT_EQ(shell.states().size(), 2u);
  EXPECT_EQ(shell.states()[1].name, "service-stopped");
  EXPECT_EQ(shell.states()[1].badge, iconBadge::pause);
  ASSERT_EQ(shell.notices().size(), 1u);
  EXPECT_EQ(shell.notices()[0].title, "Backup service stopped");
  EXPECT_EQ(shell.notices()[0].kind, notifyKind::warning);
}

TEST(statusDisplay, aFailedJobIsMarkedUntilTheMenuHasBeenOpened) {
  fakeShell shell;
  clickBox clicks;
  trayStateTracker tracker;
  statusDisplay display(shell, buildMenu(shell, clicks), tracker);
  shell.onMenuOpened([&] { display.menuOpened(); });
  statusTexts lines{"Status: x", "Device ID: y", {}};
  lines.facts.Enrolled = true;
  lines.facts.Service = serviceState::running;
  lines.facts.FailedJobID = "j1";
  lines.facts.FailedJobMessage = "checksum mismatch";
  display.show(lines);
  display.show(lines);
  ASSERT_EQ(shell.states().size(), 1u);
  EXPECT_EQ(shell.states()[0].name, "job-failed");
  EXPECT_EQ(shell.states()[0].badge, iconBadge::cross);
  shell.openMenu();
  display.show(lines);
  ASSERT_EQ(shell.states().size(), 2u);
  EXPECT_EQ(shell.states()[1].name, "service-running");
}

TEST(clickBox, takesAClickOnlyWhileTheLoopWaits) {
  clickBox box;
  EXPECT_FALSE(box.offer(3));  // nobody waits
  auto waited = std::async(std::launch::async, [&] { return box.wait(); });
  eventually([&] { return box.waiting(); });
  EXPECT_TRUE(box.offer(4));
  EXPECT_FALSE(box.offer(5));  // one click at a time
  EXPECT_EQ(waited.get(), 4);
  box.close();
  EXPECT_EQ(box.wait(), std::nullopt);
  EXPECT_FALSE(box.offer(6));
}

}  // namespace
}  // namespace kelvo
