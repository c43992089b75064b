// The runner against a local image server: phases, progress, cache naming, checksum, Set-Disk order, the copy,
// whole sectors, the checks before the first byte, volume locks, read-back verification.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "disk_fixture.h"
#include "foundation/command_runner.h"
#include "foundation/crypto.h"
#include "foundation/host.h"
#include "image_server.h"
#include "in_process_writer.h"
#include "printers.h"
#include "recovery/job_runner.h"
#include "test_support.h"
#include "writer/raw_disk.h"

namespace kelvo {
namespace {

using testing::callList;
using testing::eventLog;
using testing::fakeTools;
using testing::generatedImage;
using testing::imageServer;
using testing::kDiskSize;
using testing::kOffline;
using testing::kOnline;
using testing::readFile;
using testing::recordingDisk;
using testing::sha256Hex;
using testing::tableVolumes;
using testing::tempDir;
using testing::upper;
using testing::writeFile;

// A job's states as the job table shows them, sampled by a watcher while the runner works.
struct jobHistory {
  std::mutex mu;
  std::vector<recoveryJob> seen;
};

class runnerTest : public testing::diskTest {
 protected:
  runnerTest() {
    settings.cacheDir = joinPath(dir.path(), "cache");
    settings.startWriter = inProcessWriterStarter(disks);
  }
  std::string cacheFile(const std::string& name) const { return joinPath(settings.cacheDir, name); }

  recoveryJob run(const std::string& url, const std::string& checksum = "") {
    jobs.file({"job", jobState::queued, 0, ""});
    recoveryJobRun(jobs, settings, {.ID = "job", .Disk = chosen, .ImageURL = url, .Checksum = checksum}).run();
    return *jobs.find("job");
  }

  recoveryJobs jobs;
  jobRunnerSettings settings;
};

TEST_F(runnerTest, completedJobWroteTheImageByteForByteBetweenTheSetDiskCalls) {
  const std::string image = generatedImage(300 * 1024 + 7);
  imageServer server(image);
  recoveryJob job = run(server.url("/img/kelvo.img"));
  EXPECT_EQ(job, (recoveryJob{"job", jobState::completed, 100, "Recovery media created"}));
  EXPECT_EQ(diskStart(image.size() + 1), image + '\0');
  EXPECT_EQ(readFile(diskPath()).size(), static_cast<std::size_t>(kDiskSize));  // never grown, never truncated
  EXPECT_EQ(readFile(cacheFile("kelvo.img")), image);                           // the cache file stays
  EXPECT_EQ(tools.calls("powershell"), (callList{kOffline, kOnline}));
}

TEST_F(runnerTest, upperCaseChecksumIsAccepted) {
  const std::string image = generatedImage(5000);
  imageServer server(image);
  recoveryJob job = run(server.url("/img/kelvo.img"), upper(sha256Hex(image)));
  EXPECT_EQ(job.State, jobState::completed);
  EXPECT_EQ(diskStart(image.size()), image);
}

TEST_F(runnerTest, failuresBeforeTheWriteLeaveTheDiskUntouched) {
  const std::string image = generatedImage(200 * 1024);
  imageServer server(image);
  struct row {
    std::string path, checksum, message;
    int stallSeconds;
  };
  const std::vector<row> rows = {
      {"/img/kelvo.img", std::string(64, '0'), "checksum mismatch", 60},
      {"/missing/kelvo.img", "", "download failed: 404 Not Found", 60},
      {"/img/kelvo.img", "not hex", "checksum mismatch", 60},
  };
  for (const auto& r : rows) {
    markDisk(kDiskSize);
    settings.stallSeconds = r.stallSeconds;
    recoveryJob job = run(server.url(r.path), r.checksum);
    EXPECT_EQ(job.State, jobState::failed) << r.path;
    EXPECT_EQ(job.Message, r.message) << r.path;
    EXPECT_TRUE(diskUntouched()) << r.path;
  }
  EXPECT_TRUE(tools.calls("powershell").empty());
}

// The cache file belongs to the user: whenever it changes after the download was checked, the disk must
// still read back as the checksum says, or the job fails.
TEST_F(runnerTest, whatTheDiskReadsBackAsIsHeldAgainstTheChecksum) {
  const std::string image = generatedImage(5 * 1024 * 1024 + 7);
  imageServer server(image);
  std::string other = image;
  other[4 * 1024 * 1024 + 1] ^= 0x20;  // same size, one byte in the second piece
  auto replace = [&] { writeFile(cacheFile("kelvo.img"), other); };
  struct row {
    std::string name;
    bool beforeTheWrite;  // else after the last write and the flush, before the read-back
    jobState state;
    std::string message;
    std::string disk;  // what the disk holds at the end
  };
  const std::vector<row> rows = {
      // Caught while writing: the changed piece went down, but the first MiB stays blank, so the disk
      // holds no image that could start a computer.
      {"before the write", true, jobState::failed,
       "the recovery image changed after it was downloaded; disk 3 holds no usable image (its first MiB is blank)",
       std::string(1024 * 1024, '\0') + other.substr(1024 * 1024)},
      {"between the write and the read-back", false, jobState::completed, "Recovery media created", image},
  };
  const auto lockVolumes = disks.lockVolumes;
  for (const auto& r : rows) {
    markDisk(kDiskSize);
    disks.lockVolumes = [&](std::int64_t disk) {
      if (r.beforeTheWrite) replace();
      return lockVolumes(disk);
    };
    disks.openDisk = [&](std::int64_t) -> Result<std::unique_ptr<rawDisk>> {
      auto inner = openFileDisk(diskPath());
      if (!inner) return std::unexpected(inner.error());
      auto disk = std::make_unique<recordingDisk>(std::move(*inner), events, recordingDisk::faults{});
      if (!r.beforeTheWrite) disk->afterFlush = replace;
      return disk;
    };
    recoveryJob job = run(server.url("/img/kelvo.img"), sha256Hex(image));
    EXPECT_EQ(job.State, r.state) << r.name;
    EXPECT_EQ(job.Message, r.message) << r.name;
    EXPECT_TRUE(diskStart(image.size()) == r.disk) << r.name;
    EXPECT_EQ(tools.calls("powershell").back(), kOnline) << r.name;
  }
}

TEST_F(runnerTest, checksBeforeAnythingIsTouched) {
  const std::string image = generatedImage(2000);
  imageServer server(image), empty("");
  struct row {
    std::string name;
    std::function<void()> arrange;
    std::string message;
    bool downloads;
    // Refused at the reply's head: asked once, perhaps not yet logged by the server, nothing cached.
    bool refusedAtHead = false;
  };
  const std::string changed = "disk 3 changed since the job started; nothing was written";
  const std::string protectedDisk = "disk 3 is a disk Windows starts from or keeps its system on; nothing was written";
  auto openFails = [&](Error refusal) -> std::function<void()> {
    return [&, refusal] {
      disks.openDisk = [refusal](std::int64_t) -> Result<std::unique_ptr<rawDisk>> { return fail(refusal); };
    };
  };
  const std::vector<row> rows = {
      {"empty image", [&] {}, "the recovery image is empty; nothing was written", true},
      {"image larger than the disk", [&] { markDisk(1536); },
       "the recovery image (2000 bytes) does not fit on disk 3 (1536 bytes)", true, true},
      {"disk no longer listed", [&] { listed = {recoveryDisk{2, "Other", kDiskSize, "MBR"}}; }, changed, true},
      {"number reused by another disk", [&] { listed = {recoveryDisk{3, "Kingston DataTraveler", kDiskSize, "MBR"}}; },
       changed, true},
      {"same name, other size", [&] { listed = {recoveryDisk{3, chosen.Name, kDiskSize * 2, "RAW"}}; }, changed, true},
      // The same disk, which the listing now says Windows starts from or keeps its system on.
      {"a boot disk", [&] { listed.front().IsBoot = true; }, protectedDisk, true},
      {"a system disk", [&] { listed.front().IsSystem = true; }, protectedDisk, true},
      {"listing fails",
       [&] {
         disks.listDisks = [] {
           return Result<std::vector<recoveryDisk>>(fail("powershell failed: exit status 1 ()"));
         };
       },
       "disk 3 cannot be checked before writing: powershell failed: exit status 1 ()", true},
      // The device is tried before the download: a job that cannot write fails at once.
      {"device refuses access", openFails(Error("open \\\\.\\PhysicalDrive3: Access is denied.")),
       "open target disk: open \\\\.\\PhysicalDrive3: Access is denied.", false},
      // With the system's code, the advice it calls for comes in front.
      {"device refuses access, with its code", openFails(Error("open \\\\.\\PhysicalDrive3: Access is denied.", 5)),
       "Windows refused access to disk 3: an antivirus program or Controlled folder access (Windows Security) may be "
       "blocking it; allow kelvo-tray there, or try again; nothing was written (open target disk: open "
       "\\\\.\\PhysicalDrive3: Access is denied.)",
       false},
      {"device write-protected", openFails(Error("open \\\\.\\PhysicalDrive3: The media is write protected.", 19)),
       "disk 3 is write-protected: slide the lock switch on the stick to unlocked (or use another stick), then try "
       "again; nothing was written (open target disk: open \\\\.\\PhysicalDrive3: The media is write protected.)",
       false},
  };
  const auto kept = settings;
  for (const auto& r : rows) {
    markDisk(kDiskSize);
    settings = kept;
    sectorSize = 1;
    r.arrange();
    imageServer& from = r.name == "empty image" ? empty : server;
    const int before = from.requests();
    recoveryJob job = run(from.url("/img/" + std::to_string(&r - rows.data()) + ".img"));
    EXPECT_EQ(job.State, jobState::failed) << r.name;
    EXPECT_EQ(job.Message, r.message) << r.name;
    if (r.refusedAtHead) {
      EXPECT_LE(from.requests() - before, 1) << r.name;
      EXPECT_FALSE(std::filesystem::exists(fsPath(cacheFile(std::to_string(&r - rows.data()) + ".img")))) << r.name;
    } else {
      // The server counts a request once its reply is out, which can be after the job has read it and ended.
      const int want = r.downloads ? 1 : 0;
      for (int i = 0; i < 200 && from.requests() - before < want; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(from.requests() - before, want) << r.name;
    }
    EXPECT_TRUE(diskUntouched()) << r.name;
    EXPECT_EQ(tools.calls("powershell"), callList{}) << r.name;  // not even Set-Disk
  }
}

TEST_F(runnerTest, anErrorReplyLeavesAnEarlierCacheFileAsItWas) {
  imageServer server("image");
  std::filesystem::create_directories(fsPath(settings.cacheDir));
  writeFile(cacheFile("kelvo.img"), "earlier download");
  EXPECT_EQ(run(server.url("/missing/kelvo.img")).Message, "download failed: 404 Not Found");
  EXPECT_EQ(readFile(cacheFile("kelvo.img")), "earlier download");
}

// A kept image with the job's checksum is written without a request, checked by the writer while the
// runner checks it; one of an older release is downloaded again over it once the writer's check is over.
TEST_F(runnerTest, aKeptImageIsWrittenWithoutARequestAndAStaleOneIsReplaced) {
  const std::string image = generatedImage(3 * 1024 * 1024 + 9);
  std::string older = image;
  older[1024 * 1024 + 5] ^= 0x40;
  imageServer server(image);
  struct row {
    std::string name;
    std::string kept;
    int requests;
  };
  const std::vector<row> rows = {
      {"the job's image", image, 0},
      {"an older release", older, 1},
  };
  std::filesystem::create_directories(fsPath(settings.cacheDir));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    markDisk(kDiskSize);
    writeFile(cacheFile("kelvo.img"), r.kept);
    const int before = server.requests();
    recoveryJob job = run(server.url("/img/kelvo.img"), sha256Hex(image));
    EXPECT_EQ(job, (recoveryJob{"job", jobState::completed, 100, "Recovery media created"}));
    EXPECT_EQ(diskStart(image.size()), image);
    // The server counts a request once its reply is out, which can be after the job has ended.
    for (int i = 0; i < 200 && server.requests() - before < r.requests; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.requests() - before, r.requests);
    EXPECT_EQ(readFile(cacheFile("kelvo.img")), image);
  }
}

TEST_F(runnerTest, aBrokenOrStalledDownloadFailsAndWritesNothing) {
  const std::string image = generatedImage(100 * 1024);
  imageServer server(image);
  settings.stallSeconds = 1;
  struct row {
    std::string path, messageStart;
  };
  const std::vector<row> rows = {
      // The client's own text for a reply cut short.
      {"/drop/kelvo.img", "Get \"" + server.url("/drop/kelvo.img") + "\": "},
      {"/stall/kelvo.img", "download stalled: no data received for 1 seconds"},
  };
  for (const auto& r : rows) {
    markDisk(kDiskSize);
    recoveryJob job = run(server.url(r.path));
    EXPECT_EQ(job.State, jobState::failed) << r.path;
    EXPECT_TRUE(job.Message.starts_with(r.messageStart)) << job.Message;
    EXPECT_TRUE(diskUntouched()) << r.path;
  }
  EXPECT_TRUE(tools.calls("powershell").empty());
}

TEST_F(runnerTest, cacheFileIsNamedAfterTheLastNonEmptyElement) {
  const std::string image = generatedImage(1000);
  imageServer server(image);
  EXPECT_EQ(run(server.url("/img/images/kelvo-slash.img/")).State, jobState::completed);
  EXPECT_EQ(readFile(cacheFile("kelvo-slash.img")), image);
}

TEST_F(runnerTest, aSignedAddressIsCachedWithoutItsQuery) {
  // Windows refuses "?" in a file name; the job must work there as here.
  const std::string image = generatedImage(1000);
  imageServer server(image);
  recoveryJob job = run(server.url("/img/kelvo.img?sig=AbC/123%3D&exp=99#part"));
  EXPECT_EQ(job.State, jobState::completed) << job.Message;
  EXPECT_EQ(readFile(cacheFile("kelvo.img")), image);
  EXPECT_EQ(diskStart(image.size()), image);
}

TEST_F(runnerTest, unsizedDownloadStaysAtZeroThenMovesOn) {
  const std::string image = generatedImage(1024 * 1024 + 5);
  imageServer server(image);
  std::vector<int> progress;
  auto digest = downloadWithProgress(server.url("/chunked/kelvo.img"), dir.file("unsized.img"),
                                     [&](int p) { progress.push_back(p); });
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(hexLower(*digest), sha256Hex(image));  // taken on the way in
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(readFile(dir.file("unsized.img")), image);

  // With a checksum the job goes on to verifying, then writing.
  EXPECT_EQ(run(server.url("/chunked/kelvo.img"), sha256Hex(image)).State, jobState::completed);
  EXPECT_EQ(diskStart(image.size()), image);
}

TEST_F(runnerTest, aVolumeThatCannotBeLockedFailsTheJobBeforeAnyByte) {
  const std::string image = generatedImage(3000);
  imageServer server(image);
  volumes = {
      {"\\\\?\\Volume{a}\\", {3}, {"E:\\", "C:\\mnt\\stick\\"}, 0},
      {"\\\\?\\Volume{g}\\", {3}, {"G:\\"}, 100},  // always in use
  };
  recoveryJob job = run(server.url("/img/kelvo.img"));
  EXPECT_EQ(job.State, jobState::failed);
  EXPECT_EQ(job.Message,
            "volume G: on disk 3 is in use (Access is denied.): close the programs and windows using G:, then try "
            "again; nothing was written");
  EXPECT_TRUE(diskUntouched());
  const auto all = events.all();
  EXPECT_EQ(std::count(all.begin(), all.end(), "lock refused \\\\?\\Volume{g}\\"), kVolumeLockTries);
  EXPECT_EQ(std::count(all.begin(), all.end(), "sleep 500"), kVolumeLockTries - 1);
  // The lock already taken is let go; the disk comes back online.
  EXPECT_EQ(all.back(), "release \\\\?\\Volume{a}\\");
  EXPECT_EQ(std::count(all.begin(), all.end(), "release \\\\?\\Volume{g}\\"), 1);
  EXPECT_EQ(tools.calls("powershell"), (callList{kOffline, kOnline}));
}

TEST_F(runnerTest, failuresAfterOfflineBringTheDiskBackOnline) {
  const std::string image = generatedImage(6 * 1024 * 1024);
  imageServer server(image);
  struct row {
    std::string name;
    recordingDisk::faults faults;
    bool deviceOpensForWriting;
    std::string message;
  };
  const std::vector<row> rows = {
      {"write fails", {.failWrite = 1}, true, "write disk: The device is not ready."},
      {"read-back differs",
       {.corruptRead = true},
       true,
       "verification failed: the data read back from disk 3 differs from the image"},
      {"device gone after offline",
       {},
       false,
       "open target disk: open disk: The system cannot find the file specified."},
  };
  for (const auto& r : rows) {
    const std::size_t before = tools.calls("powershell").size();
    int opens = 0;
    disks.openDisk = [&](std::int64_t) -> Result<std::unique_ptr<rawDisk>> {
      if (++opens == 3 && !r.deviceOpensForWriting)
        return fail("open disk: The system cannot find the file specified.");
      auto inner = openFileDisk(diskPath());
      if (!inner) return std::unexpected(inner.error());
      return std::make_unique<recordingDisk>(std::move(*inner), events, r.faults);
    };
    recoveryJob job = run(server.url("/img/kelvo.img"));
    EXPECT_EQ(job.State, jobState::failed) << r.name;
    EXPECT_EQ(job.Message, r.message) << r.name;
    const callList calls = tools.calls("powershell");
    EXPECT_EQ(callList(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), (callList{kOffline, kOnline}))
        << r.name;
  }
}

TEST_F(runnerTest, phasesAreReportedInOrder) {
  const std::string image = generatedImage(12 * 1024 * 1024 + 1);
  imageServer server(image);
  jobHistory history;
  std::atomic<bool> done{false};
  jobs.file({"job", jobState::queued, 0, ""});
  std::thread watcher([&] {
    while (!done) {
      auto j = *jobs.find("job");
      std::lock_guard lock(history.mu);
      if (history.seen.empty() || !(history.seen.back() == j)) history.seen.push_back(j);
      std::this_thread::yield();
    }
  });
  recoveryJobRun(jobs, settings,
                 {.ID = "job", .Disk = chosen, .ImageURL = server.url("/img/kelvo.img"), .Checksum = sha256Hex(image)})
      .run();
  done = true;
  watcher.join();
  history.seen.push_back(*jobs.find("job"));

  // Each phase starts from 0 and only climbs; the message belongs to the phase.
  const std::vector<std::pair<jobState, std::string>> phases = {{jobState::queued, ""},
                                                                {jobState::downloading, "Downloading recovery image"},
                                                                {jobState::verifying, "Verifying checksum"},
                                                                {jobState::writing, "Writing image to USB"},
                                                                {jobState::validating, "Verifying written data"},
                                                                {jobState::completed, "Recovery media created"}};
  std::size_t phase = 0;
  int last = 0;
  std::vector<jobState> states;
  for (const auto& j : history.seen) {
    while (phase < phases.size() && phases[phase].first != j.State) {
      ++phase;
      last = 0;
    }
    ASSERT_LT(phase, phases.size()) << "unexpected state " << j.State;
    EXPECT_EQ(j.Message, phases[phase].second);
    if (j.State != jobState::completed) {
      EXPECT_GE(j.Progress, last) << j.State;
      last = j.Progress;
    }
    if (states.empty() || states.back() != j.State) states.push_back(j.State);
  }
  EXPECT_NE(std::ranges::find(states, jobState::validating), states.end());
  EXPECT_EQ(history.seen.back(), (recoveryJob{"job", jobState::completed, 100, "Recovery media created"}));
  EXPECT_EQ(diskStart(image.size()), image);
}

// The PC is held awake from the job's start to its end, whichever way the job ends.
TEST_F(runnerTest, thePcIsHeldAwakeForTheWholeJobOnEveryPath) {
  const std::string image = generatedImage(300 * 1024);
  imageServer server(image);
  struct row {
    std::string name;
    std::string path;
    std::function<void(std::stop_source&)> atStart;  // what happens once the writer has started
    jobState want;
    bool cancelled;
  };
  const std::vector<row> rows = {
      {"completed", "/img/kelvo.img", nullptr, jobState::completed, false},
      {"failed", "/missing/kelvo.img", nullptr, jobState::failed, false},
      {"cancelled", "/img/kelvo.img", [](std::stop_source& c) { c.request_stop(); }, jobState::failed, true},
      {"an exception", "/img/kelvo.img", [](std::stop_source&) { throw std::runtime_error("out of memory"); },
       jobState::queued, false},
  };
  const writerStarter inner = settings.startWriter;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    markDisk(kDiskSize);
    std::vector<bool> told;
    awakeCounter awake([&told](bool on) { told.push_back(on); });
    std::vector<bool> toldAtStart;
    std::stop_source cancel;
    settings.startWriter = [&](const recoveryDisk& d, const std::string& image, const std::string& sum,
                               const writerStartWatch& watch) {
      toldAtStart = told;
      if (r.atStart) r.atStart(cancel);
      return inner(d, image, sum, watch);
    };
    jobs.file({"job", jobState::queued, 0, ""}, cancel);
    try {
      // The hold is the job's from its start to its end, whatever way it ends.
      recoveryJobRun(jobs, settings, {.ID = "job", .Disk = chosen, .ImageURL = server.url(r.path)}, cancel.get_token(),
                     {.awake = awake.acquire()})
          .run();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(r.name, "an exception") << e.what();
    }
    EXPECT_EQ(toldAtStart, std::vector<bool>{true});
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
    const recoveryJob job = *jobs.find("job");
    EXPECT_EQ(job.State, r.want);
    EXPECT_EQ(job.Cancelled, r.cancelled);
  }
}

// What a waiting writer heard from its job, kept past the writer itself (the run lets go of its writer).
struct heardWords {
  std::mutex mu;
  std::condition_variable changed;
  bool writing = false;
  std::vector<std::string> words;
};

// A writer that writes nothing: once the order comes it reports a piece at a time until the job says a
// word to it, a cancel or a let-go.
class waitingWriter final : public diskWriter {
 public:
  explicit waitingWriter(std::shared_ptr<heardWords> heard) : heard_(std::move(heard)) {}
  Status write(const std::string&, std::optional<std::int64_t>, const diskProgressFunc& progress) override {
    std::unique_lock lock(heard_->mu);
    heard_->writing = true;
    heard_->changed.notify_all();
    while (heard_->words.empty()) {
      lock.unlock();
      progress(diskStep::writing, 1, 1, 100);  // the job looks at its stop after each piece
      lock.lock();
      heard_->changed.wait_for(lock, std::chrono::milliseconds(5), [&] { return !heard_->words.empty(); });
    }
    return fail(heard_->words.front() == "cancel" ? cancelledError("cancelled: disk 1 holds an incomplete image")
                                                  : Error("let go"));
  }
  void cancel() override { say("cancel"); }
  void letGo() override { say("letGo"); }

 private:
  void say(std::string word) {
    std::lock_guard lock(heard_->mu);
    heard_->words.push_back(std::move(word));
    heard_->changed.notify_all();
  }
  std::shared_ptr<heardWords> heard_;
};

// The writer outlives its tray: a quit mid-write lets it go and never cancels it, while the user's cancel
// still reaches it.
TEST_F(runnerTest, aQuitMidWriteLetsTheWriterGoWhereACancelStopsIt) {
  const std::string image = generatedImage(64 * 1024);
  imageServer server(image);
  struct row {
    std::string name;
    bool quit;
    std::vector<std::string> heard;
  };
  const std::vector<row> rows = {
      {"the tray quits", true, {"letGo"}},
      {"the user cancels", false, {"cancel"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto heard = std::make_shared<heardWords>();
    settings.startWriter = [heard](const recoveryDisk&, const std::string&, const std::string&,
                                   const writerStartWatch&) -> Result<std::unique_ptr<diskWriter>> {
      return std::make_unique<waitingWriter>(heard);
    };
    std::stop_source stop;
    std::stop_source quit;
    jobs.file({"job", jobState::queued, 0, ""}, stop);
    std::thread job([&] {
      recoveryJobRun(jobs, settings, {.ID = "job", .Disk = chosen, .ImageURL = server.url("/img/kelvo.img")},
                     stop.get_token(), {.quit = quit.get_token()})
          .run();
    });
    {
      std::unique_lock lock(heard->mu);
      heard->changed.wait(lock, [&] { return heard->writing; });
    }
    // As the tray's quit asks: the quit first, then the job's own stop.
    if (r.quit) quit.request_stop();
    stop.request_stop();
    job.join();
    std::lock_guard lock(heard->mu);
    EXPECT_EQ(heard->words, r.heard);
    EXPECT_TRUE(jobEnded(jobs.find("job")->State));
  }
}

TEST_F(runnerTest, largeImageIsCopiedExactly) {
  const std::string image = generatedImage(64 * 1024 * 1024 + 123, 99);
  imageServer server(image);
  markDisk(80 * 1024 * 1024);
  recoveryJob job = run(server.url("/img/large.img"), sha256Hex(image));
  EXPECT_EQ(job.State, jobState::completed) << job.Message;
  EXPECT_TRUE(diskStart(image.size()) == image);  // not EXPECT_EQ: a 64 MiB diff is unreadable
}

}  // namespace
}  // namespace kelvo
