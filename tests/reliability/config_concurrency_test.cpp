// agent.conf under the tray's concurrent sequences: start-up, status refresh, copy device id, the
// enrollment page and the enrollment POST, each as its own task, interleaved for many rounds. Stored
// credentials and the identity must never be lost to a task that writes back an older record.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/agent_config.h"
#include "test_support.h"

namespace kelvo {
namespace {

using testing::tempDir;

// Rounds per task: five tasks make 1000 load-change-save sequences in all.
constexpr int kRounds = 200;

// What the file must hold now; written by the enrollment task while it holds the config lock, and
// read by every task while it holds the lock, so the check is exact.
struct expected {
  std::string deviceID;
  std::string installID;
  std::string agentID;
  std::string agentToken;
};

TEST(configConcurrency, interleavedSequencesNeverLoseCredentialsOrIdentity) {
  tempDir dir;
  const std::string path = dir.file("agent.conf");
  expected want;
  {
    configLock lock;
    auto first = prepareConfig(lock, path, kCompleteAndSave);
    ASSERT_TRUE(first);
    want.deviceID = first->DeviceID;
    want.installID = first->InstallID;
    // A pending enrollment token from the installer, cleared by the first interactive enrollment.
    first->EnrollmentToken = "pending";
    ASSERT_TRUE(saveConfig(path, *first));
  }

  std::atomic<int> failures{0};
  std::mutex reportMu;
  std::vector<std::string> reports;
  auto report = [&](const std::string& what) {
    if (failures++ < 10) {
      std::lock_guard guard(reportMu);
      reports.push_back(what);
    }
  };
  // Checked while the lock is held: nothing another task stored has gone missing.
  auto check = [&](const char* who, int round, const std::optional<agentConfig>& record) {
    if (!record) return report(std::string(who) + ": no record in round " + std::to_string(round));
    if (record->DeviceID != want.deviceID || record->InstallID != want.installID)
      report(std::string(who) + ": identity changed in round " + std::to_string(round));
    if (record->AgentID != want.agentID || record->AgentToken != want.agentToken)
      report(std::string(who) + ": saw agent " + record->AgentID + " / " + record->AgentToken + " instead of " +
             want.agentID + " / " + want.agentToken + " in round " + std::to_string(round));
    if (!want.agentToken.empty() && !record->EnrollmentToken.empty())
      report(std::string(who) + ": the cleared enrollment token came back in round " + std::to_string(round));
  };

  // Each caller as the tray runs it, with its policy: prepareConfig under the lock saves for every caller but the
  // enrollment POST (and the refresh only when the identity is incomplete).
  auto sequence = [&](const char* who, const preparePolicy& policy) {
    return [&, who, policy] {
      for (int round = 0; round < kRounds; ++round) {
        configLock lock;
        check(who, round, prepareConfig(lock, path, policy));
      }
    };
  };
  std::vector<std::function<void()>> tasks = {
      sequence("start-up", kCompleteAndSave),
      sequence("status refresh", kReadAddingMissingIDs),
      sequence("copy device id", kCompleteIdentityAndSave),
      sequence("enrollment page", kCompleteAndSave),
      // The enrollment POST: load, enroll, store the credentials, clear the pending fields, save.
      [&] {
        for (int round = 0; round < kRounds; ++round) {
          configLock lock;
          auto record = prepareConfig(lock, path, kCompleteWithoutSaving);
          check("enrollment POST", round, record);
          if (!record) continue;
          record->AgentID = std::to_string(1000 + round);
          record->ClientID = "client";
          record->AgentToken = "token-" + std::to_string(round);
          record->EnrollmentToken.clear();
          record->EnrollEmail.clear();
          record->EnrollPassword.clear();
          if (auto saved = saveConfig(path, *record); !saved) {
            report("enrollment POST: save failed: " + saved.error().text());
            continue;
          }
          want.agentID = record->AgentID;
          want.agentToken = record->AgentToken;
        }
      },
  };
  std::vector<std::thread> threads;
  for (auto& task : tasks) threads.emplace_back(task);
  for (auto& thread : threads) thread.join();

  for (const auto& r : reports) ADD_FAILURE() << r;
  EXPECT_EQ(failures.load(), 0);
  auto final = loadConfig(path);
  ASSERT_TRUE(final) << final.error().text();
  EXPECT_EQ(final->DeviceID, want.deviceID);
  EXPECT_EQ(final->InstallID, want.installID);
  EXPECT_EQ(final->AgentID, std::to_string(1000 + kRounds - 1));
  EXPECT_EQ(final->AgentToken, "token-" + std::to_string(kRounds - 1));
  EXPECT_EQ(final->ClientID, "client");
  EXPECT_EQ(final->EnrollmentToken, "");
  EXPECT_EQ(final->APIBaseURL, defaultAPIBaseURL());
}

}  // namespace
}  // namespace kelvo
