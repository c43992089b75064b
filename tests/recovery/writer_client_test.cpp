// The tray's client of the writer process, with the test writer program: both elevation branches,
// refusals, the product's writer mode, a dying writer, cancel, the tray going mid-write, declined approval.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "foundation/crypto.h"
#include "foundation/host.h"
#include "image_server.h"
#include "printers.h"
#include "recovery/job_runner.h"
#include "recovery/jobs.h"
#include "recovery/writer_client.h"
#include "test_support.h"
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
    auto writer = childWriterStarter(launch)(chosen, path, sha256Hex(image));
    ASSERT_TRUE(writer) << writer.error().text();
    progressSeen progress;
    auto done = (*writer)->write(progress.func());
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
    EXPECT_EQ(progress.seen.front(), std::make_tuple(writing, 66, 4LL * 1024 * 1024, total));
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
    std::string message;
  };
  recoveryDisk renamed = chosen;
  renamed.Name = "Other Stick";
  recoveryDisk another = chosen;
  another.Number = 4;
  const std::string cacheDir = recoveryCacheDir();
  const std::vector<row> rows = {
      {"outside the cache", outside, chosen, "",
       "the disk writer refuses the image " + outside + ": it must be a file in the recovery cache folder " + cacheDir},
      {"out through ..", joinPath(joinPath(cacheDir, ".."), "kelvo.img"), chosen, "",
       "the disk writer refuses the image " + joinPath(joinPath(cacheDir, ".."), "kelvo.img") +
           ": it must be a file in the recovery cache folder " + cacheDir},
      {"not listed", inCache, another, "", "disk 3 is not a listed USB disk"},
      {"another disk now", inCache, renamed, "", "disk 3 changed since the job started; nothing was written"},
      {"not what was checked", inCache, chosen, sha256Hex("another image"), "checksum mismatch"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    listDisk(r.listed);
    auto writer = childWriterStarter(launch)(chosen, r.imagePath, r.checksum);
    ASSERT_TRUE(writer) << writer.error().text();
    auto done = (*writer)->write(nullptr);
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
  auto writer = childWriterStarter(launch)(chosen, outside, "");
  ASSERT_TRUE(writer) << writer.error().text();
  auto done = (*writer)->write(nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "the disk writer refuses the image " + outside +
                                     ": it must be a file in the recovery cache folder " + recoveryCacheDir());
  EXPECT_TRUE(diskUntouched());

  // An image it accepts: the product's writer goes on to list the disks, with its own PowerShell.
  auto accepted = childWriterStarter(launch)(chosen, cached("kelvo.img", "image"), "");
  ASSERT_TRUE(accepted) << accepted.error().text();
  auto ended = (*accepted)->write(nullptr);
  ASSERT_FALSE(ended) << "the product's writer never writes the test's disk";
  EXPECT_TRUE(diskUntouched());
#ifdef _WIN32
  // The elevated writer runs PowerShell from the system folder: the stand-in first on PATH is never run.
  EXPECT_EQ(tools.calls("powershell"), callList{}) << ended.error().text();
#else
  // Linux has no system folder for it: the stand-in on PATH lists the disk, whose device is not there.
  EXPECT_TRUE(ended.error().text().starts_with("open target disk: ")) << ended.error().text();
#endif
}

TEST_F(writerTest, aWriterThatDiesFailsTheJobWithAClearText) {
  const std::string path = cached("kelvo.img", generatedImage(9 * 1024 * 1024));
  {
    scopedEnv die("KELVO_TEST_DIE_AT_START", "1");
    auto writer = childWriterStarter(launch)(chosen, path, "");
    ASSERT_TRUE(writer) << writer.error().text();
    auto done = (*writer)->write(nullptr);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(),
              "the disk writer ended before writing (exit status 5); nothing was written to disk 3");
  }
  scopedEnv die("KELVO_TEST_DIE_AT_WRITE", "2");
  auto writer = childWriterStarter(launch)(chosen, path, "");
  ASSERT_TRUE(writer) << writer.error().text();
  auto done = (*writer)->write(nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            "the disk writer ended unexpectedly (exit status 7); disk 3 may hold an incomplete image");
}

TEST_F(writerTest, cancelStopsBetweenPiecesAndBringsTheDiskOnline) {
  scopedEnv slow("KELVO_TEST_PIECE_DELAY_MS", "300");
  const std::string image = generatedImage(14 * 1024 * 1024);
  const std::string path = cached("kelvo.img", image);
  auto writer = childWriterStarter(launch)(chosen, path, "");
  ASSERT_TRUE(writer) << writer.error().text();
  std::atomic<bool> asked{false};
  auto done = (*writer)->write([&](diskStep, int, std::int64_t, std::int64_t) {
    if (!asked.exchange(true)) (*writer)->cancel();
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "cancelled: disk 3 holds an incomplete image; write it again before use");
  EXPECT_NE(readFile(dir.file("disk")).substr(0, image.size()), image);
  EXPECT_EQ(tools.calls("powershell").back(), kOnline);

  // Before the image is complete, a cancel ends the writer with nothing written.
  writeFile(dir.file("disk"), "untouched");
  std::filesystem::resize_file(fsPath(dir.file("disk")), kDiskSize);
  auto early = childWriterStarter(launch)(chosen, path, "");
  ASSERT_TRUE(early) << early.error().text();
  (*early)->cancel();
  auto ended = (*early)->write(nullptr);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "cancelled");
  EXPECT_TRUE(diskUntouched());
}

// The tray's end of the protocol by hand: the tray goes away mid-write, and the writer finishes.
TEST_F(writerTest, theWriterFinishesWhenTheTrayGoesMidWrite) {
  scopedEnv slow("KELVO_TEST_PIECE_DELAY_MS", "200");
  const std::string image = generatedImage(10 * 1024 * 1024);
  const std::string path = cached("kelvo.img", image);
  auto listener = listenForWriter();
  ASSERT_TRUE(listener) << listener.error().text();
  auto process =
      launchProgram(launch.program, writerArguments({(*listener)->name(), chosen, path, ""}), launchRights::same);
  ASSERT_TRUE(process) << process.error().error.text();
  auto channel = (*listener)->accept([] { return false; });
  ASSERT_TRUE(channel) << channel.error().text();
  auto first = (*channel)->receive();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(parseWriterMessage(**first)->type, writerMessageType::ready);
  writerMessage write;
  write.type = writerMessageType::write;
  ASSERT_TRUE((*channel)->send(encodeWriterMessage(write)));
  auto progress = (*channel)->receive();
  ASSERT_TRUE(progress && *progress);
  EXPECT_EQ(parseWriterMessage(**progress)->type, writerMessageType::progress);
  channel->reset();  // the tray quits
  listener->reset();
  auto status = (*process)->exitStatus(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0u);
  EXPECT_EQ(readFile(dir.file("disk")).substr(0, image.size()), image);
  EXPECT_EQ(tools.calls("powershell").back(), kOnline);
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
  runRecoveryJob(jobs, settings, "job", chosen, server.url("/held/kelvo.img"), sha256Hex(image));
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
  onWriterActivity([&](const std::string& reason) {
    std::lock_guard lock(mu);
    activity.push_back(reason);
  });
  jobs.file({"job", jobState::queued, 0, ""});
  runRecoveryJob(jobs, settings, "job", chosen, server.url("/img/kelvo.img"), sha256Hex(image));
  EXPECT_EQ(*jobs.find("job"), (recoveryJob{"job", jobState::completed, 100, "Recovery media created"}));
  EXPECT_EQ(readFile(dir.file("disk")).substr(0, image.size()), image);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(activity, (std::vector<std::string>{"Writing recovery media to disk 3", ""}));
  }
  onWriterActivity(nullptr);

  writeFile(dir.file("disk"), "untouched");
  std::filesystem::resize_file(fsPath(dir.file("disk")), kDiskSize);
  writerLaunchSettings declined = launch;
  declined.launch = [](const std::string&, const std::vector<std::string>&,
                       launchRights rights) -> std::expected<std::unique_ptr<launchedProcess>, launchFailure> {
    EXPECT_EQ(rights, launchRights::elevated);
    return std::unexpected(launchFailure{true, Error("start: The operation was canceled by the user.")});
  };
  settings.startWriter = childWriterStarter(declined);
  const int before = server.requests();
  jobs.file({"job2", jobState::queued, 0, ""});
  runRecoveryJob(jobs, settings, "job2", chosen, server.url("/img/kelvo.img"), "");
  EXPECT_EQ(*jobs.find("job2"), (recoveryJob{"job2", jobState::failed, 0,
                                             "administrator approval was declined; nothing was written to disk 3"}));
  EXPECT_EQ(server.requests(), before) << "nothing is downloaded for a job that cannot write";
  EXPECT_TRUE(diskUntouched());
}

}  // namespace
}  // namespace kelvo
