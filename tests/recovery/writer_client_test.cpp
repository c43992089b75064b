// The tray's client of the writer process, with the test writer program: both elevation branches,
// refusals, the product's writer mode, a dying writer, cancel, the tray going mid-write, declined approval.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "foundation/crypto.h"
#include "foundation/host.h"
#include "image_server.h"
#include "packed_images.h"
#include "printers.h"
#include "recovery/job_runner.h"
#include "recovery/jobs.h"
#include "recovery/recovery_api.h"
#include "recovery/writer_client.h"
#include "test_support.h"
#include "writer/disk_copy.h"
#include "writer/disk_list.h"
#include "writer/writer_channel.h"
#include "writer/writer_process.h"
#include "writer/writer_protocol.h"

namespace kelvo {
namespace {

using testing::fakeTools;
using testing::generatedImage;
using testing::imageServer;
using testing::readFile;
using testing::scopedEnv;
using testing::sha256Hex;
using testing::tempDir;
using testing::writeFile;
using callList = std::vector<std::vector<std::string>>;

// A job's states as the job table shows them, sampled by a watcher while the runner works.
struct jobHistory {
  std::mutex mu;
  std::vector<recoveryJob> seen;
};

#ifdef _WIN32
constexpr const char* kExe = ".exe";
#else
constexpr const char* kExe = "";
#endif

constexpr std::int64_t kDiskSize = 16 * 1024 * 1024;
const std::vector<std::string> kOnline = {"-NoProfile", "-Command", "Set-Disk -Number 3 -IsOffline $false"};

// A disk, its listing, a recovery cache with an image, and the writer program with its stand-ins.
class writerTest : public ::testing::Test {
 protected:
  writerTest() : programData("ProgramData", dir.path()), diskEnv("KELVO_TEST_DISK", dir.file("disk")) {
    tools.install("powershell");
    listDisk(chosen);
    writeFile(dir.file("disk"), "untouched");
    std::filesystem::resize_file(fsPath(dir.file("disk")), kDiskSize);
    std::filesystem::create_directories(fsPath(recoveryCacheDir()));
    launch.program = joinPath(*executableDirectory(), std::string("kelvo_test_writer") + kExe);
    launch.elevated = [this] { return elevated.load(); };
    launch.launch = [this](const std::string& program, const std::vector<std::string>& args, launchRights rights) {
      {
        std::lock_guard lock(mu);
        rightsAsked.push_back(rights);
      }
      return launchProgram(program, args, rights);
    };
  }

  void listDisk(const recoveryDisk& d) { tools.script("powershell", "out " + diskJSON(d).dump() + "\n"); }
  std::string cached(const std::string& name, const std::string& content) {
    const std::string path = joinPath(recoveryCacheDir(), name);
    writeFile(path, content);
    return path;
  }
  bool diskUntouched() const { return readFile(dir.file("disk")).starts_with("untouched"); }

  tempDir dir;
  scopedEnv programData;
  scopedEnv diskEnv;
  fakeTools tools;
  recoveryDisk chosen{3, "SanDisk Cruzer Blade", kDiskSize, ""};
  writerLaunchSettings launch;
  std::atomic<bool> elevated{false};
  std::mutex mu;
  std::vector<launchRights> rightsAsked;
};

struct progressSeen {
  std::mutex mu;
  std::vector<std::tuple<diskStep, int, std::int64_t, std::int64_t>> seen;
  diskProgressFunc func() {
    return [this](diskStep s, int p, std::int64_t d, std::int64_t t) {
      std::lock_guard lock(mu);
      seen.emplace_back(s, p, d, t);
    };
  }
};

TEST_F(writerTest, bothElevationBranchesStartTheWriterWhichWritesAndReports) {
  const std::string image = generatedImage(6 * 1024 * 1024 + 100);
  const std::string path = cached("kelvo.img", image);
  for (bool tray : {false, true}) {
    SCOPED_TRACE(tray ? "elevated tray" : "unelevated tray");
    elevated = tray;
    writeFile(dir.file("disk"), "untouched");
    std::filesystem::resize_file(fsPath(dir.file("disk")), kDiskSize);
    auto writer = childWriterStarter(launch)(chosen, path, sha256Hex(image), {});
    ASSERT_TRUE(writer) << writer.error().text();
    progressSeen progress;
    auto done = (*writer)->write(sha256Hex(image), progress.func());
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(readFile(dir.file("disk")).substr(0, image.size()), image);
    {
      std::lock_guard lock(mu);
      ASSERT_FALSE(rightsAsked.empty());
      // Not elevated: the writer is started through the UAC prompt; elevated: the same way, without it.
      EXPECT_EQ(rightsAsked.back(), tray ? launchRights::same : launchRights::elevated);
    }
    using enum diskStep;
    const auto total = static_cast<std::int64_t>(image.size());
    ASSERT_FALSE(progress.seen.empty());
    // The first MiB is held back and written last: the first piece counts what went down of it.
    const auto firstPiece = static_cast<std::int64_t>(kTransferBufferSize) - kLeadBytes;
    EXPECT_EQ(progress.seen.front(), std::make_tuple(writing, progressPercent(firstPiece, total), firstPiece, total));
    EXPECT_TRUE(std::ranges::find(progress.seen, std::make_tuple(writing, 100, total, total)) != progress.seen.end());
    EXPECT_EQ(progress.seen.back(), std::make_tuple(readingBack, 100, total, total));
    EXPECT_EQ(tools.calls("powershell").back(), kOnline);
  }
}

TEST_F(writerTest, theWriterRefusesWhatItCannotCheckAndWritesNothing) {
  const std::string image = generatedImage(1024 * 1024);
  const std::string inCache = cached("kelvo.img", image);
  const std::string outside = dir.file("kelvo.img");
  writeFile(outside, image);
  struct row {
    std::string name;
    std::string imagePath;
    recoveryDisk listed;
    std::string checksum;
    std::string digest;  // what the tray says it downloaded
    std::string message;
  };
  recoveryDisk renamed = chosen;
  renamed.Name = "Other Stick";
  recoveryDisk another = chosen;
  another.Number = 4;
  const std::string cacheDir = recoveryCacheDir();
  const std::string digest = sha256Hex(image);
  const std::vector<row> rows = {
      {"outside the cache", outside, chosen, "", digest,
       "the disk writer refuses the image " + outside + ": it must be a file in the recovery cache folder " + cacheDir},
      {"out through ..", joinPath(joinPath(cacheDir, ".."), "kelvo.img"), chosen, "", digest,
       "the disk writer refuses the image " + joinPath(joinPath(cacheDir, ".."), "kelvo.img") +
           ": it must be a file in the recovery cache folder " + cacheDir},
      {"not listed", inCache, another, "", digest, "disk 3 is not a listed USB disk"},
      {"another disk now", inCache, renamed, "", digest, "disk 3 changed since the job started; nothing was written"},
      {"changed since the download", inCache, chosen, "", sha256Hex("another image"),
       "the recovery image changed after it was downloaded; nothing was written to disk 3"},
      {"a checksum the tray did not check", inCache, chosen, sha256Hex("another image"), digest,
       "the tray's digest of the recovery image is not the job's checksum; nothing was written to disk 3"},
      {"the tray names no digest", inCache, chosen, "", "",
       "malformed message from the other process: write without the image's digest"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    listDisk(r.listed);
    auto writer = childWriterStarter(launch)(chosen, r.imagePath, r.checksum, {});
    ASSERT_TRUE(writer) << writer.error().text();
    auto done = (*writer)->write(r.digest, nullptr);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), r.message);
    EXPECT_TRUE(diskUntouched());
  }
}

TEST_F(writerTest, theProductsWriterModeChecksItsCommandLine) {
  launch.program = joinPath(*executableDirectory(), std::string("kelvo-tray") + kExe);
  elevated = true;
  const std::string outside = dir.file("kelvo.img");
  writeFile(outside, "image");
  // The product's writer finds its cache in the machine's data folder, whatever ProgramData says.
  const std::string machineCache = joinPath(machineDataDirectory(), "recovery-cache");
  auto writer = childWriterStarter(launch)(chosen, outside, "", {});
  ASSERT_TRUE(writer) << writer.error().text();
  auto done = (*writer)->write(sha256Hex("image"), nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "the disk writer refuses the image " + outside +
                                     ": it must be a file in the recovery cache folder " + machineCache);
  EXPECT_TRUE(diskUntouched());

  const std::string inUserCache = cached("kelvo.img", "image");
  auto accepted = childWriterStarter(launch)(chosen, inUserCache, "", {});
  ASSERT_TRUE(accepted) << accepted.error().text();
  auto ended = (*accepted)->write(sha256Hex("image"), nullptr);
  ASSERT_FALSE(ended) << "the product's writer never writes the test's disk";
  EXPECT_TRUE(diskUntouched());
#ifdef _WIN32
  // ProgramData is the user's to set (here the test's folder): the elevated writer never looks there.
  EXPECT_EQ(ended.error().text(), "the disk writer refuses the image " + inUserCache +
                                      ": it must be a file in the recovery cache folder " + machineCache);
  EXPECT_EQ(tools.calls("powershell"), callList{}) << ended.error().text();
#else
  // An image it accepts: the product's writer goes on to list the disks, with its own PowerShell.
  // Linux has no system folder for it: the stand-in on PATH lists the disk, whose device is not there.
  EXPECT_TRUE(ended.error().text().starts_with("open target disk: ")) << ended.error().text();
#endif
}

// The unpacked size goes with the write order to the writer process, which holds the image against it.
TEST_F(writerTest, aPackedImageIsUnpackedByTheWriterProcessAndHeldAgainstItsSize) {
  const std::string image = testing::halfZeros(generatedImage(2 * 1024 * 1024 + 9));
  const std::string packed = testing::zstded(image, false);
  const std::string path = cached("kelvo.img.zst", packed);
  const auto size = static_cast<std::int64_t>(image.size());
  struct row {
    std::optional<std::int64_t> imageSize;
    std::string error;  // empty: written
  };
  for (const auto& r : std::vector<row>{{size, ""},
                                        {std::nullopt, ""},
                                        {size - 1, "the recovery image unpacks to 4194322 bytes, not the 4194321"}}) {
    SCOPED_TRACE(r.imageSize.value_or(-1));
    writeFile(dir.file("disk"), "untouched");
    std::filesystem::resize_file(fsPath(dir.file("disk")), kDiskSize);
    auto writer = childWriterStarter(launch)(chosen, path, sha256Hex(packed), {});
    ASSERT_TRUE(writer) << writer.error().text();
    progressSeen progress;
    auto done = (*writer)->write(sha256Hex(packed), r.imageSize, progress.func());
    if (r.error.empty()) {
      ASSERT_TRUE(done) << done.error().text();
      EXPECT_TRUE(readFile(dir.file("disk")).substr(0, image.size()) == image);
      // With the size known, progress counts unpacked bytes against it.
      if (r.imageSize) {
        EXPECT_TRUE(std::ranges::find(progress.seen, std::make_tuple(diskStep::writing, 100, size, size)) !=
                    progress.seen.end());
      }
    } else {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().text().starts_with(r.error)) << done.error().text();
    }
  }
}

TEST_F(writerTest, aWriterThatDiesFailsTheJobWithAClearText) {
  const std::string image = generatedImage(9 * 1024 * 1024);
  const std::string path = cached("kelvo.img", image);
  {
    scopedEnv die("KELVO_TEST_DIE_AT_START", "1");
    auto writer = childWriterStarter(launch)(chosen, path, "", {});
    ASSERT_TRUE(writer) << writer.error().text();
    auto done = (*writer)->write(sha256Hex(image), nullptr);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(),
              "the disk writer ended before writing (exit status 5); nothing was written to disk 3");
  }
  scopedEnv die("KELVO_TEST_DIE_AT_WRITE", "2");
  auto writer = childWriterStarter(launch)(chosen, path, "", {});
  ASSERT_TRUE(writer) << writer.error().text();
  auto done = (*writer)->write(sha256Hex(image), nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            "the disk writer ended unexpectedly (exit status 7); disk 3 may hold an incomplete image");
}

TEST_F(writerTest, cancelStopsBetweenPiecesAndBringsTheDiskOnline) {
  scopedEnv slow("KELVO_TEST_PIECE_DELAY_MS", "300");
  const std::string image = generatedImage(14 * 1024 * 1024);
  const std::string path = cached("kelvo.img", image);
  auto writer = childWriterStarter(launch)(chosen, path, "", {});
  ASSERT_TRUE(writer) << writer.error().text();
  std::atomic<bool> asked{false};
  auto done = (*writer)->write(sha256Hex(image), [&](diskStep, int, std::int64_t, std::int64_t) {
    if (!asked.exchange(true)) (*writer)->cancel();
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "cancelled: disk 3 holds an incomplete image; write it again before use");
  EXPECT_NE(readFile(dir.file("disk")).substr(0, image.size()), image);
  EXPECT_EQ(tools.calls("powershell").back(), kOnline);

  // Before the image is complete, a cancel ends the writer with nothing written.
  writeFile(dir.file("disk"), "untouched");
  std::filesystem::resize_file(fsPath(dir.file("disk")), kDiskSize);
  auto early = childWriterStarter(launch)(chosen, path, "", {});
  ASSERT_TRUE(early) << early.error().text();
  (*early)->cancel();
  auto ended = (*early)->write(sha256Hex(image), nullptr);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "cancelled");
  EXPECT_TRUE(diskUntouched());
}

// The tray's end of the protocol by hand, mid-write: a tray that goes away lets the writer finish; one
// that says more than it ever would (checks, lines that are no message) and then cancels is still heard.
TEST_F(writerTest, midWriteTheTrayGoingAwayOrTalkingOnChangesNothingButACancel) {
  scopedEnv slow("KELVO_TEST_PIECE_DELAY_MS", "200");
  const std::string image = generatedImage(10 * 1024 * 1024);
  const std::string path = cached("kelvo.img", image);
  for (const bool talks : {false, true}) {
    SCOPED_TRACE(talks ? "talks on, then cancels" : "goes away");
    writeFile(dir.file("disk"), "untouched");
    std::filesystem::resize_file(fsPath(dir.file("disk")), kDiskSize);
    auto listener = listenForWriter();
    ASSERT_TRUE(listener) << listener.error().text();
    auto process = launchProgram(launch.program, writerArguments({(*listener)->name(), processID(), chosen, path, ""}),
                                 launchRights::same);
    ASSERT_TRUE(process) << process.error().text();
    auto channel = (*listener)->accept([] { return false; }, (*process)->processID());
    ASSERT_TRUE(channel) << channel.error().text();
    auto first = (*channel)->receive();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(parseWriterMessage(**first)->type, writerMessageType::ready);
    writerMessage write;
    write.type = writerMessageType::write;
    write.sha256 = sha256Hex(image);
    ASSERT_TRUE((*channel)->send(encodeWriterMessage(write)));
    auto progress = (*channel)->receive();
    ASSERT_TRUE(progress && *progress);
    EXPECT_EQ(parseWriterMessage(**progress)->type, writerMessageType::progress);
    if (!talks) {
      channel->reset();  // the tray quits
      listener->reset();
      auto status = (*process)->exitStatus(std::chrono::seconds(60));
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(*status, 0u);
      EXPECT_EQ(readFile(dir.file("disk")).substr(0, image.size()), image);
      EXPECT_EQ(tools.calls("powershell").back(), kOnline);
      continue;
    }
    for (int i = 0; i < 500; ++i)
      ASSERT_TRUE((*channel)->send(i % 2 ? encodeWriterMessage(writerMessageType::check) : std::string("{}")));
    ASSERT_TRUE((*channel)->send(encodeWriterMessage(writerMessageType::cancel)));
    std::optional<writerMessage> last;
    for (auto line = (*channel)->receive(); line && *line; line = (*channel)->receive())
      last = *parseWriterMessage(**line);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->type, writerMessageType::end);
    EXPECT_EQ(last->text, "cancelled: disk 3 holds an incomplete image; write it again before use");
    EXPECT_TRUE(readFile(dir.file("disk")).substr(0, image.size()) != image) << "the whole image was written";
    auto status = (*process)->exitStatus(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
  }
}

// The writer checks the disk while the image downloads: a refusal ends the job then, without waiting
// for the rest of the image (this server sends nothing until released, which it never is).
TEST_F(writerTest, aWriterThatRefusesDuringTheDownloadEndsTheJobThen) {
  const std::string image = generatedImage(1024 * 1024);
  imageServer server(image);
  recoveryDisk another = chosen;
  another.Number = 4;
  listDisk(another);
  recoveryJobs jobs;
  jobRunnerSettings settings;
  settings.cacheDir = recoveryCacheDir();
  settings.stallSeconds = 30;  // were the refusal missed, the job would end as a stalled download
  settings.startWriter = childWriterStarter(launch);
  jobs.file({"job", jobState::queued, 0, ""});
  recoveryJobRun(jobs, settings,
                 {.ID = "job", .Disk = chosen, .ImageURL = server.url("/held/kelvo.img"), .Checksum = sha256Hex(image)})
      .run();
  const recoveryJob job = *jobs.find("job");
  EXPECT_EQ(job.State, jobState::failed);
  EXPECT_EQ(job.Message, "disk 3 is not a listed USB disk");
  EXPECT_TRUE(diskUntouched());
}

TEST_F(writerTest, aJobRunsThroughTheWriterAndADeclinedApprovalWritesNothing) {
  const std::string image = generatedImage(5 * 1024 * 1024);
  imageServer server(image);
  recoveryJobs jobs;
  jobRunnerSettings settings;
  settings.cacheDir = recoveryCacheDir();
  settings.startWriter = childWriterStarter(launch);
  // While the writer runs, the tray is told to hold up shutdown, naming the disk; then to let it go.
  std::vector<std::string> activity;
  writerActivity writers;
  writers.observe([&](const std::string& reason) {
    std::lock_guard lock(mu);
    activity.push_back(reason);
  });
  jobs.file({"job", jobState::queued, 0, ""});
  recoveryJobRun(jobs, settings,
                 {.ID = "job", .Disk = chosen, .ImageURL = server.url("/img/kelvo.img"), .Checksum = sha256Hex(image)},
                 {}, {.activity = &writers})
      .run();
  EXPECT_EQ(*jobs.find("job"), (recoveryJob{"job", jobState::completed, 100, "Recovery media created"}));
  EXPECT_EQ(readFile(dir.file("disk")).substr(0, image.size()), image);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(activity, (std::vector<std::string>{"Writing recovery media to disk 3", ""}));
  }

  writeFile(dir.file("disk"), "untouched");
  std::filesystem::resize_file(fsPath(dir.file("disk")), kDiskSize);
  writerLaunchSettings declined = launch;
  declined.launch = [](const std::string&, const std::vector<std::string>&, launchRights rights) -> launchResult {
    EXPECT_EQ(rights, launchRights::elevated);
    return fail(declinedError("start: The operation was canceled by the user."));
  };
  settings.startWriter = childWriterStarter(declined);
  const int before = server.requests();
  jobs.file({"job2", jobState::queued, 0, ""});
  recoveryJobRun(jobs, settings,
                 {.ID = "job2", .Disk = chosen, .ImageURL = server.url("/img/kelvo.img"), .Checksum = ""})
      .run();
  EXPECT_EQ(*jobs.find("job2"), (recoveryJob{"job2", jobState::failed, 0,
                                             "administrator approval was declined; nothing was written to disk 3"}));
  EXPECT_EQ(server.requests(), before) << "nothing is downloaded for a job that cannot write";
  EXPECT_TRUE(diskUntouched());
}

// The approval prompt as the launch seam holds it open: the launch waits until the test answers, then
// starts the real test writer (or declines), and keeps the process so that the test can wait for its end.
class heldPrompt {
 public:
  enum class answer { none, approve, decline };

  // A launch seam for writerLaunchSettings.
  auto seam() {
    return
        [this](const std::string& program, const std::vector<std::string>& args, launchRights rights) -> launchResult {
          std::unique_lock lock(mu_);
          opened_ = true;
          changed_.notify_all();
          changed_.wait(lock, [this] { return answer_ != answer::none; });
          if (answer_ == answer::decline) return fail(declinedError("start: The operation was canceled by the user."));
          auto started = launchProgram(program, args, rights);
          if (!started) return std::unexpected(started.error());
          process_ = std::shared_ptr<launchedProcess>(std::move(*started));
          changed_.notify_all();
          return std::make_unique<sharedProcess>(process_);
        };
  }
  bool waitOpened() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return opened_; });
  }
  void give(answer a) {
    std::lock_guard lock(mu_);
    answer_ = a;
    changed_.notify_all();
  }
  // The writer started on approval, once it has been started.
  std::shared_ptr<launchedProcess> started() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return process_ != nullptr; });
    return process_;
  }

 private:
  // The client's handle on the process, while the test keeps its own.
  class sharedProcess final : public launchedProcess {
   public:
    explicit sharedProcess(std::shared_ptr<launchedProcess> p) : p_(std::move(p)) {}
    std::optional<std::uint32_t> exitStatus(std::chrono::milliseconds wait) override { return p_->exitStatus(wait); }
    std::uint32_t processID() const override { return p_->processID(); }

   private:
    std::shared_ptr<launchedProcess> p_;
  };

  std::mutex mu_;
  std::condition_variable changed_;
  bool opened_ = false;
  answer answer_ = answer::none;
  std::shared_ptr<launchedProcess> process_;
};

// While the prompt is open the job says it waits for the user and downloads nothing; the answer decides
// the rest. A tray with the rights already asks no one and never says it waits.
TEST_F(writerTest, aJobWaitsForTheApprovalAndSaysSo) {
  const std::string image = generatedImage(2 * 1024 * 1024 + 7);
  imageServer server(image);
  const recoveryJob waiting{"job", jobState::queued, 0, kAwaitingApprovalText};
  struct row {
    std::string name;
    heldPrompt::answer answer;
    recoveryJob want;
    bool written;
  };
  const std::vector<row> rows = {
      {"approved", heldPrompt::answer::approve, {"job", jobState::completed, 100, "Recovery media created"}, true},
      {"declined",
       heldPrompt::answer::decline,
       {"job", jobState::failed, 0, "administrator approval was declined; nothing was written to disk 3"},
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    writeFile(dir.file("disk"), "untouched");
    std::filesystem::resize_file(fsPath(dir.file("disk")), kDiskSize);
    heldPrompt prompt;
    writerLaunchSettings held = launch;
    held.launch = prompt.seam();
    recoveryJobs jobs;
    jobRunnerSettings settings;
    settings.cacheDir = recoveryCacheDir();
    settings.startWriter = childWriterStarter(held);
    jobs.file({"job", jobState::queued, 0, ""});
    const int before = server.requests();
    std::thread runner([&] {
      recoveryJobRun(jobs, settings,
                     {.ID = "job", .Disk = chosen, .ImageURL = server.url("/img/kelvo.img"), .Checksum = ""})
          .run();
    });
    ASSERT_TRUE(prompt.waitOpened());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time enough to start a download that should not
    EXPECT_EQ(*jobs.find("job"), waiting);
    EXPECT_EQ(server.requests(), before);
    prompt.give(r.answer);
    runner.join();
    EXPECT_EQ(*jobs.find("job"), r.want);
    EXPECT_EQ(!diskUntouched(), r.written);
  }

  elevated = true;
  recoveryJobs jobs;
  jobRunnerSettings settings;
  settings.cacheDir = recoveryCacheDir();
  settings.startWriter = childWriterStarter(launch);
  jobHistory history;
  jobs.file({"job", jobState::queued, 0, ""});
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      std::lock_guard lock(history.mu);
      history.seen.push_back(*jobs.find("job"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  recoveryJobRun(jobs, settings,
                 {.ID = "job", .Disk = chosen, .ImageURL = server.url("/img/kelvo.img"), .Checksum = ""})
      .run();
  done = true;
  watcher.join();
  EXPECT_EQ(jobs.find("job")->State, jobState::completed);
  std::lock_guard lock(history.mu);
  EXPECT_TRUE(
      std::ranges::none_of(history.seen, [](const recoveryJob& j) { return j.Message == kAwaitingApprovalText; }));
}

// A cancel while the prompt is open ends the job at once, though the prompt stays; a writer the user
// approves afterwards finds no one to connect to, and ends without writing.
TEST_F(writerTest, aCancelWhileThePromptIsOpenEndsTheJobAndTheWriterWritesNothing) {
  const std::string image = generatedImage(2 * 1024 * 1024);
  imageServer server(image);
  heldPrompt prompt;
  writerLaunchSettings held = launch;
  held.launch = prompt.seam();
  recoveryJobs jobs;
  jobRunnerSettings settings;
  settings.cacheDir = recoveryCacheDir();
  settings.startWriter = childWriterStarter(held);
  std::stop_source cancel;
  jobs.file({"job", jobState::queued, 0, ""}, cancel);
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    recoveryJobRun(jobs, settings,
                   {.ID = "job", .Disk = chosen, .ImageURL = server.url("/img/kelvo.img"), .Checksum = ""},
                   cancel.get_token())
        .run();
    ended = true;
  });
  ASSERT_TRUE(prompt.waitOpened());
  EXPECT_EQ(jobs.cancel("job"), cancelOutcome::requested);
  const auto asked = std::chrono::steady_clock::now();
  while (!ended && std::chrono::steady_clock::now() - asked < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(ended) << "the job still waits for the prompt";
  runner.join();
  recoveryJob want{"job", jobState::failed, 0, "cancelled"};
  want.Cancelled = true;
  EXPECT_EQ(*jobs.find("job"), want);

  prompt.give(heldPrompt::answer::approve);
  auto writer = prompt.started();
  ASSERT_NE(writer, nullptr);
  auto code = writer->exitStatus(std::chrono::seconds(20));
  ASSERT_TRUE(code) << "the writer approved late is still running";
  EXPECT_NE(*code, 0u);
  EXPECT_TRUE(diskUntouched());
  EXPECT_EQ(server.requests(), 0);
}

// A process of the same user that reaches the writer's connection first and speaks for it: the tray
// refuses it before reading a word, the job fails, and the real writer writes nothing.
TEST_F(writerTest, anImpostorThatConnectsFirstFailsTheJobAndNothingIsWritten) {
  const std::string image = generatedImage(2 * 1024 * 1024);
  const std::string path = cached("kelvo.img", image);
  std::unique_ptr<writerChannel> impostor;
  writerLaunchSettings first = launch;
  first.launch = [&](const std::string& program, const std::vector<std::string>& args, launchRights rights) {
    // The name is on the writer's command line, which every process of the user can read.
    const std::string name = *std::next(std::ranges::find(args, std::string("--pipe")));
    auto connected = connectToTray(name, processID());
    EXPECT_TRUE(connected) << connected.error().text();
    if (connected) {
      impostor = std::move(*connected);
      (void)impostor->send(encodeWriterMessage(writerMessageType::ready));
      writerMessage end;
      end.type = writerMessageType::end;
      end.ok = true;
      (void)impostor->send(encodeWriterMessage(end));
    }
    return launchProgram(program, args, rights);
  };
  auto writer = childWriterStarter(first)(chosen, path, "", {});
  ASSERT_TRUE(writer) << writer.error().text();
  auto done = (*writer)->write(sha256Hex(image), nullptr);
  ASSERT_FALSE(done) << "the impostor's \"end ok\" was believed";
  EXPECT_TRUE(done.error().text().starts_with("the disk writer's connection failed: the other end is process " +
                                              std::to_string(processID()) + ", not the disk writer"))
      << done.error().text();
  EXPECT_TRUE(done.error().text().ends_with("; nothing was written to disk 3")) << done.error().text();
  writer->reset();
  impostor.reset();
  EXPECT_TRUE(diskUntouched());
}

// Images the writer refuses once it has opened them, whatever their digest: each is the tray's own
// download in name only.
// A kept image is checked by the writer while the tray checks it, on the handle the write then reads: a
// file put at its name afterwards never reaches the disk (on Windows it cannot even be put there). One that
// is not the job's is let go, so that a download can replace it.
TEST_F(writerTest, aKeptImageIsCheckedOnTheHandleTheWriteReads) {
  const std::string image = generatedImage(3 * 1024 * 1024 + 100);
  std::string older = image;
  older[2 * 1024 * 1024] ^= 0x01;
  struct row {
    std::string name;
    std::string kept;      // at the cache file's name when the writer checks it
    bool heldByTheWriter;  // the checked file stays the writer's, whatever is put at its name
  };
  const std::vector<row> rows = {
      {"the job's image", image, true},
      {"an older release", older, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    writeFile(dir.file("disk"), "untouched");
    std::filesystem::resize_file(fsPath(dir.file("disk")), kDiskSize);
    const std::string path = cached("kelvo.img", r.kept);
    auto writer = childWriterStarter(launch)(chosen, path, sha256Hex(image), {});
    ASSERT_TRUE(writer) << writer.error().text();
    // Asked once the writer is ready: a check still waiting for it is called off by the wait for its answer.
    for (int i = 0; i < 1000 && !(*writer)->ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE((*writer)->ready());
    (*writer)->checkKeptImage();
    (*writer)->awaitKeptImageCheck({});
    EXPECT_FALSE((*writer)->ended());
    // What a download does: a new file under another name, moved over the kept one.
    const std::string replacement = r.heldByTheWriter ? older : image;
    writeFile(path + ".new", replacement);
    std::error_code moved;
    std::filesystem::rename(fsPath(path + ".new"), fsPath(path), moved);
#ifdef _WIN32
    // Held shut to others: not even its owner can replace it meanwhile.
    EXPECT_EQ(bool(moved), r.heldByTheWriter) << moved.message();
#else
    EXPECT_FALSE(moved) << moved.message();
#endif
    auto done = (*writer)->write(sha256Hex(image), nullptr);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(readFile(dir.file("disk")).substr(0, image.size()), image);
    std::filesystem::remove(fsPath(path + ".new"));
  }
}

TEST_F(writerTest, anImageThatIsNotTheTraysOwnDownloadIsRefused) {
  const std::string image = generatedImage(1024 * 1024 + 512);
  const std::string outside = dir.file("elsewhere.img");
  writeFile(outside, image);
  const std::string cacheDir = recoveryCacheDir();
  struct row {
    std::string name;
    std::function<std::string()> place;  // puts the image in the cache; its path there
    std::string why;                     // the refusal's end
  };
  std::vector<row> rows = {
      {"a second name of another file",
       [&] {
         const std::string path = joinPath(cacheDir, "hard.img");
         std::filesystem::create_hard_link(fsPath(outside), fsPath(path));
         return path;
       },
       "the file has more than one name"},
  };
#ifndef _WIN32
  const std::string subfolder = joinPath(cacheDir, "0");
  rows.push_back({"a link to a file elsewhere",
                  [&] {
                    const std::string path = joinPath(cacheDir, "link.img");
                    std::filesystem::create_symlink(fsPath(outside), fsPath(path));
                    return path;
                  },
                  "Too many levels of symbolic links"});
  rows.push_back({"a per-user folder that is a link to another folder",
                  [&] {
                    std::filesystem::create_directory_symlink(fsPath(dir.path()), fsPath(subfolder));
                    return joinPath(subfolder, "elsewhere.img");
                  },
                  "it must be a file in the recovery cache folder " + cacheDir});
  rows.push_back({"writable by the group",
                  [&] {
                    const std::string path = cached("shared.img", image);
                    std::filesystem::permissions(fsPath(path), std::filesystem::perms::group_write,
                                                 std::filesystem::perm_options::add);
                    return path;
                  },
                  "other accounts may change the file"});
  if (::geteuid() == 0)
    rows.push_back({"another account's file",
                    [&] {
                      const std::string path = cached("foreign.img", image);
                      EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                      return path;
                    },
                    "the file belongs to another account"});
#endif
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = r.place();
    auto writer = childWriterStarter(launch)(chosen, path, "", {});
    ASSERT_TRUE(writer) << writer.error().text();
    auto done = (*writer)->write(sha256Hex(image), nullptr);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().text().ends_with(r.why)) << done.error().text();
    EXPECT_TRUE(diskUntouched());
  }
}

}  // namespace
}  // namespace kelvo
