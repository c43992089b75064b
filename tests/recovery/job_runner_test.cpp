// The runner against a local image server: phases, progress, cache naming, checksum, Set-Disk order, the copy,
// whole sectors, the checks before the first byte, volume locks, read-back verification.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "disk_doubles.h"
#include "foundation/command_runner.h"
#include "foundation/crypto.h"
#include "foundation/host.h"
#include "image_server.h"
#include "recovery/job_runner.h"
#include "recovery/raw_disk.h"
#include "printers.h"
#include "test_support.h"

namespace kelvo {
namespace {

using testing::eventLog;
using testing::fakeTools;
using testing::recordingDisk;
using testing::tableVolumes;
using testing::generatedImage;
using testing::imageServer;
using testing::readFile;
using testing::tempDir;
using testing::writeFile;

const std::vector<std::string> kOffline = {"-NoProfile", "-Command",
                                           "Set-Disk -Number 3 -IsReadOnly $false; Set-Disk -Number 3 -IsOffline $true"};
const std::vector<std::string> kOnline = {"-NoProfile", "-Command", "Set-Disk -Number 3 -IsOffline $false"};

std::string sha256Hex(const std::string& data) {
  sha256 h;
  h.update(data.data(), data.size());
  return hexLower(h.finish());
}

constexpr std::int64_t kDiskSize = 16 * 1024 * 1024;

std::vector<std::string> untouched;  // no Set-Disk call at all
using callList = std::vector<std::vector<std::string>>;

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
    settings.openDisk = [this](std::int64_t) { return openFileDisk(diskPath(), sectorSize); };
    settings.listDisks = [this]() -> Result<std::vector<recoveryDisk>> { return listed; };
    // No real volume is ever looked at: the table is empty unless a test fills it.
    settings.lockVolumes = [this](std::int64_t disk) {
      return lockDiskVolumes(disk, std::make_shared<tableVolumes>(volumes, events));
    };
    markDisk(kDiskSize);  // the disk exists; the runner never creates it
  }
  std::string diskPath() const { return dir.file("disk"); }
  std::string cacheFile(const std::string& name) const { return joinPath(settings.cacheDir, name); }

  // A disk of `size` bytes that begins with "untouched", then zeros.
  void markDisk(std::int64_t size) {
    writeFile(diskPath(), "untouched");
    std::filesystem::resize_file(fsPath(diskPath()), static_cast<std::uintmax_t>(size));
    chosen.SizeBytes = size;
    listed = {chosen};
  }
  bool diskUntouched() const { return readFile(diskPath()).starts_with("untouched"); }
  // The disk's first n bytes.
  std::string diskStart(std::size_t n) const { return readFile(diskPath()).substr(0, n); }

  recoveryJob run(const std::string& url, const std::string& checksum = "") {
    app.storeRecoveryJob({"job", "queued", 0, ""});
    runRecoveryJob(app, settings, "job", chosen, url, checksum);
    return *app.getRecoveryJob("job");
  }

  tempDir dir;
  fakeTools tools;
  trayApp app;
  recoveryRunnerSettings settings;
  std::uint32_t sectorSize = 1;
  recoveryDisk chosen{3, "SanDisk Cruzer Blade", kDiskSize, "RAW"};
  std::vector<recoveryDisk> listed;
  eventLog events;
  std::vector<tableVolumes::volume> volumes;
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

TEST(cacheFileName, isTheLastElementOfThePathAsANameWindowsAccepts) {
  struct row {
    const char* url;
    const char* want;
  };
  for (auto [url, want] : {
           // Names that were valid stay as they were.
           row{"https://h/recovery/kelvo.img", "kelvo.img"}, row{"https://h/recovery/kelvo.img/", "kelvo.img"},
           row{"https://h/recovery/kelvo.img//\\", "kelvo.img"}, row{"https://h/dir\\kelvo.img", "kelvo.img"},
           row{"https://h", "h"}, row{"kelvo.img", "kelvo.img"}, row{"https://h/Kelvo Recovery 2.1.img", "Kelvo Recovery 2.1.img"},
           row{"https://h/kelvo%3Fv=2.img", "kelvo%3Fv=2.img"}, row{"https://h/CONSOLE.img", "CONSOLE.img"},
           row{"https://h/COM10.img", "COM10.img"}, row{"https://h/nul-image.img", "nul-image.img"},
           // A signed address: query and fragment go, even when they hold a "/".
           row{"https://h/recovery/kelvo.img?v=2&t=x", "kelvo.img"},
           row{"https://h/recovery/kelvo.img?sig=ab/cd&exp=1#part/2", "kelvo.img"},
           row{"https://h/recovery/kelvo.img#top", "kelvo.img"}, row{"https://h/recovery/?sig=x/y.img", "recovery"},
           // Characters Windows forbids in a name.
           row{"https://h/a<b>c:d\"e|f*g.img", "a_b_c_d_e_f_g.img"}, row{"https://h/tab\there.img", "tab_here.img"},
           // Reserved device names, with or without an extension, in any letter case.
           row{"https://h/NUL", "_NUL"}, row{"https://h/con.img", "_con.img"}, row{"https://h/Aux.tar.gz", "_Aux.tar.gz"},
           row{"https://h/COM1.img", "_COM1.img"}, row{"https://h/lpt9", "_lpt9"}, row{"https://h/PRN.", "_PRN."},
           // Nothing usable: a name of our own, never the cache folder itself.
           row{"https://h/", "h"}, row{"", "recovery-image"}, row{"https://h/.", "recovery-image"},
           row{"https://h/..", "recovery-image"}, row{"?x=1", "recovery-image"}}) {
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
  EXPECT_EQ(diskStart(image.size() + 1), image + '\0');
  EXPECT_EQ(readFile(diskPath()).size(), static_cast<std::size_t>(kDiskSize));  // never grown, never truncated
  EXPECT_EQ(readFile(cacheFile("kelvo.img")), image);  // the cache file stays
  EXPECT_EQ(tools.calls("powershell"), (callList{kOffline, kOnline}));
}

TEST(setDiskCommands, theStandInsBindParametersAsPowerShellDoes) {
  struct row {
    std::string command;
    std::string refusal;  // empty: accepted
  };
  const std::vector<row> rows = {
      // The commands the runner sends.
      {kOffline[2], ""},
      {kOnline[2], ""},
      // -IsReadOnly (ByNumberAttributes) and -IsOffline (ByNumber) cannot share one statement.
      {"Set-Disk -Number 3 -IsReadOnly $false -IsOffline $true",
       "Set-Disk : Parameter set cannot be resolved using the specified named parameters."},
      {"Set-Disk -Number 3 -IsOffline $true; Set-Disk -Number 3 -PartitionStyle GPT -IsReadOnly $false",
       "Set-Disk : Parameter set cannot be resolved using the specified named parameters."},
      {"set-disk 3 -isoffline:$false -AsJob", ""},
      {"Set-Disk -Number 3 -IsOff $false", ""},
      {"Set-Disk -IsOffline $false", "Set-Disk : Cannot process command because of one or more missing mandatory parameters."},
      {"Set-Disk -Number 3 -Is $false", "Set-Disk : Parameter cannot be processed because the parameter name 'Is' is ambiguous."},
      {"Set-Disk -Number 3 -Offline $true", "Set-Disk : A parameter cannot be found that matches parameter name 'Offline'."},
  };
  std::vector<std::string> standIns = {"test stand-in"};
#ifndef _WIN32
  standIns.push_back(testing::fixturePath("../../tools/linux/powershell"));  // the one the Linux tray runs
#endif
  for (const auto& standIn : standIns) {
    fakeTools tools;
    tools.install("powershell");
    const std::string program = standIn == "test stand-in" ? "powershell" : standIn;
    for (const auto& r : rows) {
      capturedRun ran = runAndCapture(program, {"-NoProfile", "-Command", r.command}, window::hidden);
      if (r.refusal.empty()) {
        EXPECT_TRUE(ran.status) << standIn << ": " << r.command << "\n" << ran.output;
      } else {
        EXPECT_FALSE(ran.status) << standIn << ": " << r.command;
        EXPECT_TRUE(ran.output.starts_with(r.refusal)) << standIn << ": " << r.command << "\n" << ran.output;
      }
    }
  }
}

TEST_F(runnerTest, upperCaseChecksumIsAccepted) {
  const std::string image = generatedImage(5000);
  imageServer server(image);
  recoveryJob job = run(server.url("/img/kelvo.img"), upper(sha256Hex(image)));
  EXPECT_EQ(job.Status, "completed");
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
    EXPECT_EQ(job.Status, "failed") << r.path;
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
    std::string status, message;
    std::string disk;  // what the disk holds at the end
  };
  const std::vector<row> rows = {
      {"before the write", true, "failed",
       "verification failed: the data read back from disk 3 differs from the image", other},
      {"between the write and the read-back", false, "completed", "Recovery media created", image},
  };
  const auto lockVolumes = settings.lockVolumes;
  for (const auto& r : rows) {
    markDisk(kDiskSize);
    settings.lockVolumes = [&](std::int64_t disk) {
      if (r.beforeTheWrite) replace();
      return lockVolumes(disk);
    };
    settings.openDisk = [&](std::int64_t) -> Result<std::unique_ptr<rawDisk>> {
      auto inner = openFileDisk(diskPath());
      if (!inner) return std::unexpected(inner.error());
      auto disk = std::make_unique<recordingDisk>(std::move(*inner), events, recordingDisk::faults{});
      if (!r.beforeTheWrite) disk->afterFlush = replace;
      return disk;
    };
    recoveryJob job = run(server.url("/img/kelvo.img"), sha256Hex(image));
    EXPECT_EQ(job.Status, r.status) << r.name;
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
  };
  const std::string changed = "disk 3 changed since the job started; nothing was written";
  const std::vector<row> rows = {
      {"empty image", [&] {}, "the recovery image is empty; nothing was written", true},
      {"image larger than the disk", [&] { markDisk(1536); },
       "the recovery image (2000 bytes) does not fit on disk 3 (1536 bytes)", true},
      {"disk no longer listed", [&] { listed = {recoveryDisk{2, "Other", kDiskSize, "MBR"}}; }, changed, true},
      {"number reused by another disk", [&] { listed = {recoveryDisk{3, "Kingston DataTraveler", kDiskSize, "MBR"}}; },
       changed, true},
      {"same name, other size", [&] { listed = {recoveryDisk{3, chosen.Name, kDiskSize * 2, "RAW"}}; }, changed, true},
      {"listing fails", [&] { settings.listDisks = [] { return Result<std::vector<recoveryDisk>>(fail("powershell failed: exit status 1 ()")); }; },
       "disk 3 cannot be checked before writing: powershell failed: exit status 1 ()", true},
      // The device is tried before the download: a job that cannot write fails at once.
      {"device refuses access", [&] { settings.openDisk = [](std::int64_t) -> Result<std::unique_ptr<rawDisk>> {
         return fail("open \\\\.\\PhysicalDrive3: Access is denied."); }; },
       "open target disk: open \\\\.\\PhysicalDrive3: Access is denied.", false},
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
    EXPECT_EQ(job.Status, "failed") << r.name;
    EXPECT_EQ(job.Message, r.message) << r.name;
    EXPECT_EQ(from.requests() - before, r.downloads ? 1 : 0) << r.name;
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
    EXPECT_EQ(job.Status, "failed") << r.path;
    EXPECT_TRUE(job.Message.starts_with(r.messageStart)) << job.Message;
    EXPECT_TRUE(diskUntouched()) << r.path;
  }
  EXPECT_TRUE(tools.calls("powershell").empty());
}

TEST_F(runnerTest, cacheFileIsNamedAfterTheLastNonEmptyElement) {
  const std::string image = generatedImage(1000);
  imageServer server(image);
  EXPECT_EQ(run(server.url("/img/images/kelvo-slash.img/")).Status, "completed");
  EXPECT_EQ(readFile(cacheFile("kelvo-slash.img")), image);
}

TEST_F(runnerTest, aSignedAddressIsCachedWithoutItsQuery) {
  // Windows refuses "?" in a file name; the job must work there as here.
  const std::string image = generatedImage(1000);
  imageServer server(image);
  recoveryJob job = run(server.url("/img/kelvo.img?sig=AbC/123%3D&exp=99#part"));
  EXPECT_EQ(job.Status, "completed") << job.Message;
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
  EXPECT_EQ(run(server.url("/chunked/kelvo.img"), sha256Hex(image)).Status, "completed");
  EXPECT_EQ(diskStart(image.size()), image);
}

TEST_F(runnerTest, downloadProgressTruncatesAndTheDigestIsTakenOnTheWay) {
  const std::string image = generatedImage(100);
  imageServer server(image);
  server.setPieces({29, 28, 43});
  std::vector<int> progress;
  auto digest = downloadWithProgress(server.url("/paced/kelvo.img"), dir.file("paced.img"), [&](int p) {
    progress.push_back(p);
    server.pieceSeen();
  });
  ASSERT_TRUE(digest);
  EXPECT_EQ(hexLower(*digest), sha256Hex(image));
  EXPECT_EQ(progress, (std::vector<int>{28, 56, 100}));
  EXPECT_EQ(readFile(dir.file("paced.img")), image);
}

TEST_F(runnerTest, setDiskOfflineBeforeTheWritingOpenOnlineAfterTheVerifiedCopy) {
  const std::string image = generatedImage(9 * 1024 * 1024 + 3);  // three pieces, the last short
  writeFile(dir.file("image"), image);
  std::vector<callList> callsAtProgress;
  std::vector<std::pair<diskStep, int>> progress;
  std::vector<std::size_t> callsWhenOpened;
  settings.openDisk = [&](std::int64_t disk) {
    EXPECT_EQ(disk, 3);
    callsWhenOpened.push_back(tools.calls("powershell").size());
    return openFileDisk(diskPath());
  };
  auto status = writeImageToDisk(
      dir.file("image"), chosen,
      [&](diskStep step, int p, std::int64_t, std::int64_t) {
        progress.emplace_back(step, p);
        callsAtProgress.push_back(tools.calls("powershell"));
      },
      settings);
  ASSERT_TRUE(status) << status.error().text();
  // Opened once to check the disk before Set-Disk, once to write after it.
  EXPECT_EQ(callsWhenOpened, (std::vector<std::size_t>{0, 1}));
  using enum diskStep;
  EXPECT_EQ(progress, (std::vector<std::pair<diskStep, int>>{
                          {writing, 44}, {writing, 88}, {writing, 100}, {verifying, 0}, {verifying, 44}, {verifying, 88},
                          {verifying, 100}}));
  for (const auto& calls : callsAtProgress) EXPECT_EQ(calls, (callList{kOffline}));
  EXPECT_EQ(tools.calls("powershell"), (callList{kOffline, kOnline}));
  EXPECT_EQ(diskStart(image.size()), image);
}

TEST_F(runnerTest, aDiskThatCannotBeOpenedIsNeverTakenOffline) {
  writeFile(dir.file("image"), "image");
  const std::string missing = dir.file("no-such-disk");
  settings.openDisk = [&](std::int64_t) { return openFileDisk(missing); };
  auto status = writeImageToDisk(dir.file("image"), chosen, nullptr, settings);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text().starts_with("open target disk: open " + missing + ": ")) << status.error().text();
  ASSERT_NE(status.error().cause(), nullptr);
  EXPECT_TRUE(status.error().cause()->text().starts_with("open " + missing));
  EXPECT_FALSE(std::filesystem::exists(fsPath(missing)));  // never created
  EXPECT_EQ(tools.calls("powershell"), callList{});
}

TEST_F(runnerTest, theDiskIsOverwrittenFromByteZeroAndNeverTruncated) {
  writeFile(dir.file("image"), "IMAGE");
  writeFile(diskPath(), "old disk content");
  listed[0].SizeBytes = chosen.SizeBytes = 16;
  ASSERT_TRUE(writeImageToDisk(dir.file("image"), chosen, nullptr, settings));
  EXPECT_EQ(readFile(diskPath()), "IMAGEisk content");
}

TEST_F(runnerTest, aMissingImageFails) {
  auto status = writeImageToDisk(dir.file("no-image"), chosen, nullptr, settings);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text().starts_with("open " + dir.file("no-image") + ": ")) << status.error().text();
  EXPECT_EQ(tools.calls("powershell"), callList{});
}

TEST_F(runnerTest, wholeSectorsArriveIntactAndThePaddingIsZeros) {
  constexpr std::size_t MiB = 1024 * 1024;
  const std::vector<std::size_t> imageSizes = {1, 511, 512, 513, 4096, 4 * MiB + 3 * 512, 4 * MiB + 1};
  const std::vector<std::uint32_t> sectorSizes = {1, 512, 4096};
  const std::int64_t diskSize = 4 * MiB + 8192;
  for (std::uint32_t sector : sectorSizes) {
    for (std::size_t size : imageSizes) {
      const std::string image = generatedImage(size, static_cast<std::uint32_t>(size + sector));
      writeFile(dir.file("image"), image);
      // The disk full of 0xEE: padding must read zeros, what lies past it must keep its bytes.
      writeFile(diskPath(), std::string(static_cast<std::size_t>(diskSize), '\xEE'));
      sectorSize = sector;
      chosen.SizeBytes = diskSize;
      listed = {chosen};
      auto status = writeImageToDisk(dir.file("image"), chosen, nullptr, settings);
      ASSERT_TRUE(status) << size << " bytes, sector " << sector << ": " << status.error().text();
      const std::string disk = readFile(diskPath());
      const std::size_t padded = (size + sector - 1) / sector * sector;
      EXPECT_TRUE(disk.compare(0, size, image) == 0) << size << " bytes, sector " << sector;
      EXPECT_EQ(disk.substr(size, padded - size), std::string(padded - size, '\0')) << size << " / " << sector;
      EXPECT_EQ(disk.substr(padded), std::string(disk.size() - padded, '\xEE')) << size << " / " << sector;
    }
  }
}

TEST_F(runnerTest, volumesAreLockedBeforeTheFirstWriteAndLetGoAfterTheDeviceIsClosed) {
  const std::string image = generatedImage(5 * 1024 * 1024);
  writeFile(dir.file("image"), image);
  volumes = {
      {"\\\\?\\Volume{a}\\", {3}, {"E:\\"}, 2},           // refused twice, then locked
      {"\\\\?\\Volume{b}\\", {1}, {"F:\\"}, 0},           // another disk: left alone
      {"\\\\?\\Volume{c}\\", {5, 3}, {}, 0},              // spans this disk and another
      {"\\\\?\\Volume{d}\\", {}, {"A:\\"}, 0, true},      // no extents to read (an empty drive)
  };
  // Set-Disk calls as each release happens: the disk comes online only after every lock is gone.
  std::vector<std::size_t> callsAtRelease;
  events.onEvent = [&](const std::string& e) {
    if (e.starts_with("release")) callsAtRelease.push_back(tools.calls("powershell").size());
  };
  struct row {
    std::string name;
    recordingDisk::faults faults;
    std::string message;  // empty: the write succeeds
  };
  const std::vector<row> rows = {
      {"success", {}, ""},
      {"write fails", {.failWrite = 2}, "write disk: The device is not ready."},
      {"read-back differs", {.corruptRead = true}, "verification failed: the data read back from disk 3 differs from the image"},
  };
  for (const auto& r : rows) {
    events.events.clear();
    callsAtRelease.clear();
    const std::size_t callsBefore = tools.calls("powershell").size();
    markDisk(kDiskSize);
    settings.openDisk = [&](std::int64_t) -> Result<std::unique_ptr<rawDisk>> {
      auto inner = openFileDisk(diskPath());
      if (!inner) return std::unexpected(inner.error());
      return std::make_unique<recordingDisk>(std::move(*inner), events, r.faults);
    };
    auto status = writeImageToDisk(dir.file("image"), chosen, nullptr, settings);
    EXPECT_EQ(status ? "" : status.error().text(), r.message) << r.name;

    std::vector<std::string> want = {
        "device open", "device close",  // the check before Set-Disk
        "open \\\\?\\Volume{a}\\", "lock refused \\\\?\\Volume{a}\\", "sleep 500", "lock refused \\\\?\\Volume{a}\\",
        "sleep 500", "lock \\\\?\\Volume{a}\\", "dismount \\\\?\\Volume{a}\\",
        "open \\\\?\\Volume{c}\\", "lock \\\\?\\Volume{c}\\", "dismount \\\\?\\Volume{c}\\",
        "device open"};
    const int writes = r.faults.failWrite ? r.faults.failWrite : 2;
    for (int i = 0; i < writes; ++i) want.push_back("device write");
    want.insert(want.end(), {"device close", "release \\\\?\\Volume{c}\\", "release \\\\?\\Volume{a}\\"});
    EXPECT_EQ(events.all(), want) << r.name;
    // Offline before the locks, online after both are let go, on every path.
    EXPECT_EQ(callsAtRelease, (std::vector<std::size_t>{callsBefore + 1, callsBefore + 1})) << r.name;
    const callList calls = tools.calls("powershell");
    EXPECT_EQ(callList(calls.begin() + static_cast<std::ptrdiff_t>(callsBefore), calls.end()), (callList{kOffline, kOnline}))
        << r.name;
  }
}

TEST_F(runnerTest, aVolumeThatCannotBeLockedFailsTheJobBeforeAnyByte) {
  const std::string image = generatedImage(3000);
  imageServer server(image);
  volumes = {
      {"\\\\?\\Volume{a}\\", {3}, {"E:\\", "C:\\mnt\\stick\\"}, 0},
      {"\\\\?\\Volume{g}\\", {3}, {"G:\\"}, 100},  // always in use
  };
  recoveryJob job = run(server.url("/img/kelvo.img"));
  EXPECT_EQ(job.Status, "failed");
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
      {"read-back differs", {.corruptRead = true}, true, "verification failed: the data read back from disk 3 differs from the image"},
      {"device gone after offline", {}, false, "open target disk: open disk: The system cannot find the file specified."},
  };
  for (const auto& r : rows) {
    const std::size_t before = tools.calls("powershell").size();
    int opens = 0;
    settings.openDisk = [&](std::int64_t) -> Result<std::unique_ptr<rawDisk>> {
      if (++opens == 3 && !r.deviceOpensForWriting)
        return fail("open disk: The system cannot find the file specified.");
      auto inner = openFileDisk(diskPath());
      if (!inner) return std::unexpected(inner.error());
      return std::make_unique<recordingDisk>(std::move(*inner), events, r.faults);
    };
    recoveryJob job = run(server.url("/img/kelvo.img"));
    EXPECT_EQ(job.Status, "failed") << r.name;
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
  app.storeRecoveryJob({"job", "queued", 0, ""});
  std::thread watcher([&] {
    while (!done) {
      auto j = *app.getRecoveryJob("job");
      std::lock_guard lock(history.mu);
      if (history.seen.empty() || !(history.seen.back() == j)) history.seen.push_back(j);
      std::this_thread::yield();
    }
  });
  runRecoveryJob(app, settings, "job", chosen, server.url("/img/kelvo.img"), sha256Hex(image));
  done = true;
  watcher.join();
  history.seen.push_back(*app.getRecoveryJob("job"));

  // Each phase starts from 0 and only climbs; the message belongs to the phase.
  const std::vector<std::pair<std::string, std::string>> phases = {
      {"queued", ""},
      {"downloading", "Downloading recovery image"},
      {"verifying", "Verifying checksum"},
      {"writing", "Writing image to USB"},
      {"validating", "Verifying written data"},
      {"completed", "Recovery media created"}};
  std::size_t phase = 0;
  int last = 0;
  std::vector<std::string> statuses;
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
    if (statuses.empty() || statuses.back() != j.Status) statuses.push_back(j.Status);
  }
  EXPECT_NE(std::ranges::find(statuses, "validating"), statuses.end());
  EXPECT_EQ(history.seen.back(), (recoveryJob{"job", "completed", 100, "Recovery media created"}));
  EXPECT_EQ(diskStart(image.size()), image);
}

TEST_F(runnerTest, largeImageIsCopiedExactly) {
  const std::string image = generatedImage(64 * 1024 * 1024 + 123, 99);
  imageServer server(image);
  markDisk(80 * 1024 * 1024);
  recoveryJob job = run(server.url("/img/large.img"), sha256Hex(image));
  EXPECT_EQ(job.Status, "completed") << job.Message;
  EXPECT_TRUE(diskStart(image.size()) == image);  // not EXPECT_EQ: a 64 MiB diff is unreadable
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
