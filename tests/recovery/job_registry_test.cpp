// The job registry's update rule, its JSON form, torn-free reads, and the claims on disks and cache files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "recovery/job_registry.h"
#include "tray_app.h"
#include "printers.h"

namespace kelvo {
namespace {

// An update matches a stored job by id and is dropped when there is none, so a late or mistaken
// update can't create an entry that was never filed.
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

  // Storing is not an update: it overwrites the whole job, so a "failed" job goes back to "queued"
  // under the same id.
  app.storeRecoveryJob({"a", "queued", 0, ""});  // same id: replaced
  EXPECT_EQ(app.getRecoveryJob("a")->Status, "queued");
}

// One thread updates a single job without pause while this one takes 100000 copies of it. A copy
// is consistent when its status, message and progress all come from the same number.
TEST(recoveryJobRegistry, readsNeverSeeAHalfUpdatedJob) {
  trayApp app("agent.conf");
  // The starting job already obeys the rule the loop checks ("0", "0" and 0 % 101), so a read that
  // comes before the first update passes too.
  app.storeRecoveryJob({"j", "0", 0, "0"});
  std::atomic<bool> stop{false};
  // Each update writes one number into all three fields; a torn read shows two different numbers.
  std::thread writer([&] {
    for (int i = 1; !stop; ++i) {
      // The padding runs through 0, 20, 40, 60 and 80 spaces. It follows the digits, so std::stoi
      // still reads the number: i = 7 gives "7" and 40 spaces, which parses as 7.
      std::string n = std::to_string(i) + std::string(i % 5 * 20, ' ');  // lengths vary, so buffers move
      // The remainder keeps progress within 0 to 100 and clear of -1, which would leave the old
      // value in place and look like a torn read. For i = 205 it is 3.
      app.updateRecoveryJob("j", n, n, i % 101);
    }
  });
  for (int k = 0; k < 100000; ++k) {
    recoveryJob j = *app.getRecoveryJob("j");
    ASSERT_EQ(j.Status, j.Message);
    ASSERT_EQ(std::stoi(j.Status) % 101, j.Progress);
  }
  // The writer loops until it sees this flag, so it must be set before the join or the join would
  // not return.
  stop = true;
  writer.join();
}

TEST(recoveryJobJSON, membersInOrderMessageOnlyWhenSet) {
  // An empty message is left out altogether, while a progress of 0 is still written.
  EXPECT_EQ(recoveryJobJSON({"id-1", "queued", 0, ""}).dump(), R"({"id":"id-1","status":"queued","progress":0})");
  EXPECT_EQ(recoveryJobJSON({"id-1", "failed", 37, "checksum mismatch"}).dump(),
            R"({"id":"id-1","status":"failed","progress":37,"message":"checksum mismatch"})");
}

TEST(recoveryJobJSON, bytesFollowTheFourMembersEachOnlyWhenKnown) {
  recoveryJob job{"id-1", "downloading", 12, "Downloading recovery image"};
  job.BytesDone = 1200;
  job.BytesTotal = 10000;
  job.BytesPerSecond = 600;
  EXPECT_EQ(recoveryJobJSON(job).dump(),
            R"({"id":"id-1","status":"downloading","progress":12,"message":"Downloading recovery image",)"
            R"("bytes_done":1200,"bytes_total":10000,"bytes_per_second":600})");
  // A server that declares no length, in the first second: only the bytes done are known.
  job.BytesTotal.reset();
  // Total and pace are independent optionals, so a reset one loses its member instead of showing
  // as 0 or null.
  job.BytesPerSecond.reset();
  job.Message.clear();
  EXPECT_EQ(recoveryJobJSON(job).dump(), R"({"id":"id-1","status":"downloading","progress":12,"bytes_done":1200})");
}

// The byte counts live and die with the status text: an update with the same status keeps them, a
// new working status clears them, and a failure keeps the counts but drops the pace.
TEST(recoveryJobRegistry, bytesBelongToThePhase) {
  trayApp app("agent.conf");
  app.updateRecoveryBytes("nobody", 1, 2, 3);  // no map yet: nothing happens
  app.storeRecoveryJob({"a", "queued", 0, ""});
  app.updateRecoveryJob("a", "downloading", "Downloading recovery image", 0);
  // The arguments are bytes done, total and bytes per second, in that order.
  app.updateRecoveryBytes("a", 500, 1000, 250);
  app.updateRecoveryJob("a", "downloading", "Downloading recovery image", 50);  // same phase: kept
  recoveryJob job = *app.getRecoveryJob("a");
  EXPECT_EQ(job.BytesDone, 500);
  EXPECT_EQ(job.BytesTotal, 1000);
  EXPECT_EQ(job.BytesPerSecond, 250);

  app.updateRecoveryJob("a", "writing", "Writing image to USB", 0);  // a new phase starts unknown
  job = *app.getRecoveryJob("a");
  EXPECT_FALSE(job.BytesDone || job.BytesTotal || job.BytesPerSecond);

  // The previous update cleared the counts, so they are set again to give the failure below
  // something to keep.
  app.updateRecoveryBytes("a", 300, 1000, 100);
  app.updateRecoveryJob("a", "failed", "write disk: The device is not ready.", -1);
  job = *app.getRecoveryJob("a");
  EXPECT_EQ(job.BytesDone, 300);  // how far it got stays
  EXPECT_EQ(job.BytesTotal, 1000);
  EXPECT_FALSE(job.BytesPerSecond);  // nothing moves any more
}

TEST(recoveryJobRegistry, listsNewestFirst) {
  trayApp app("agent.conf");
  EXPECT_TRUE(app.listRecoveryJobs().empty());
  // Ids in the opposite order of filing, so an order by id would show.
  for (const char* id : {"c", "b", "a"}) app.storeRecoveryJob({id, "queued", 0, ""});
  // "c" was filed first, so it must still come last in the list although it is the job changed
  // most recently.
  app.updateRecoveryJob("c", "failed", "cancelled", -1);  // updates do not move a job
  std::vector<std::string> ids;
  for (const auto& job : app.listRecoveryJobs()) ids.push_back(job.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(app.listRecoveryJobs().back(), (recoveryJob{"c", "failed", 0, "cancelled"}));
}

// The test keeps the tokens it files, so a request made through the registry shows up in its own
// copies. The status decides whether a cancel is passed on: "completed" and "failed" count as
// ended.
TEST(recoveryJobRegistry, cancelReachesTheTokenOfARunningJobOnly) {
  trayApp app("agent.conf");
  EXPECT_EQ(app.cancelRecoveryJob("x"), cancelOutcome::notFound);  // no map yet
  const cancelToken running, done, failed;
  app.storeRecoveryJob({"running", "writing", 40, "Writing image to USB"}, running);
  app.storeRecoveryJob({"done", "completed", 100, "Recovery media created"}, done);
  app.storeRecoveryJob({"failed", "failed", 3, "checksum mismatch"}, failed);

  EXPECT_EQ(app.cancelRecoveryJob("nobody"), cancelOutcome::notFound);
  EXPECT_EQ(app.cancelRecoveryJob("done"), cancelOutcome::alreadyEnded);
  EXPECT_EQ(app.cancelRecoveryJob("failed"), cancelOutcome::alreadyEnded);
  // A refused cancel must leave the token untouched as well as return the right outcome, and must
  // not reach another job's token.
  EXPECT_FALSE(done.requested());
  EXPECT_FALSE(failed.requested());
  EXPECT_FALSE(running.requested());
  EXPECT_EQ(app.cancelRecoveryJob("running"), cancelOutcome::requested);
  EXPECT_TRUE(running.requested());
  // The job itself changes only when its runner ends it.
  EXPECT_EQ(app.getRecoveryJob("running")->Status, "writing");
  EXPECT_EQ(app.cancelRecoveryJob("running"), cancelOutcome::requested);  // asking twice is harmless
}

TEST(recoveryJobRegistry, theEndOfAJobIsToldOnce) {
  trayApp app("agent.conf");
  std::vector<recoveryJob> ended;
  // The list is read below with no wait or lock, which relies on the callback having run by the
  // time the update returns.
  app.onRecoveryJobEnded = [&](const recoveryJob& job) {
    ended.push_back(job);
    (void)app.getRecoveryJob(job.ID);  // called without the registry's lock held
  };
  app.storeRecoveryJob({"a", "queued", 0, ""});
  app.storeRecoveryJob({"b", "queued", 0, ""});
  app.updateRecoveryJob("a", "writing", "Writing image to USB", 10);
  app.updateRecoveryJob("a", "completed", "Recovery media created", 100);
  // The job has already ended, so repeating its final update must not call back a second time.
  app.updateRecoveryJob("a", "completed", "Recovery media created", 100);
  // This job goes from "queued" straight to "failed"; its end is told all the same.
  app.updateRecoveryJob("b", "failed", "cancelled", -1);
  app.updateRecoveryJob("nobody", "failed", "x", -1);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0], (recoveryJob{"a", "completed", 100, "Recovery media created"}));
  EXPECT_EQ(ended[1], (recoveryJob{"b", "failed", 0, "cancelled"}));
}

TEST(jobEndNotice, tellsTheOutcomeAndTheDisk) {
  // Sizes are divided by powers of 1024 though labelled GB and MB: 30752000000 / 1073741824 is
  // 28.64, shown as 28.6.
  EXPECT_EQ(diskDescription(1, "SanDisk Ultra", 30752000000), "Disk 1 \u2013 SanDisk Ultra (28.6 GB)");
  EXPECT_EQ(diskDescription(3, "File-backed disk 3", 1610612736), "Disk 3 \u2013 File-backed disk 3 (1.5 GB)");
  EXPECT_EQ(diskDescription(2, "File-backed disk 2", 16 * 1024 * 1024), "Disk 2 \u2013 File-backed disk 2 (16.0 MB)");

  using enum recoveryNotice::outcome;
  struct row {
    std::string status, message, disk;
    recoveryNotice::outcome outcome;
    std::string title, text;
  };
  const std::string disk = "Disk 1 \u2013 SanDisk Ultra (28.6 GB)";
  // A cancelled job has no status of its own. It ends as "failed", and its message, "cancelled"
  // alone or followed by a colon and details, sets it apart from a real failure.
  const std::vector<row> rows = {
      {"completed", "Recovery media created", disk, completed, "Recovery media created",
       disk + " is ready to start a computer from."},
      {"failed", "cancelled", disk, cancelled, "Recovery media cancelled", disk + ": cancelled"},
      {"failed", "cancelled: disk 1 holds an incomplete image; write it again before use", disk, cancelled,
       "Recovery media cancelled", disk + ": cancelled: disk 1 holds an incomplete image; write it again before use"},
      {"failed", "checksum mismatch", disk, failed, "Recovery media failed", disk + ": checksum mismatch"},
      {"failed", "download failed: 404 Not Found", "", failed, "Recovery media failed",
       "The USB disk: download failed: 404 Not Found"},
  };
  for (const auto& r : rows) {
    recoveryJob job{"id", r.status, 40, r.message};
    // The disk text is set apart from the four initialised members; when it is empty, the notice
    // says "The USB disk" instead.
    job.Disk = r.disk;
    recoveryNotice notice = jobEndNotice(job);
    EXPECT_EQ(notice.Outcome, r.outcome) << r.message;
    EXPECT_EQ(notice.Title, r.title) << r.message;
    EXPECT_EQ(notice.Text, r.text) << r.message;
  }
}

TEST(transferRate, averagesTheLastFewSeconds) {
  using namespace std::chrono_literals;
  // Time points are handed to the rate, so the test needs no sleeping, and any origin will do
  // because just the differences count.
  const transferRate::clock::time_point t0{};
  struct row {
    const char* what;
    // Each sample pairs a time with the running total of bytes, not the bytes since the previous
    // sample.
    std::vector<std::pair<std::chrono::milliseconds, std::int64_t>> samples;
    std::optional<std::int64_t> want;
  };
  // An unknown rate (no value) differs from a rate of 0. Under one second of samples gives no
  // value, while the stalled row gives 0, since its window no longer reaches the sample at 0 s. In
  // the row that slows down, the last 6 s moved 106000 - 100000 = 6000 bytes, hence 1000 per
  // second.
  const std::vector<row> rows = {
      {"nothing yet", {}, std::nullopt},
      {"under a second", {{0ms, 0}, {500ms, 5000}, {900ms, 9000}}, std::nullopt},
      {"one second", {{0ms, 0}, {500ms, 5000}, {1000ms, 10000}}, 10000},
      {"steady for long", {{0ms, 0}, {3s, 3000}, {6s, 6000}, {9s, 9000}, {12s, 12000}}, 1000},
      // 10 kB/s for 10 s, then 1 kB/s for 6 s: only the slow seconds remain in the window.
      {"slows down", {{0s, 0}, {5s, 50000}, {10s, 100000}, {13s, 103000}, {16s, 106000}}, 1000},
      // Pieces 10 ms apart are many; the average over them is the same.
      {"many small pieces", [] {
         std::vector<std::pair<std::chrono::milliseconds, std::int64_t>> v;
         for (int i = 0; i <= 800; ++i) v.emplace_back(std::chrono::milliseconds(i * 10), i * 20);
         return v;
       }(), 2000},
      {"stalled", {{0s, 0}, {1s, 4000}, {2s, 4000}, {7s, 4000}, {8s, 4000}}, 0},
  };
  for (const auto& r : rows) {
    transferRate rate;
    for (const auto& [at, bytes] : r.samples) rate.add(t0 + at, bytes);
    EXPECT_EQ(rate.perSecond(), r.want) << r.what;
  }
}

// A claim covers a disk and a cache file together, and a clash on either one refuses both.
TEST(jobClaims, aDiskOrCacheFileInUseIsRefusedUntilReleased) {
  auto first = claimJobResources(901, "cache/Kelvo.img");
  ASSERT_TRUE(first);

  auto sameDisk = claimJobResources(901, "cache/other.img");
  ASSERT_FALSE(sameDisk);
  EXPECT_EQ(sameDisk.error().text(), "disk 901 is in use by another recovery job");

  // The error quotes the path as asked for, not as the holder spelled it.
  auto sameFile = claimJobResources(902, "cache/kelvo.IMG");  // one file where names ignore case
  ASSERT_FALSE(sameFile);
  EXPECT_EQ(sameFile.error().text(), "the recovery image file cache/kelvo.IMG is in use by another recovery job");

  {
    // This also shows that a refused claim keeps nothing: disk 902 and cache/other.img were each
    // part of a refused one above.
    auto other = claimJobResources(902, "cache/other.img");
    EXPECT_TRUE(other);
  }  // let go when destroyed
  EXPECT_TRUE(claimJobResources(902, "cache/other.img"));

  // Moving hands over the claim and leaves the source holding nothing, so there is a single owner
  // to let it go.
  jobClaim moved = std::move(*first);
  EXPECT_FALSE(first->held());
  EXPECT_TRUE(moved.held());
  // An explicit release frees both resources at once, so the next claim succeeds while `moved`
  // still exists.
  moved.release();
  EXPECT_TRUE(claimJobResources(901, "cache/kelvo.img"));
}

}  // namespace
}  // namespace kelvo
