// The whole write of an image onto a disk: the Set-Disk calls around it, the checks before it, whole
// sectors, the volume locks, and what the disk holds after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "disk_fixture.h"
#include "generated_image.h"
#include "foundation/command_runner.h"
#include "foundation/host.h"
#include "test_support.h"
#include "writer/disk_preparation.h"

namespace kelvo {
namespace {

using testing::callList;
using testing::diskTest;
using testing::eventLog;
using testing::fakeTools;
using testing::generatedImage;
using testing::kDiskSize;
using testing::kOffline;
using testing::kOnline;
using testing::readFile;
using testing::recordingDisk;
using testing::sha256Hex;
using testing::tableVolumes;
using testing::writeFile;

TEST_F(diskTest, setDiskOfflineBeforeTheWritingOpenOnlineAfterTheVerifiedCopy) {
  const std::string image = generatedImage(9 * 1024 * 1024 + 3);  // three pieces, the last short
  writeFile(dir.file("image"), image);
  std::vector<callList> callsAtProgress;
  std::vector<std::pair<diskStep, int>> progress;
  std::vector<std::size_t> callsWhenOpened;
  disks.openDisk = [&](std::int64_t disk) {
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
      disks, sha256Hex(image));
  ASSERT_TRUE(status) << status.error().text();
  // Opened once to check the disk before Set-Disk, once to write after it.
  EXPECT_EQ(callsWhenOpened, (std::vector<std::size_t>{0, 1}));
  using enum diskStep;
  // The first MiB is held back until the rest is down: the copy counts it only once it is written.
  EXPECT_EQ(progress, (std::vector<std::pair<diskStep, int>>{{writing, 33},
                                                             {writing, 77},
                                                             {writing, 88},
                                                             {writing, 100},
                                                             {readingBack, 0},
                                                             {readingBack, 44},
                                                             {readingBack, 88},
                                                             {readingBack, 100}}));
  for (const auto& calls : callsAtProgress) EXPECT_EQ(calls, (callList{kOffline}));
  EXPECT_EQ(tools.calls("powershell"), (callList{kOffline, kOnline}));
  EXPECT_EQ(diskStart(image.size()), image);
}

TEST_F(diskTest, aDiskThatCannotBeOpenedIsNeverTakenOffline) {
  writeFile(dir.file("image"), "image");
  const std::string missing = dir.file("no-such-disk");
  disks.openDisk = [&](std::int64_t) { return openFileDisk(missing); };
  auto status = writeImageToDisk(dir.file("image"), chosen, nullptr, disks, sha256Hex("image"));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text().starts_with("open target disk: open " + missing + ": ")) << status.error().text();
  ASSERT_NE(status.error().cause(), nullptr);
  EXPECT_TRUE(status.error().cause()->text().starts_with("open " + missing));
  EXPECT_FALSE(std::filesystem::exists(fsPath(missing)));  // never created
  EXPECT_EQ(tools.calls("powershell"), callList{});
}

TEST_F(diskTest, theDiskIsOverwrittenFromByteZeroAndNeverTruncated) {
  writeFile(dir.file("image"), "IMAGE");
  writeFile(diskPath(), "old disk content");
  listed[0].SizeBytes = chosen.SizeBytes = 16;
  ASSERT_TRUE(writeImageToDisk(dir.file("image"), chosen, nullptr, disks, sha256Hex("IMAGE")));
  // The old layout in the first MiB goes with it (here the whole disk): no stale partition table survives.
  EXPECT_EQ(readFile(diskPath()), std::string("IMAGE") + std::string(11, '\0'));
}

TEST_F(diskTest, aMissingImageFails) {
  auto status = writeImageToDisk(dir.file("no-image"), chosen, nullptr, disks, std::string(64, '0'));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().text().starts_with("open " + dir.file("no-image") + ": ")) << status.error().text();
  EXPECT_EQ(tools.calls("powershell"), callList{});
}

TEST_F(diskTest, wholeSectorsArriveIntactAndThePaddingIsZeros) {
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
      auto status = writeImageToDisk(dir.file("image"), chosen, nullptr, disks, sha256Hex(image));
      ASSERT_TRUE(status) << size << " bytes, sector " << sector << ": " << status.error().text();
      const std::string disk = readFile(diskPath());
      const std::size_t padded = (size + sector - 1) / sector * sector;
      // The first MiB is blanked before anything else goes down; past it the disk keeps its bytes.
      const std::size_t blank = std::max(padded, MiB);
      EXPECT_TRUE(disk.compare(0, size, image) == 0) << size << " bytes, sector " << sector;
      EXPECT_EQ(disk.substr(size, blank - size), std::string(blank - size, '\0')) << size << " / " << sector;
      EXPECT_EQ(disk.substr(blank), std::string(disk.size() - blank, '\xEE')) << size << " / " << sector;
    }
  }
}

TEST_F(diskTest, volumesAreLockedBeforeTheFirstWriteAndLetGoAfterTheDeviceIsClosed) {
  const std::string image = generatedImage(5 * 1024 * 1024);
  writeFile(dir.file("image"), image);
  volumes = {
      {"\\\\?\\Volume{a}\\", {3}, {"E:\\"}, 2},       // refused twice, then locked
      {"\\\\?\\Volume{b}\\", {1}, {"F:\\"}, 0},       // another disk: left alone
      {"\\\\?\\Volume{c}\\", {5, 3}, {}, 0},          // spans this disk and another
      {"\\\\?\\Volume{d}\\", {}, {"A:\\"}, 0, true},  // no extents to read (an empty drive)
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
      {"read-back differs",
       {.corruptRead = true},
       "verification failed: the data read back from disk 3 differs from the image"},
  };
  for (const auto& r : rows) {
    events.events.clear();
    callsAtRelease.clear();
    const std::size_t callsBefore = tools.calls("powershell").size();
    markDisk(kDiskSize);
    disks.openDisk = [&](std::int64_t) -> Result<std::unique_ptr<rawDisk>> {
      auto inner = openFileDisk(diskPath());
      if (!inner) return std::unexpected(inner.error());
      return std::make_unique<recordingDisk>(std::move(*inner), events, r.faults);
    };
    auto status = writeImageToDisk(dir.file("image"), chosen, nullptr, disks, sha256Hex(image));
    EXPECT_EQ(status ? "" : status.error().text(), r.message) << r.name;

    std::vector<std::string> want = {"device open",
                                     "device close",  // the check before Set-Disk
                                     "open \\\\?\\Volume{a}\\",
                                     "lock refused \\\\?\\Volume{a}\\",
                                     "sleep 500",
                                     "lock refused \\\\?\\Volume{a}\\",
                                     "sleep 500",
                                     "lock \\\\?\\Volume{a}\\",
                                     "dismount \\\\?\\Volume{a}\\",
                                     "open \\\\?\\Volume{c}\\",
                                     "lock \\\\?\\Volume{c}\\",
                                     "dismount \\\\?\\Volume{c}\\",
                                     "device open"};
    // The first MiB blanked, the rest of the first piece, the second piece, the first MiB.
    const int writes = r.faults.failWrite ? r.faults.failWrite : 4;
    for (int i = 0; i < writes; ++i) want.push_back("device write");
    want.insert(want.end(), {"device close", "release \\\\?\\Volume{c}\\", "release \\\\?\\Volume{a}\\"});
    EXPECT_EQ(events.all(), want) << r.name;
    // Offline before the locks, online after both are let go, on every path.
    EXPECT_EQ(callsAtRelease, (std::vector<std::size_t>{callsBefore + 1, callsBefore + 1})) << r.name;
    const callList calls = tools.calls("powershell");
    EXPECT_EQ(callList(calls.begin() + static_cast<std::ptrdiff_t>(callsBefore), calls.end()),
              (callList{kOffline, kOnline}))
        << r.name;
  }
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
      {"Set-Disk -IsOffline $false",
       "Set-Disk : Cannot process command because of one or more missing mandatory parameters."},
      {"Set-Disk -Number 3 -Is $false",
       "Set-Disk : Parameter cannot be processed because the parameter name 'Is' is ambiguous."},
      {"Set-Disk -Number 3 -Offline $true",
       "Set-Disk : A parameter cannot be found that matches parameter name 'Offline'."},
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

}  // namespace
}  // namespace kelvo
