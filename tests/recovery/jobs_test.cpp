// The job table's update rule, the states' words, its JSON form, torn-free reads, and the claims on disks
// and cache files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "printers.h"
#include "recovery/jobs.h"

namespace kelvo {
namespace {

TEST(recoveryJobRegistry, updateRules) {
  recoveryJobs jobs;
  jobs.update("nobody", jobState::failed, "x", 5);  // nothing filed yet: nothing happens
  EXPECT_FALSE(jobs.find("nobody"));

  jobs.file({"a", jobState::queued, 0, ""});
  jobs.update("b", jobState::failed, "x", 5);  // unknown id: ignored
  EXPECT_FALSE(jobs.find("b"));
  EXPECT_EQ(*jobs.find("a"), (recoveryJob{"a", jobState::queued, 0, ""}));

  jobs.update("a", jobState::downloading, "Downloading recovery image", 42);
  jobs.update("a", jobState::failed, "download failed: 404 Not Found", -1);  // -1 keeps the progress
  EXPECT_EQ(*jobs.find("a"), (recoveryJob{"a", jobState::failed, 42, "download failed: 404 Not Found"}));

  jobs.file({"a", jobState::queued, 0, ""});  // same id: replaced
  EXPECT_EQ(jobs.find("a")->State, jobState::queued);
}

TEST(recoveryJobRegistry, readsNeverSeeAHalfUpdatedJob) {
  recoveryJobs jobs;
  // Each update writes one number into the three fields: the state picked by it, the message, the
  // progress; a torn read shows a state, message or progress of two different numbers.
  const jobState states[] = {jobState::downloading, jobState::verifying, jobState::writing, jobState::validating};
  jobs.file({"j", states[0], 0, "0"});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 1; !stop; ++i) {
      std::string n = std::to_string(i) + std::string(i % 5 * 20, ' ');  // lengths vary, so buffers move
      jobs.update("j", states[i % 4], n, i % 101);
    }
  });
  for (int k = 0; k < 100000; ++k) {
    recoveryJob j = *jobs.find("j");
    ASSERT_EQ(j.State, states[std::stoi(j.Message) % 4]);
    ASSERT_EQ(std::stoi(j.Message) % 101, j.Progress);
  }
  stop = true;
  writer.join();
}

TEST(jobState, eachStateHasItsWordAndOnlyTheLastTwoEndAJob) {
  struct row {
    jobState state;
    std::string_view text;
    bool ended;
  };
  const std::vector<row> rows = {
      {jobState::queued, "queued", false},
      {jobState::downloading, "downloading", false},
      // The download's checksum, not the disk's read-back.
      {jobState::verifying, "verifying", false},
      {jobState::writing, "writing", false},
      // The read-back of what the disk holds.
      {jobState::validating, "validating", false},
      {jobState::completed, "completed", true},
      {jobState::failed, "failed", true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(jobStateText(r.state), r.text);
    EXPECT_EQ(jobEnded(r.state), r.ended) << r.text;
    EXPECT_EQ(recoveryJobJSON({"id", r.state, 0, ""}).at("status"), r.text);
  }
}

TEST(jobState, theDisksStepsAreTheWritingAndValidatingStates) {
  EXPECT_EQ(jobStateOf(diskStep::writing), jobState::writing);
  EXPECT_EQ(jobStateOf(diskStep::readingBack), jobState::validating);
}

TEST(recoveryJobJSON, membersInOrderMessageOnlyWhenSet) {
  EXPECT_EQ(recoveryJobJSON({"id-1", jobState::queued, 0, ""}).dump(),
            R"({"id":"id-1","status":"queued","progress":0})");
  EXPECT_EQ(recoveryJobJSON({"id-1", jobState::failed, 37, "checksum mismatch"}).dump(),
            R"({"id":"id-1","status":"failed","progress":37,"message":"checksum mismatch"})");
}

TEST(recoveryJobJSON, bytesFollowTheFourMembersEachOnlyWhenKnown) {
  recoveryJob job{"id-1", jobState::downloading, 12, "Downloading recovery image"};
  job.BytesDone = 1200;
  job.BytesTotal = 10000;
  job.BytesPerSecond = 600;
  EXPECT_EQ(recoveryJobJSON(job).dump(),
            R"({"id":"id-1","status":"downloading","progress":12,"message":"Downloading recovery image",)"
            R"("bytes_done":1200,"bytes_total":10000,"bytes_per_second":600})");
  // A server that declares no length, in the first second: only the bytes done are known.
  job.BytesTotal.reset();
  job.BytesPerSecond.reset();
  job.Message.clear();
  EXPECT_EQ(recoveryJobJSON(job).dump(), R"({"id":"id-1","status":"downloading","progress":12,"bytes_done":1200})");
}

TEST(recoveryJobRegistry, bytesBelongToThePhase) {
  recoveryJobs jobs;
  jobs.updateBytes("nobody", 1, 2, 3);  // nothing filed yet: nothing happens
  jobs.file({"a", jobState::queued, 0, ""});
  jobs.update("a", jobState::downloading, "Downloading recovery image", 0);
  jobs.updateBytes("a", 500, 1000, 250);
  jobs.update("a", jobState::downloading, "Downloading recovery image", 50);  // same phase: kept
  recoveryJob job = *jobs.find("a");
  EXPECT_EQ(job.BytesDone, 500);
  EXPECT_EQ(job.BytesTotal, 1000);
  EXPECT_EQ(job.BytesPerSecond, 250);

  jobs.update("a", jobState::writing, "Writing image to USB", 0);  // a new phase starts unknown
  job = *jobs.find("a");
  EXPECT_FALSE(job.BytesDone || job.BytesTotal || job.BytesPerSecond);

  jobs.updateBytes("a", 300, 1000, 100);
  jobs.update("a", jobState::failed, "write disk: The device is not ready.", -1);
  job = *jobs.find("a");
  EXPECT_EQ(job.BytesDone, 300);  // how far it got stays
  EXPECT_EQ(job.BytesTotal, 1000);
  EXPECT_FALSE(job.BytesPerSecond);  // nothing moves any more
}

TEST(recoveryJobRegistry, listsNewestFirst) {
  recoveryJobs jobs;
  EXPECT_TRUE(jobs.list().empty());
  // Ids in the opposite order of filing, so an order by id would show.
  for (const char* id : {"c", "b", "a"}) jobs.file({id, jobState::queued, 0, ""});
  jobs.update("c", jobState::failed, "cancelled", -1);  // updates do not move a job
  std::vector<std::string> ids;
  for (const auto& job : jobs.list()) ids.push_back(job.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(jobs.list().back(), (recoveryJob{"c", jobState::failed, 0, "cancelled"}));
}

TEST(recoveryJobRegistry, cancelReachesTheTokenOfARunningJobOnly) {
  recoveryJobs jobs;
  EXPECT_EQ(jobs.cancel("x"), cancelOutcome::notFound);  // nothing filed yet
  std::stop_source running, done, failed;
  jobs.file({"running", jobState::writing, 40, "Writing image to USB"}, running);
  jobs.file({"done", jobState::completed, 100, "Recovery media created"}, done);
  jobs.file({"failed", jobState::failed, 3, "checksum mismatch"}, failed);

  EXPECT_EQ(jobs.cancel("nobody"), cancelOutcome::notFound);
  EXPECT_EQ(jobs.cancel("done"), cancelOutcome::alreadyEnded);
  EXPECT_EQ(jobs.cancel("failed"), cancelOutcome::alreadyEnded);
  EXPECT_FALSE(done.stop_requested());
  EXPECT_FALSE(failed.stop_requested());
  EXPECT_FALSE(running.stop_requested());
  EXPECT_EQ(jobs.cancel("running"), cancelOutcome::requested);
  EXPECT_TRUE(running.stop_requested());
  // The job itself changes only when its runner ends it.
  EXPECT_EQ(jobs.find("running")->State, jobState::writing);
  EXPECT_EQ(jobs.cancel("running"), cancelOutcome::requested);  // asking twice is harmless

  // The source the job's thread brings once it has started: a cancel asked for before then reaches it.
  std::stop_source early, later, thread;
  jobs.file({"early", jobState::queued, 0, ""});
  jobs.file({"later", jobState::queued, 0, ""});
  EXPECT_EQ(jobs.cancel("early"), cancelOutcome::requested);
  jobs.attachStop("early", early);
  jobs.attachStop("later", later);
  EXPECT_TRUE(early.stop_requested());
  EXPECT_FALSE(later.stop_requested());
  EXPECT_EQ(jobs.cancel("later"), cancelOutcome::requested);
  EXPECT_TRUE(later.stop_requested());
  jobs.attachStop("nobody", thread);  // ignored
  EXPECT_FALSE(thread.stop_requested());
}

TEST(recoveryJobRegistry, theEndOfAJobIsToldOnce) {
  recoveryJobs jobs;
  std::vector<recoveryJob> ended;
  jobs.onEnded = [&](const recoveryJob& job) {
    ended.push_back(job);
    (void)jobs.find(job.ID);  // called without the table's lock held
  };
  jobs.file({"a", jobState::queued, 0, ""});
  jobs.file({"b", jobState::queued, 0, ""});
  jobs.update("a", jobState::writing, "Writing image to USB", 10);
  jobs.update("a", jobState::completed, "Recovery media created", 100);
  jobs.update("a", jobState::completed, "Recovery media created", 100);
  jobs.endCancelled("b", "cancelled");
  jobs.update("nobody", jobState::failed, "x", -1);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0], (recoveryJob{"a", jobState::completed, 100, "Recovery media created"}));
  recoveryJob cancelled{"b", jobState::failed, 0, "cancelled"};
  cancelled.Cancelled = true;
  EXPECT_EQ(ended[1], cancelled);
}

TEST(jobEndNotice, tellsTheOutcomeAndTheDisk) {
  EXPECT_EQ(diskDescription(1, "SanDisk Ultra", 30752000000), "Disk 1 \u2013 SanDisk Ultra (28.6 GB)");
  EXPECT_EQ(diskDescription(3, "File-backed disk 3", 1610612736), "Disk 3 \u2013 File-backed disk 3 (1.5 GB)");
  EXPECT_EQ(diskDescription(2, "File-backed disk 2", 16 * 1024 * 1024), "Disk 2 \u2013 File-backed disk 2 (16.0 MB)");

  using enum recoveryNotice::outcome;
  struct row {
    jobState state;
    bool cancelled;
    std::string message, disk;
    recoveryNotice::outcome outcome;
    std::string title, text;
  };
  const std::string disk = "Disk 1 \u2013 SanDisk Ultra (28.6 GB)";
  const std::vector<row> rows = {
      {jobState::completed, false, "Recovery media created", disk, completed, "Recovery media created",
       disk + " is ready to start a computer from."},
      {jobState::failed, true, "cancelled", disk, cancelled, "Recovery media cancelled", disk + ": cancelled"},
      {jobState::failed, true, "cancelled: disk 1 holds an incomplete image; write it again before use", disk,
       cancelled, "Recovery media cancelled",
       disk + ": cancelled: disk 1 holds an incomplete image; write it again before use"},
      {jobState::failed, false, "checksum mismatch", disk, failed, "Recovery media failed",
       disk + ": checksum mismatch"},
      {jobState::failed, false, "download failed: 404 Not Found", "", failed, "Recovery media failed",
       "The USB disk: download failed: 404 Not Found"},
  };
  for (const auto& r : rows) {
    recoveryJob job{"id", r.state, 40, r.message};
    job.Cancelled = r.cancelled;
    job.Disk = r.disk;
    recoveryNotice notice = jobEndNotice(job);
    EXPECT_EQ(notice.Outcome, r.outcome) << r.message;
    EXPECT_EQ(notice.Title, r.title) << r.message;
    EXPECT_EQ(notice.Text, r.text) << r.message;
  }
}

TEST(transferRate, averagesTheLastFewSeconds) {
  using namespace std::chrono_literals;
  const transferRate::clock::time_point t0{};
  struct row {
    const char* what;
    std::vector<std::pair<std::chrono::milliseconds, std::int64_t>> samples;
    std::optional<std::int64_t> want;
  };
  const std::vector<row> rows = {
      {"nothing yet", {}, std::nullopt},
      {"under a second", {{0ms, 0}, {500ms, 5000}, {900ms, 9000}}, std::nullopt},
      {"one second", {{0ms, 0}, {500ms, 5000}, {1000ms, 10000}}, 10000},
      {"steady for long", {{0ms, 0}, {3s, 3000}, {6s, 6000}, {9s, 9000}, {12s, 12000}}, 1000},
      // 10 kB/s for 10 s, then 1 kB/s for 6 s: only the slow seconds remain in the window.
      {"slows down", {{0s, 0}, {5s, 50000}, {10s, 100000}, {13s, 103000}, {16s, 106000}}, 1000},
      // Pieces 10 ms apart are many; the average over them is the same.
      {"many small pieces",
       [] {
         std::vector<std::pair<std::chrono::milliseconds, std::int64_t>> v;
         for (int i = 0; i <= 800; ++i) v.emplace_back(std::chrono::milliseconds(i * 10), i * 20);
         return v;
       }(),
       2000},
      {"stalled", {{0s, 0}, {1s, 4000}, {2s, 4000}, {7s, 4000}, {8s, 4000}}, 0},
  };
  for (const auto& r : rows) {
    transferRate rate;
    for (const auto& [at, bytes] : r.samples) rate.add(t0 + at, bytes);
    EXPECT_EQ(rate.perSecond(), r.want) << r.what;
  }
}

TEST(jobClaims, aDiskOrCacheFileInUseIsRefusedUntilReleased) {
  jobClaims claims;
  auto first = claims.claim(901, "cache/Kelvo.img");
  ASSERT_TRUE(first);

  auto sameDisk = claims.claim(901, "cache/other.img");
  ASSERT_FALSE(sameDisk);
  EXPECT_EQ(sameDisk.error().text(), "disk 901 is in use by another recovery job");

  auto sameFile = claims.claim(902, "cache/kelvo.IMG");  // one file where names ignore case
  ASSERT_FALSE(sameFile);
  EXPECT_EQ(sameFile.error().text(), "the recovery image file cache/kelvo.IMG is in use by another recovery job");

  {
    auto other = claims.claim(902, "cache/other.img");
    EXPECT_TRUE(other);
  }  // let go when destroyed
  EXPECT_TRUE(claims.claim(902, "cache/other.img"));

  jobClaim moved = std::move(*first);
  EXPECT_FALSE(first->held());
  EXPECT_TRUE(moved.held());
  moved.release();
  EXPECT_TRUE(claims.claim(901, "cache/kelvo.img"));

  // Each table is its own: another service's table does not see this one's claims.
  auto held = claims.claim(903, "cache/third.img");
  ASSERT_TRUE(held);
  jobClaims other;
  EXPECT_TRUE(other.claim(903, "cache/third.img"));
}

}  // namespace
}  // namespace kelvo
