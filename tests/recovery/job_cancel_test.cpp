// Stopping a job between pieces of the download and of the write, and the bytes and pace each phase reports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "foundation/crypto.h"
#include "foundation/host.h"
#include "image_server.h"
#include "in_process_writer.h"
#include "printers.h"
#include "recovery/job_runner.h"
#include "recovery/local_image.h"
#include "recovery/writer_client.h"
#include "test_support.h"
#include "writer/disk_copy.h"
#include "writer/raw_disk.h"

namespace kelvo {
namespace {

using testing::fakeTools;
using testing::generatedImage;
using testing::imageServer;
using testing::readFile;
using testing::sha256Hex;
using testing::tempDir;
using testing::writeFile;

using callList = std::vector<std::vector<std::string>>;
const std::vector<std::string> kOffline = {
    "-NoProfile", "-Command", "Set-Disk -Number 3 -IsReadOnly $false; Set-Disk -Number 3 -IsOffline $true"};
const std::vector<std::string> kOnline = {"-NoProfile", "-Command", "Set-Disk -Number 3 -IsOffline $false"};
constexpr std::int64_t kDiskSize = 16 * 1024 * 1024;
constexpr std::size_t MiB = 1024 * 1024;

// A file-backed disk that logs what reaches it ("write", "flush", "read", "close") and tells `after`
// of each, once done.
class watchedDisk final : public rawDisk {
 public:
  watchedDisk(std::unique_ptr<rawDisk> inner, std::vector<std::string>& log,
              std::function<void(const std::string&)> after)
      : inner_(std::move(inner)), log_(log), after_(std::move(after)) {}
  ~watchedDisk() override { (void)close(); }
  std::uint32_t sectorSize() const override { return inner_->sectorSize(); }
  std::int64_t length() const override { return inner_->length(); }
  Status writeAt(std::int64_t offset, std::span<const char> data) override {
    return done("write", inner_->writeAt(offset, data));
  }
  Status flush() override { return done("flush", inner_->flush()); }
  Result<std::size_t> readAt(std::int64_t offset, std::span<char> buffer) override {
    auto n = inner_->readAt(offset, buffer);
    log_.push_back("read");
    if (after_) after_("read");
    return n;
  }
  Status close() override {
    if (closed_) return {};
    closed_ = true;
    return done("close", inner_->close());
  }

 private:
  Status done(const std::string& what, Status outcome) {
    log_.push_back(what);
    if (after_) after_(what);
    return outcome;
  }
  std::unique_ptr<rawDisk> inner_;
  std::vector<std::string>& log_;
  std::function<void(const std::string&)> after_;
  bool closed_ = false;
};

class cancelTest : public ::testing::Test {
 protected:
  cancelTest() {
    tools.install("powershell");
    settings.cacheDir = joinPath(dir.path(), "cache");
    disks.listDisks = [this]() -> Result<std::vector<recoveryDisk>> { return std::vector<recoveryDisk>{chosen}; };
    disks.lockVolumes = [](std::int64_t) { return Result<volumeLocks>(volumeLocks{}); };
    // Opened once to check before the download, once to check the fit, once to write.
    disks.openDisk = [this](std::int64_t) -> Result<std::unique_ptr<rawDisk>> {
      auto disk = openFileDisk(diskPath(), 512);
      if (!disk) return disk;
      return std::make_unique<watchedDisk>(std::move(*disk), deviceLog, onDevice);
    };
    settings.startWriter = inProcessWriterStarter(disks);
    writeFile(diskPath(), "untouched");
    std::filesystem::resize_file(fsPath(diskPath()), kDiskSize);
    jobs.onEnded = [this](const recoveryJob& job) {
      std::lock_guard lock(mu);
      ended.push_back(job);
    };
  }

  std::string diskPath() const { return dir.file("disk"); }
  std::string cacheFile(const std::string& name) const { return joinPath(settings.cacheDir, name); }

  // Files a job with its token, as the start endpoint does, and runs it here.
  recoveryJob run(const std::string& url, const std::string& checksum = "") {
    std::stop_source token;
    jobs.file({"job", jobState::queued, 0, ""}, token);
    recoveryJobRun(jobs, settings, {.ID = "job", .Disk = chosen, .ImageURL = url, .Checksum = checksum},
                   token.get_token())
        .run();
    return *jobs.find("job");
  }

  tempDir dir;
  fakeTools tools;
  recoveryJobs jobs;
  diskAccess disks;
  jobRunnerSettings settings;
  recoveryDisk chosen{3, "SanDisk Cruzer Blade", kDiskSize, "RAW"};
  std::vector<std::string> deviceLog;
  std::function<void(const std::string&)> onDevice;
  std::mutex mu;
  std::vector<recoveryJob> ended;
};

TEST_F(cancelTest, aDownloadStopsAtTheNextPieceAndLeavesNothingThatLooksLikeAnImage) {
  const std::string image = generatedImage(3000);
  imageServer server(image);
  server.setPieces({1000, 1000, 1000});
  std::stop_source cancel;
  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> bytes;
  auto digest = downloadWithProgress(
      server.url("/paced/kelvo.img"), dir.file("part.img"),
      [&](int) {
        cancel.request_stop();  // asked while the first piece is handled
        server.pieceSeen();
      },
      kDownloadStallSeconds,
      {.cancel = cancel.get_token(),
       .bytes = [&](std::int64_t done, std::optional<std::int64_t> total) { bytes.emplace_back(done, total); }});
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().text(), "cancelled");
  using piece = std::pair<std::int64_t, std::optional<std::int64_t>>;
  EXPECT_EQ(bytes, (std::vector<piece>{{0, 3000}, {1000, 3000}}));
  // Neither the name nor a temporary file of the part that arrived.
  for (const auto& entry : std::filesystem::directory_iterator(fsPath(dir.path())))
    EXPECT_FALSE(pathText(entry.path().filename()).starts_with("part.img")) << pathText(entry.path());
}

TEST_F(cancelTest, aSilentServerDoesNotHoldACancelledDownload) {
  const std::string image = generatedImage(3000);
  imageServer server(image);  // /held/ sends nothing until released, which never happens here
  std::stop_source cancel;
  std::thread asker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto digest = downloadWithProgress(server.url("/held/kelvo.img"), dir.file("held.img"), nullptr,
                                     kDownloadStallSeconds, {.cancel = cancel.get_token()});
  const auto took = std::chrono::steady_clock::now() - started;
  asker.join();
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().text(), "cancelled");
  // The client asks at least once a second; the server would have held it for 20 s.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(cancelTest, aJobCancelledWhileDownloadingFailsWithCancelledAndNeverTouchesTheDisk) {
  const std::string image = generatedImage(3000);
  imageServer server(image);
  server.setPieces({1000, 1000, 1000});
  std::thread pacer([&] {
    // The job is asked to stop once the first piece is in.
    for (int i = 0; i < 2000; ++i) {
      auto job = jobs.find("job");
      if (job && job->BytesDone.value_or(0) >= 1000) {
        EXPECT_EQ(jobs.cancel("job"), cancelOutcome::requested);
        server.pieceSeen();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  recoveryJob job = run(server.url("/paced/kelvo.img"));
  pacer.join();
  EXPECT_EQ(job.State, jobState::failed);
  EXPECT_EQ(job.Message, "cancelled");
  EXPECT_EQ(job.Progress, 33);                                        // kept from the download
  EXPECT_TRUE(std::filesystem::is_empty(fsPath(settings.cacheDir)));  // no part of the image is left
  EXPECT_TRUE(readFile(diskPath()).starts_with("untouched"));
  EXPECT_EQ(tools.calls("powershell"), callList{});  // never taken offline
  EXPECT_EQ(jobs.cancel("job"), cancelOutcome::alreadyEnded);
  std::lock_guard lock(mu);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].Message, "cancelled");
}

TEST_F(cancelTest, aJobCancelledWhileWritingFlushesBringsTheDiskBackAndSaysTheImageIsIncomplete) {
  // Three pieces of the copy; the job is asked to stop after the first one reached the disk (the disk's
  // last MiB zeroed with the old layout, the first MiB blanked, then the rest of the piece: the first MiB
  // itself goes last).
  constexpr std::size_t piece = kTransferBufferSize;
  const std::string image = generatedImage(2 * piece + 3);
  imageServer server(image);
  onDevice = [this, writes = 0](const std::string& what) mutable {
    if (what == "write" && ++writes == 3) {
      EXPECT_EQ(jobs.cancel("job"), cancelOutcome::requested);
    }
  };
  recoveryJob job = run(server.url("/img/kelvo.img"), sha256Hex(image));
  EXPECT_EQ(job.State, jobState::failed);
  EXPECT_EQ(job.Message, "cancelled: disk 3 holds an incomplete image; write it again before use");
  EXPECT_EQ(job.Message, cancelledWriteText(3));
  // The pre-checks open and close the disk twice; then the last MiB, one piece, flushed, and the device closed.
  EXPECT_EQ(deviceLog, (std::vector<std::string>{"close", "close", "write", "write", "write", "flush", "close"}));
  EXPECT_EQ(tools.calls("powershell"), (callList{kOffline, kOnline}));  // online again
  const std::string disk = readFile(diskPath());
  EXPECT_EQ(disk.substr(0, MiB), std::string(MiB, '\0')) << "a stopped write leaves no partition table";
  EXPECT_TRUE(disk.substr(MiB, piece - MiB) == image.substr(MiB, piece - MiB));
  EXPECT_EQ(disk.substr(piece, 16), std::string(16, '\0'));  // nothing after the piece
  EXPECT_EQ(job.BytesDone, static_cast<std::int64_t>(piece - MiB));
  EXPECT_EQ(job.BytesTotal, static_cast<std::int64_t>(image.size()));
}

TEST_F(cancelTest, aCancelDuringTheReadBackAlsoLeavesAnUntrustedDisk) {
  const std::string image = generatedImage(MiB);
  imageServer server(image);
  // Asked once the whole image is written and flushed, before the first read-back.
  onDevice = [this](const std::string& what) {
    if (what == "flush") (void)jobs.cancel("job");
  };
  recoveryJob job = run(server.url("/img/kelvo.img"));
  EXPECT_EQ(job.Message, cancelledWriteText(3));
  // The disk's last MiB zeroed; an image of one MiB is all first part: blanked, then written, once its
  // digest matched.
  EXPECT_EQ(deviceLog,
            (std::vector<std::string>{"close", "close", "write", "write", "write", "flush", "flush", "close"}));
  EXPECT_EQ(tools.calls("powershell"), (callList{kOffline, kOnline}));
}

TEST_F(cancelTest, aCancelBeforeTheWriteLeavesTheDiskAlone) {
  const std::string image = generatedImage(1000);
  writeFile(dir.file("image"), image);
  auto file = ioFile::openRead(dir.file("image"));
  ASSERT_TRUE(file);
  std::stop_source stop;
  stop.request_stop();
  auto status = writeImageToDisk(*file, chosen, nullptr, disks, stop.get_token(), sha256Hex(image));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "cancelled");
  EXPECT_EQ(tools.calls("powershell"), callList{});
  EXPECT_TRUE(readFile(diskPath()).starts_with("untouched"));
}

// What stopped a step is told by the error's kind, whatever its text says: the job's cancel and a
// declined approval decide what the job does next.
TEST_F(cancelTest, aCancelOrADeclinedPromptIsToldByTheErrorsKind) {
  const std::string image = generatedImage(3000);
  imageServer server(image);
  writeFile(dir.file("local.img"), image);
  std::stop_source stopped;
  stopped.request_stop();
  struct row {
    std::string name;
    std::function<std::optional<Error>()> step;
    errorKind want;
  };
  auto errorOf = [](const auto& result) {
    return result ? std::optional<Error>() : std::optional<Error>(result.error());
  };
  const std::vector<row> rows = {
      {"a download's cancel",
       [&] {
         return errorOf(downloadWithProgress(server.url("/img/kelvo.img"), dir.file("part.img"), nullptr,
                                             kDownloadStallSeconds, {.cancel = stopped.get_token()}));
       },
       errorKind::cancelled},
      {"a local file's copy cancelled",
       [&] {
         return errorOf(
             copyLocalImage(dir.file("local.img"), dir.file("copy.img"), nullptr, {.cancel = stopped.get_token()}));
       },
       errorKind::cancelled},
      {"a write's cancel",
       [&] {
         auto file = ioFile::openRead(dir.file("local.img"));
         return file ? errorOf(writeImageToDisk(*file, chosen, nullptr, disks, stopped.get_token(), sha256Hex(image)))
                     : std::optional<Error>(file.error());
       },
       errorKind::cancelled},
      {"a declined approval",
       [&] {
         writerLaunchSettings declining{
             .program = "kelvo-tray",
             .elevated = [] { return false; },
             .launch = [](const std::string&, const std::vector<std::string>&, launchRights) -> launchResult {
               return fail(declinedError("start: The operation was canceled by the user."));
             }};
         return errorOf(childWriterStarter(declining)(chosen, dir.file("image"), "", {}));
       },
       errorKind::declined},
      {"a download that fails otherwise",
       [&] {
         return errorOf(downloadWithProgress(server.url("/missing/kelvo.img"), dir.file("part.img"), nullptr,
                                             kDownloadStallSeconds, {}));
       },
       errorKind::failed},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::optional<Error> error = r.step();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), r.want) << error->text();
    // Passed on with a prefix, it keeps its kind.
    EXPECT_EQ(Error::wrap("the job: ", *error).kind(), r.want);
  }
  EXPECT_TRUE(readFile(diskPath()).starts_with("untouched"));
}

TEST_F(cancelTest, eachPhaseReportsItsBytesAndPace) {
  // Ten pieces, each sent 150 ms after the job has the one before: the download lasts long enough for a
  // pace to be known, however late the job comes to ask for it.
  const std::string image = generatedImage(10 * 1000);
  imageServer server(image);
  server.setPieces(std::vector<std::size_t>(10, 1000));
  std::atomic<bool> done{false};
  std::thread pacer([&] {
    for (std::int64_t arrived = 1000; !done;) {
      const auto job = jobs.find("job");
      if (job && job->State == jobState::downloading && job->BytesDone.value_or(0) >= arrived) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        server.pieceSeen();
        arrived += 1000;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::mutex seenMu;
  std::vector<recoveryJob> seen;
  std::thread watcher([&] {
    while (!done) {
      if (auto job = jobs.find("job")) {
        std::lock_guard lock(seenMu);
        if (seen.empty() || !(seen.back() == *job)) seen.push_back(*job);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  recoveryJob last = run(server.url("/paced/kelvo.img"), sha256Hex(image));
  done = true;
  pacer.join();
  watcher.join();
  EXPECT_EQ(last.State, jobState::completed) << last.Message;
  EXPECT_FALSE(last.BytesDone || last.BytesTotal || last.BytesPerSecond);

  bool paced = false;
  std::int64_t lastDone = -1;
  std::optional<jobState> phase;
  for (const auto& job : seen) {
    if (job.State != phase) lastDone = -1;
    phase = job.State;
    if (job.State == jobState::downloading || job.State == jobState::writing || job.State == jobState::validating) {
      if (!job.BytesDone) continue;
      EXPECT_EQ(job.BytesTotal, static_cast<std::int64_t>(image.size())) << job.State;
      EXPECT_GE(*job.BytesDone, lastDone) << job.State;  // only climbs within a phase
      EXPECT_LE(*job.BytesDone, *job.BytesTotal);
      lastDone = *job.BytesDone;
      if (job.BytesPerSecond) {
        // A pace reads over at least a second, so it cannot exceed all the bytes in one second.
        EXPECT_GT(*job.BytesPerSecond, 0);
        EXPECT_LE(*job.BytesPerSecond, static_cast<std::int64_t>(image.size()));
        paced = paced || job.State == jobState::downloading;
      }
    } else {
      EXPECT_FALSE(job.BytesDone || job.BytesTotal || job.BytesPerSecond) << job.State;
    }
  }
  EXPECT_TRUE(paced);
}

}  // namespace
}  // namespace kelvo
