// Handing over to an elevated start: a start with the same rights leaves the running tray alone; an
// elevated one of the same account asks it to quit and takes the guard once it has gone; one of another
// account leaves it alone.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "foundation/crypto.h"
#include "foundation/host.h"
#include "lifecycle/handover.h"
#include "test_support.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

class handoverTest : public ::testing::Test {
 protected:
  handoverTest() : programData("ProgramData", dir.path()) {
    std::array<std::uint8_t, 8> random{};
    (void)randomBytes(random);
    name = "KelvoBackupTrayTest." + hexLower(random);
  }
  // The running tray: the guard, and quitting (letting the guard go) when asked.
  void startRunning(bool listens) {
    running = std::make_unique<singleInstance>(name);
    ASSERT_TRUE(running->first());
    if (listens) {
      listener = listenForQuitRequests(name, [this] { ++asked; });
      ASSERT_NE(listener, nullptr);
    }
  }
  bool waitAsked(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (asked == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    return asked > 0;
  }

  testing::tempDir dir;
  testing::scopedEnv programData;
  std::string name;
  std::unique_ptr<singleInstance> running;
  std::unique_ptr<quitRequests> listener;
  std::atomic<int> asked{0};
};

TEST_F(handoverTest, aStartWithTheSameRightsLeavesTheRunningTrayAlone) {
  startRunning(true);
  auto second = claimInstance(name, false, 1s);
  EXPECT_FALSE(second->first());
  EXPECT_FALSE(waitAsked(300ms));
  // An elevated tray does not listen: an elevated start then ends as before.
  listener.reset();
  auto elevated = claimInstance(name, true, 1s);
  EXPECT_FALSE(elevated->first());
  EXPECT_TRUE(running->first());
}

TEST_F(handoverTest, anElevatedStartAsksTheRunningTrayToQuitAndTakesTheGuard) {
  startRunning(true);
  auto claimed = std::async(std::launch::async, [this] { return claimInstance(name, true, 5s); });
  ASSERT_TRUE(waitAsked(3s));
  // The running tray quits: its guard and its ear go with it.
  listener.reset();
  running.reset();
  auto second = claimed.get();
  EXPECT_TRUE(second->first());
  EXPECT_FALSE(singleInstance(name).first()) << "the new start holds the guard now";
}

TEST_F(handoverTest, aRunningTrayThatDoesNotQuitKeepsTheGuardAfterTheWait) {
  startRunning(true);
  const auto started = std::chrono::steady_clock::now();
  auto second = claimInstance(name, true, 1s);
  EXPECT_FALSE(second->first());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(requestQuit(name + ".nobody")) << "nobody listens under another name";
}

TEST(startDecision, OnlyAnElevatedStartOfTheSameAccountTakesOver) {
  using enum startDecision;
  const std::string user = "S-1-5-21-1-2-3-1001";
  const std::string admin = "S-1-5-21-1-2-3-500";
  struct {
    const char* what;
    bool first;
    bool elevated;
    std::optional<std::string> listener;
    startDecision decision;
  } cases[] = {
      {"no tray runs", true, false, std::nullopt, run},
      {"no tray runs, elevated start", true, true, std::nullopt, run},
      {"a second start with the same rights", false, false, user, alreadyRunning},
      {"the user's own elevated start", false, true, user, handOver},
      {"an administrator's account over the user's shoulder", false, true, admin, otherAccount},
      {"an elevated tray runs already (it does not listen)", false, true, std::nullopt, otherAccount},
      {"a listener whose owner reads as nothing", false, true, std::string(), otherAccount},
  };
  for (const auto& c : cases) EXPECT_EQ(decideStart(c.first, c.elevated, c.listener, user), c.decision) << c.what;
}

TEST_F(handoverTest, theListenerTellsItsAccountWhichIsThisProcesssOwn) {
  EXPECT_EQ(listenerAccount(name), std::nullopt) << "nobody listens yet";
  startRunning(true);
  const auto account = listenerAccount(name);
  ASSERT_TRUE(account.has_value());
  EXPECT_FALSE(account->empty());
  EXPECT_EQ(*account, thisAccount());
  EXPECT_EQ(decideStart(false, true, account, thisAccount()), startDecision::handOver);
}

}  // namespace
}  // namespace kelvo
