// The whole write of an image onto a disk: the Set-Disk calls around it, the checks before it, whole
// sectors, the volume locks, and what the disk holds after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "disk_fixture.h"
#include "foundation/command_runner.h"
#include "foundation/format.h"
#include "foundation/host.h"
#include "generated_image.h"
#include "test_support.h"
#include "writer/disk_copy.h"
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
  constexpr auto piece = static_cast<std::int64_t>(kTransferBufferSize);
  const std::string image =
      generatedImage(2 * kTransferBufferSize + kTransferBufferSize / 2 + 3);  // three pieces, the last short
  const auto size = static_cast<std::int64_t>(image.size());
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
  auto percent = [&](std::int64_t done) { return progressPercent(done, size); };
  EXPECT_EQ(progress, (std::vector<std::pair<diskStep, int>>{{writing, percent(piece - kLeadBytes)},
                                                             {writing, percent(2 * piece - kLeadBytes)},
                                                             {writing, percent(size - kLeadBytes)},
                                                             {writing, 100},
                                                             {readingBack, 0},
                                                             {readingBack, percent(piece)},
                                                             {readingBack, percent(2 * piece)},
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
      // So is the disk's last MiB, with the old layout, before the image (which may reach into it) goes down.
      const std::size_t trail = static_cast<std::size_t>(diskSize) - MiB;
      std::string rest(disk.size() - blank, '\xEE');
      for (std::size_t at = std::max(blank, trail); at < disk.size(); ++at) rest[at - blank] = '\0';
      EXPECT_TRUE(disk.compare(0, size, image) == 0) << size << " bytes, sector " << sector;
      EXPECT_EQ(disk.substr(size, blank - size), std::string(blank - size, '\0')) << size << " / " << sector;
      EXPECT_TRUE(disk.substr(blank) == rest) << size << " / " << sector;
    }
  }
}

TEST_F(diskTest, volumesAreLockedBeforeTheFirstWriteAndLetGoAfterTheDeviceIsClosed) {
  const std::string image = generatedImage(kTransferBufferSize + kTransferBufferSize / 2);  // two pieces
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
      {"write fails", {.failWrite = 3}, "write disk: The device is not ready."},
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
                                     "open \\\\?\\Volume{a}\\", "lock refused \\\\?\\Volume{a}\\", "sleep 500",
                                     "lock refused \\\\?\\Volume{a}\\", "sleep 500", "lock \\\\?\\Volume{a}\\",
                                     "dismount \\\\?\\Volume{a}\\", "open \\\\?\\Volume{c}\\",
                                     "lock \\\\?\\Volume{c}\\", "dismount \\\\?\\Volume{c}\\", "device open",
                                     // The old layout: the partition table, the last MiB, the system told.
                                     "device clear layout", "device write", "device refresh layout"};
    // The first MiB blanked, the rest of the first piece, the second piece, the first MiB.
    const int writes = r.faults.failWrite ? r.faults.failWrite - 1 : 4;
    for (int i = 0; i < writes; ++i) want.push_back("device write");
    // The system told again, whatever the disk holds now.
    want.insert(want.end(),
                {"device refresh layout", "device close", "release \\\\?\\Volume{c}\\", "release \\\\?\\Volume{a}\\"});
    EXPECT_EQ(events.all(), want) << r.name;
    // Offline before the locks, online after both are let go, on every path.
    EXPECT_EQ(callsAtRelease, (std::vector<std::size_t>{callsBefore + 1, callsBefore + 1})) << r.name;
    const callList calls = tools.calls("powershell");
    EXPECT_EQ(callList(calls.begin() + static_cast<std::ptrdiff_t>(callsBefore), calls.end()),
              (callList{kOffline, kOnline}))
        << r.name;
  }
}

// Each call that reaches the device, with its offset and length: "clear layout", "write 0+1048576",
// "flush", "read 0+2097152", "refresh layout".
class layoutTest : public diskTest {
 protected:
  static constexpr std::int64_t MiB = 1024 * 1024;
  std::vector<std::string> steps;
  recordingDisk::faults faults;
  void recordSteps() {
    events.onEvent = [this](const std::string& e) {
      if (e == "device clear layout" || e == "device refresh layout") steps.push_back(e.substr(7));
    };
    disks.openDisk = [this](std::int64_t) -> Result<std::unique_ptr<rawDisk>> {
      auto inner = openFileDisk(diskPath(), sectorSize);
      if (!inner) return std::unexpected(inner.error());
      auto disk = std::make_unique<recordingDisk>(std::move(*inner), events, faults);
      disk->onWrite = [this](std::int64_t offset, std::span<const char> data) {
        steps.push_back(formatText("write %d+%d", offset, static_cast<std::int64_t>(data.size())));
      };
      disk->onFlush = [this] { steps.push_back("flush"); };
      disk->onRead = [this](std::int64_t offset, std::size_t size) {
        steps.push_back(formatText("read %d+%d", offset, static_cast<std::int64_t>(size)));
      };
      return disk;
    };
  }
  static std::string write(std::int64_t offset, std::int64_t size) { return formatText("write %d+%d", offset, size); }
  static std::string read(std::int64_t offset, std::int64_t size) { return formatText("read %d+%d", offset, size); }
};

TEST_F(layoutTest, theOldLayoutGoesFirstTheImagesFirstMiBLastAndTheSystemIsToldAfterTheReadBack) {
  struct row {
    std::string name;
    std::int64_t size;
    std::int64_t diskSize;
    std::vector<std::string> steps;
  };
  const std::string trail = write(kDiskSize - MiB, MiB);
  const std::string blank = write(0, MiB);
  constexpr auto piece = static_cast<std::int64_t>(kTransferBufferSize);
  // A disk of one piece has a last MiB apart from its first.
  static_assert(piece >= 2 * MiB);
  const std::vector<row> rows = {
      {"two pieces",
       piece + MiB + 3,
       kDiskSize,
       {"clear layout", trail, "refresh layout", blank, write(MiB, piece - MiB), write(piece, MiB + 512), "flush",
        write(0, MiB), "flush", read(0, piece), read(piece, MiB + 512), "refresh layout"}},
      {"smaller than a MiB",
       700,
       kDiskSize,
       {"clear layout", trail, "refresh layout", blank, write(0, 1024), "flush", read(0, 1024), "refresh layout"}},
      // The image reaches into the last MiB: zeroed first, then the image's own bytes on top.
      {"as large as the disk",
       piece,
       piece,
       {"clear layout", write(piece - MiB, MiB), "refresh layout", blank, write(MiB, piece - MiB), "flush",
        write(0, MiB), "flush", read(0, piece), "refresh layout"}},
      // A disk of one MiB has no last MiB beside its first: the copy blanks it.
      {"a disk of one MiB",
       1000,
       MiB,
       {"clear layout", "refresh layout", blank, write(0, 1024), "flush", read(0, 1024), "refresh layout"}},
  };
  sectorSize = 512;
  recordSteps();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string image = generatedImage(static_cast<std::size_t>(r.size), static_cast<std::uint32_t>(r.size));
    writeFile(dir.file("image"), image);
    writeFile(diskPath(), std::string(static_cast<std::size_t>(r.diskSize), '\xEE'));
    chosen.SizeBytes = r.diskSize;
    listed = {chosen};
    steps.clear();
    auto status = writeImageToDisk(dir.file("image"), chosen, nullptr, disks, sha256Hex(image));
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(steps, r.steps);
    const std::string disk = readFile(diskPath());
    EXPECT_TRUE(disk.substr(0, image.size()) == image);
    // Nothing of the old disk is left in the first MiB or the last one.
    const auto from = static_cast<std::size_t>(std::max(r.size, std::max(MiB, r.diskSize - MiB)));
    EXPECT_EQ(disk.substr(from), std::string(disk.size() - from, '\0'));
    if (r.size < MiB) {
      EXPECT_EQ(disk.substr(image.size(), MiB - image.size()), std::string(MiB - image.size(), '\0'));
    }
  }
}

TEST_F(layoutTest, aFailedOrCancelledWriteLeavesTheFirstAndLastMiBBlank) {
  constexpr auto piece = static_cast<std::int64_t>(kTransferBufferSize);
  const std::string image = generatedImage(static_cast<std::size_t>(2 * piece + 3));
  writeFile(dir.file("image"), image);
  struct row {
    std::string name;
    std::int64_t writeFailsAfter;  // -1: the job is cancelled after the first piece instead
    std::string message;
  };
  const std::vector<row> rows = {
      // The last MiB, the first MiB blanked, the first piece past its first MiB.
      {"unplugged after the first piece", MiB + piece,
       "disk 3 was disconnected during the write; plug it in and write it again (write disk: The device is not "
       "connected.)"},
      {"cancelled after the first piece", -1, cancelledWriteText(3)},
  };
  recordSteps();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The disk full of 0xEE: an old layout at both ends.
    writeFile(diskPath(), std::string(static_cast<std::size_t>(kDiskSize), '\xEE'));
    faults = {.code = 1167, .codeText = "The device is not connected.", .writeFailsAfter = r.writeFailsAfter};
    std::stop_source stop;
    if (r.writeFailsAfter < 0) {
      // The last MiB, the first MiB blanked, then the first piece's rest: the stop comes after that.
      events.onEvent = [&, record = events.onEvent, writes = 0](const std::string& e) mutable {
        record(e);
        if (e == "device write" && ++writes == 3) stop.request_stop();
      };
    }
    auto file = ioFile::openRead(dir.file("image"));
    ASSERT_TRUE(file);
    auto status = writeImageToDisk(*file, chosen, nullptr, disks, stop.get_token(), sha256Hex(image));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), r.message);
    const std::string disk = readFile(diskPath());
    EXPECT_EQ(disk.substr(0, MiB), std::string(MiB, '\0')) << "no partition table is left behind";
    EXPECT_EQ(disk.substr(kDiskSize - MiB), std::string(MiB, '\0')) << "no backup partition table either";
    const auto rest = static_cast<std::size_t>(piece - MiB);
    EXPECT_TRUE(disk.substr(MiB, rest) == image.substr(MiB, rest));
    EXPECT_EQ(steps.back(), "refresh layout") << "the system is told the disk has no partitions now";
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
