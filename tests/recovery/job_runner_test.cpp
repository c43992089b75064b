// The runner against a local image server: phases, progress, cache naming, checksum, Set-Disk order, the copy.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/crypto.h"
#include "foundation/host.h"
#include "image_server.h"
#include "recovery/job_runner.h"
#include "recovery/raw_disk.h"
#include "printers.h"
#include "test_support.h"

namespace kelvo {
namespace {

using testing::fakeTools;
using testing::generatedImage;
using testing::imageServer;
using testing::readFile;
using testing::tempDir;
using testing::writeFile;

const std::vector<std::string> kOffline = {"-NoProfile", "-Command", "Set-Disk -Number 3 -IsReadOnly $false -IsOffline $true"};
const std::vector<std::string> kOnline = {"-NoProfile", "-Command", "Set-Disk -Number 3 -IsOffline $false"};

std::string sha256Hex(const std::string& data) {
  sha256 h;
  h.update(data.data(), data.size());
  return hexLower(h.finish());
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A job's states as the registry shows them, sampled by a watcher while the runner works.
struct jobHistory {
  std::mutex mu;
  std::vector<recoveryJob> seen;
};

class runnerTest : public ::testing::Test {
 protected:
  runnerTest() : app(dir.file("agent.conf")) {
    tools.install("powershell");
    settings.cacheDir = joinPath(dir.path(), "cache");
    settings.device = [this](std::int64_t) { return diskPath(); };
    writeFile(diskPath(), "");  // the disk exists; the runner never creates it
  }
  std::string diskPath() const { return dir.file("disk"); }
  std::string cacheFile(const std::string& name) const { return joinPath(settings.cacheDir, name); }

  recoveryJob run(const std::string& url, const std::string& checksum = "", int disk = 3) {
    app.storeRecoveryJob({"job", "queued", 0, ""});
    runRecoveryJob(app, settings, "job", disk, url, checksum);
    return *app.getRecoveryJob("job");
  }

  tempDir dir;
  fakeTools tools;
  trayApp app;
  recoveryRunnerSettings settings;
};

TEST(progressPercent, truncatesTheProductOfTheQuotient) {
  struct row {
    std::int64_t done, total;
    int want;
  };
  for (auto [done, total, want] : {row{29, 100, 28}, row{57, 100, 56}, row{100, 100, 100}, row{0, 100, 0},
                                   row{1, 3, 33}, row{2, 3, 66}, row{(1LL << 40) - 1, 1LL << 40, 99},
                                   row{4LL << 30, 16LL << 30, 25}}) {
    EXPECT_EQ(progressPercent(done, total), want) << done << "/" << total;
  }
}

TEST(cacheFileName, isTheLastElementOfTheAddressWithItsQuery) {
  struct row {
    const char* url;
    const char* want;
  };
  for (auto [url, want] : {row{"https://h/recovery/kelvo.img", "kelvo.img"}, row{"https://h/recovery/kelvo.img/", "kelvo.img"},
                           row{"https://h/recovery/kelvo.img//\\", "kelvo.img"},
                           row{"https://h/recovery/kelvo.img?v=2&t=x", "kelvo.img?v=2&t=x"},
                           row{"https://h/dir\\kelvo.img", "kelvo.img"}, row{"https://h", "h"},
                           row{"kelvo.img", "kelvo.img"}}) {
    EXPECT_EQ(cacheFileName(url), want) << url;
  }
}

TEST(recoveryCacheDir, isUnderProgramDataWithNoDefault) {
  {
    testing::scopedEnv pd("ProgramData", "");
    EXPECT_EQ(recoveryCacheDir(), joinPath("KelvoBackup", "recovery-cache"));
  }
  tempDir dir;
  testing::scopedEnv pd("ProgramData", dir.path());
  EXPECT_EQ(recoveryCacheDir(), joinPath(joinPath(dir.path(), "KelvoBackup"), "recovery-cache"));
  EXPECT_EQ(productRunnerSettings().cacheDir, recoveryCacheDir());
  EXPECT_EQ(productRunnerSettings().stallSeconds, 60);
}

TEST_F(runnerTest, completedJobWroteTheImageByteForByteBetweenTheSetDiskCalls) {
  const std::string image = generatedImage(300 * 1024 + 7);
  imageServer server(image);
  recoveryJob job = run(server.url("/img/kelvo.img"));
  EXPECT_EQ(job, (recoveryJob{"job", "completed", 100, "Recovery media created"}));
  EXPECT_EQ(readFile(diskPath()), image);
  EXPECT_EQ(readFile(cacheFile("kelvo.img")), image);  // the cache file stays
  EXPECT_EQ(tools.calls("powershell"), (std::vector<std::vector<std::string>>{kOffline, kOnline}));
}

TEST_F(runnerTest, upperCaseChecksumIsAccepted) {
  const std::string image = generatedImage(5000);
  imageServer server(image);
  recoveryJob job = run(server.url("/img/kelvo.img"), upper(sha256Hex(image)));
  EXPECT_EQ(job.Status, "completed");
  EXPECT_EQ(readFile(diskPath()), image);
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
    writeFile(diskPath(), "untouched");
    settings.stallSeconds = r.stallSeconds;
    recoveryJob job = run(server.url(r.path), r.checksum);
    EXPECT_EQ(job.Status, "failed") << r.path;
    EXPECT_EQ(job.Message, r.message) << r.path;
    EXPECT_EQ(readFile(diskPath()), "untouched") << r.path;
  }
  EXPECT_TRUE(tools.calls("powershell").empty());
}

TEST_F(runnerTest, anErrorReplyLeavesAnEarlierCacheFileAsItWas) {
  imageServer server("image");
  std::filesystem::create_directories(fsPath(settings.cacheDir));
  writeFile(cacheFile("kelvo.img"), "earlier download");
  EXPECT_EQ(run(server.url("/missing/kelvo.img")).Message, "download failed: 404 Not Found");
  EXPECT_EQ(readFile(cacheFile("kelvo.img")), "earlier download");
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
    writeFile(diskPath(), "untouched");
    recoveryJob job = run(server.url(r.path));
    EXPECT_EQ(job.Status, "failed") << r.path;
    EXPECT_TRUE(job.Message.starts_with(r.messageStart)) << job.Message;
    EXPECT_EQ(readFile(diskPath()), "untouched") << r.path;
  }
  EXPECT_TRUE(tools.calls("powershell").empty());
}

TEST_F(runnerTest, cacheFileIsNamedAfterTheLastNonEmptyElement) {
  const std::string image = generatedImage(1000);
  imageServer server(image);
  EXPECT_EQ(run(server.url("/img/images/kelvo-slash.img/")).Status, "completed");
  EXPECT_EQ(readFile(cacheFile("kelvo-slash.img")), image);
}

TEST_F(runnerTest, aQueryStaysInTheCacheFileName) {
  const std::string image = generatedImage(1000);
  imageServer server(image);
  recoveryJob job = run(server.url("/img/kelvo.img?v=2"));
#ifdef _WIN32
  // Windows refuses "?" in a file name: the job fails when the file is created, with the system's text.
  EXPECT_EQ(job.Status, "failed");
  EXPECT_TRUE(job.Message.starts_with("open " + cacheFile("kelvo.img?v=2") + ": ")) << job.Message;
  EXPECT_EQ(readFile(diskPath()), "");
#else
  EXPECT_EQ(job.Status, "completed");
  EXPECT_EQ(readFile(cacheFile("kelvo.img?v=2")), image);
#endif
}

TEST_F(runnerTest, unsizedDownloadStaysAtZeroThenMovesOn) {
  const std::string image = generatedImage(1024 * 1024 + 5);
  imageServer server(image);
  std::vector<int> progress;
  ASSERT_TRUE(downloadWithProgress(server.url("/chunked/kelvo.img"), dir.file("unsized.img"),
                                   [&](int p) { progress.push_back(p); }));
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(readFile(dir.file("unsized.img")), image);

  // With a checksum the job goes on to verifying, then writing.
  EXPECT_EQ(run(server.url("/chunked/kelvo.img"), sha256Hex(image)).Status, "completed");
  EXPECT_EQ(readFile(diskPath()), image);
}

TEST_F(runnerTest, downloadProgressTruncates) {
  const std::string image = generatedImage(100);
  imageServer server(image);
  server.setPieces({29, 28, 43});
  std::vector<int> progress;
  ASSERT_TRUE(downloadWithProgress(server.url("/paced/kelvo.img"), dir.file("paced.img"), [&](int p) {
    progress.push_back(p);
    server.pieceSeen();
  }));
  EXPECT_EQ(progress, (std::vector<int>{28, 56, 100}));
  EXPECT_EQ(readFile(dir.file("paced.img")), image);
}

TEST_F(runnerTest, setDiskOfflineBeforeTheOpenOnlineAfterTheCompleteCopy) {
  const std::string image = generatedImage(9 * 1024 * 1024 + 3);  // three pieces, the last short
  writeFile(dir.file("image"), image);
  std::vector<std::vector<std::vector<std::string>>> callsAtProgress;
  std::vector<int> progress;
  std::size_t callsWhenNamed = 99;
  auto status = writeImageToDisk(
      dir.file("image"), 3,
      [&](int p) {
        progress.push_back(p);
        callsAtProgress.push_back(tools.calls("powershell"));
      },
      [&](std::int64_t disk) {
        EXPECT_EQ(disk, 3);
        callsWhenNamed = tools.calls("powershell").size();
        return diskPath();
      });
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(callsWhenNamed, 1u);
  EXPECT_EQ(progress, (std::vector<int>{44, 88, 100}));
  for (const auto& calls : callsAtProgress) EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{kOffline}));
  EXPECT_EQ(tools.calls("powershell"), (std::vector<std::vector<std::string>>{kOffline, kOnline}));
  EXPECT_EQ(readFile(diskPath()), image);
}

TEST_F(runnerTest, aDiskThatCannotBeOpenedStaysOffline) {
  writeFile(dir.file("image"), "image");
  const std::string missing = dir.file("no-such-disk");
  auto status = writeImageToDisk(dir.file("image"), 3, nullptr, [&](std::int64_t) { return missing; });
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text().starts_with("open target disk: open " + missing + ": ")) << status.error().text();
  ASSERT_NE(status.error().cause(), nullptr);
  EXPECT_TRUE(status.error().cause()->text().starts_with("open " + missing));
  EXPECT_FALSE(std::filesystem::exists(fsPath(missing)));  // never created
  EXPECT_EQ(tools.calls("powershell"), (std::vector<std::vector<std::string>>{kOffline}));
}

TEST_F(runnerTest, theDiskIsOverwrittenFromByteZeroAndNeverTruncated) {
  writeFile(dir.file("image"), "IMAGE");
  writeFile(diskPath(), "old disk content");
  ASSERT_TRUE(writeImageToDisk(dir.file("image"), 3, nullptr, settings.device));
  EXPECT_EQ(readFile(diskPath()), "IMAGEisk content");
}

TEST_F(runnerTest, aMissingImageFails) {
  auto status = writeImageToDisk(dir.file("no-image"), 3, nullptr, settings.device);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text().starts_with("open " + dir.file("no-image") + ": ")) << status.error().text();
}

TEST_F(runnerTest, phasesAreReportedInOrder) {
  const std::string image = generatedImage(12 * 1024 * 1024 + 1);
  imageServer server(image);
  jobHistory history;
  std::atomic<bool> done{false};
  app.storeRecoveryJob({"job", "queued", 0, ""});
  std::thread watcher([&] {
    while (!done) {
      auto j = *app.getRecoveryJob("job");
      std::lock_guard lock(history.mu);
      if (history.seen.empty() || !(history.seen.back() == j)) history.seen.push_back(j);
      std::this_thread::yield();
    }
  });
  runRecoveryJob(app, settings, "job", 3, server.url("/img/kelvo.img"), sha256Hex(image));
  done = true;
  watcher.join();
  history.seen.push_back(*app.getRecoveryJob("job"));

  // Each phase starts from 0 and only climbs; the message belongs to the phase.
  const std::vector<std::pair<std::string, std::string>> phases = {
      {"queued", ""},
      {"downloading", "Downloading recovery image"},
      {"verifying", "Verifying checksum"},
      {"writing", "Writing image to USB"},
      {"completed", "Recovery media created"}};
  std::size_t phase = 0;
  int last = 0;
  for (const auto& j : history.seen) {
    while (phase < phases.size() && phases[phase].first != j.Status) {
      ++phase;
      last = 0;
    }
    ASSERT_LT(phase, phases.size()) << "unexpected state " << j.Status;
    EXPECT_EQ(j.Message, phases[phase].second);
    if (j.Status != "completed") {
      EXPECT_GE(j.Progress, last) << j.Status;
      last = j.Progress;
    }
  }
  EXPECT_EQ(history.seen.back(), (recoveryJob{"job", "completed", 100, "Recovery media created"}));
  EXPECT_EQ(readFile(diskPath()), image);
}

TEST_F(runnerTest, largeImageIsCopiedExactly) {
  const std::string image = generatedImage(64 * 1024 * 1024 + 123, 99);
  imageServer server(image);
  recoveryJob job = run(server.url("/img/large.img"), sha256Hex(image));
  EXPECT_EQ(job.Status, "completed") << job.Message;
  EXPECT_TRUE(readFile(diskPath()) == image);  // not EXPECT_EQ: a 64 MiB diff is unreadable
}

TEST(verifyFileChecksum, comparesWithoutRegardToCase) {
  tempDir dir;
  writeFile(dir.file("f"), "abc");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(verifyFileChecksum(dir.file("f"), digest));
  EXPECT_TRUE(verifyFileChecksum(dir.file("f"), upper(digest)));
  auto mismatch = verifyFileChecksum(dir.file("f"), " " + digest);  // no trimming
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "checksum mismatch");
  auto missing = verifyFileChecksum(dir.file("none"), digest);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("open " + dir.file("none") + ": "));
}

}  // namespace
}  // namespace kelvo
