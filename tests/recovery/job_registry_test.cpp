// The job registry's update rule, its JSON form, torn-free reads, and the claims on disks and cache files.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "recovery/job_registry.h"
#include "tray_app.h"
#include "printers.h"

namespace kelvo {
namespace {

TEST(recoveryJobRegistry, updateRules) {
  trayApp app("agent.conf");
  app.updateRecoveryJob("nobody", "failed", "x", 5);  // no map yet: nothing happens
  EXPECT_FALSE(app.getRecoveryJob("nobody"));

  app.storeRecoveryJob({"a", "queued", 0, ""});
  app.updateRecoveryJob("b", "failed", "x", 5);  // unknown id: ignored
  EXPECT_FALSE(app.getRecoveryJob("b"));
  EXPECT_EQ(*app.getRecoveryJob("a"), (recoveryJob{"a", "queued", 0, ""}));

  app.updateRecoveryJob("a", "downloading", "Downloading recovery image", 42);
  app.updateRecoveryJob("a", "failed", "download failed: 404 Not Found", -1);  // -1 keeps the progress
  EXPECT_EQ(*app.getRecoveryJob("a"), (recoveryJob{"a", "failed", 42, "download failed: 404 Not Found"}));

  app.storeRecoveryJob({"a", "queued", 0, ""});  // same id: replaced
  EXPECT_EQ(app.getRecoveryJob("a")->Status, "queued");
}

TEST(recoveryJobRegistry, readsNeverSeeAHalfUpdatedJob) {
  trayApp app("agent.conf");
  app.storeRecoveryJob({"j", "0", 0, "0"});
  std::atomic<bool> stop{false};
  // Each update writes one number into all three fields; a torn read shows two different numbers.
  std::thread writer([&] {
    for (int i = 1; !stop; ++i) {
      std::string n = std::to_string(i) + std::string(i % 5 * 20, ' ');  // lengths vary, so buffers move
      app.updateRecoveryJob("j", n, n, i % 101);
    }
  });
  for (int k = 0; k < 100000; ++k) {
    recoveryJob j = *app.getRecoveryJob("j");
    ASSERT_EQ(j.Status, j.Message);
    ASSERT_EQ(std::stoi(j.Status) % 101, j.Progress);
  }
  stop = true;
  writer.join();
}

TEST(recoveryJobJSON, membersInOrderMessageOnlyWhenSet) {
  EXPECT_EQ(recoveryJobJSON({"id-1", "queued", 0, ""}).dump(), R"({"id":"id-1","status":"queued","progress":0})");
  EXPECT_EQ(recoveryJobJSON({"id-1", "failed", 37, "checksum mismatch"}).dump(),
            R"({"id":"id-1","status":"failed","progress":37,"message":"checksum mismatch"})");
}

TEST(jobClaims, aDiskOrCacheFileInUseIsRefusedUntilReleased) {
  auto first = claimJobResources(901, "cache/Kelvo.img");
  ASSERT_TRUE(first);

  auto sameDisk = claimJobResources(901, "cache/other.img");
  ASSERT_FALSE(sameDisk);
  EXPECT_EQ(sameDisk.error().text(), "disk 901 is in use by another recovery job");

  auto sameFile = claimJobResources(902, "cache/kelvo.IMG");  // one file where names ignore case
  ASSERT_FALSE(sameFile);
  EXPECT_EQ(sameFile.error().text(), "the recovery image file cache/kelvo.IMG is in use by another recovery job");

  {
    auto other = claimJobResources(902, "cache/other.img");
    EXPECT_TRUE(other);
  }  // let go when destroyed
  EXPECT_TRUE(claimJobResources(902, "cache/other.img"));

  jobClaim moved = std::move(*first);
  EXPECT_FALSE(first->held());
  EXPECT_TRUE(moved.held());
  moved.release();
  EXPECT_TRUE(claimJobResources(901, "cache/kelvo.img"));
}

}  // namespace
}  // namespace kelvo
