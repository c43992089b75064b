// The copy's order on the disk and what it writes of an image that is not the one downloaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <stop_token>
#include <string>
#include <vector>

#include "disk_fixture.h"
#include "foundation/crypto.h"
#include "foundation/format.h"
#include "foundation/host.h"
#include "generated_image.h"
#include "test_support.h"
#include "writer/disk_copy.h"
#include "writer/disk_preparation.h"

namespace kelvo {
namespace {

using testing::diskTest;
using testing::generatedImage;
using testing::kDiskSize;
using testing::readFile;
using testing::recordingDisk;
using testing::sha256Hex;
using testing::writeFile;

constexpr std::int64_t MiB = 1024 * 1024;

// Each write as "write OFFSET+LENGTH", each flush as "flush".
class copyTest : public diskTest {
 protected:
  std::vector<std::string> steps;
  void recordSteps() {
    disks.openDisk = [this](std::int64_t) -> Result<std::unique_ptr<rawDisk>> {
      auto inner = openFileDisk(diskPath(), sectorSize);
      if (!inner) return std::unexpected(inner.error());
      auto disk = std::make_unique<recordingDisk>(std::move(*inner), events, recordingDisk::faults{});
      disk->onWrite = [this](std::int64_t offset, std::span<const char> data) {
        steps.push_back(formatText("write %d+%d", offset, static_cast<std::int64_t>(data.size())));
      };
      disk->onFlush = [this] { steps.push_back("flush"); };
      return disk;
    };
  }
  // Overwrites part of a file in place, as another process holding it open for writing would.
  static void overwrite(const std::string& path, std::int64_t offset, const std::string& bytes) {
    std::fstream f(fsPath(path), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
};

TEST_F(copyTest, theFirstMiBIsBlankedFirstAndWrittenLastAfterTheRestIsFlushed) {
  struct row {
    std::int64_t size;
    std::uint32_t sector;
    std::vector<std::string> steps;
  };
  const std::string blank = formatText("write 0+%d", MiB);
  // The disk's last MiB goes with the old layout, before the copy begins.
  const std::string trail = formatText("write %d+%d", kDiskSize - MiB, MiB);
  const auto piece = static_cast<std::int64_t>(kTransferBufferSize);
  const std::vector<row> rows = {
      // Two pieces: the first one past its first MiB, then the second one whole.
      {piece + MiB + 3,
       512,
       {trail, blank, formatText("write %d+%d", MiB, piece - MiB), formatText("write %d+%d", piece, MiB + 512), "flush",
        formatText("write 0+%d", MiB), "flush"}},
      {MiB, 4096, {trail, blank, formatText("write 0+%d", MiB), "flush"}},
      // Smaller than the first part: nothing goes down before the digest is known; the rest of the
      // first MiB is blank all the same.
      {700, 512, {trail, blank, "write 0+1024", "flush"}},
      {1, 1, {trail, blank, "write 0+1", "flush"}},
  };
  recordSteps();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size);
    const std::string image = generatedImage(static_cast<std::size_t>(r.size), static_cast<std::uint32_t>(r.size));
    writeFile(dir.file("image"), image);
    writeFile(diskPath(), std::string(static_cast<std::size_t>(kDiskSize), '\xEE'));
    sectorSize = r.sector;
    steps.clear();
    auto status = writeImageToDisk(dir.file("image"), chosen, nullptr, disks, sha256Hex(image));
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(steps, r.steps);
    const std::string disk = readFile(diskPath());
    EXPECT_EQ(disk.substr(0, image.size()), image);
    if (r.size < MiB) {
      const auto rest = static_cast<std::size_t>(MiB - r.size);
      EXPECT_EQ(disk.substr(image.size(), rest), std::string(rest, '\0')) << "the old layout is gone";
    }
  }
}

TEST_F(copyTest, anImageThatIsNotTheOneDownloadedIsRefusedBeforeTheDiskIsTouched) {
  const std::string image = generatedImage(3 * MiB);
  writeFile(dir.file("image"), image);
  recordSteps();
  for (const std::string& expected :
       {sha256Hex("the image the tray downloaded"), std::string(64, 'z'), std::string()}) {
    auto status = writeImageToDisk(dir.file("image"), chosen, nullptr, disks, expected);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(),
              "the recovery image changed after it was downloaded; nothing was written to disk 3");
  }
  EXPECT_TRUE(diskUntouched());
  EXPECT_EQ(steps, std::vector<std::string>{});
  EXPECT_EQ(tools.calls("powershell"), testing::callList{}) << "the disk never went offline";
}

// The file's owner changes it after the check before the write (on POSIX nothing stops it): what it
// changed never makes the disk bootable.
TEST_F(copyTest, anImageChangedAfterItWasCheckedNeverLooksWholeAndTheMessageSaysWhatTheDiskHolds) {
  struct row {
    std::string name;
    std::int64_t size;
    std::int64_t offset;  // of the change
    std::string left;     // what the message says the disk holds
  };
  const std::string noTable = "disk 3 holds no usable image (its first MiB is blank)";
  const std::vector<row> rows = {
      {"the boot sector", 3 * MiB, 0, noTable},
      {"past the first MiB", 6 * MiB, 5 * MiB, noTable},
      // Nothing of the image went down, but the old layout had gone before the change was found.
      {"an image smaller than the first part", 600 * 1024, 512,
       "disk 3 holds no usable image (its old partitions were erased)"},
  };
  const std::string evil = "EVILIMAGE-SECTOR0";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string image = generatedImage(static_cast<std::size_t>(r.size));
    writeFile(dir.file("image"), image);
    // The disk full of 0xEE: an old layout at both ends.
    writeFile(diskPath(), std::string(static_cast<std::size_t>(kDiskSize), '\xEE'));
    // The volumes are locked after the check and before the first write: the change lands in between.
    disks.lockVolumes = [&](std::int64_t) {
      overwrite(dir.file("image"), r.offset, evil);
      return Result<volumeLocks>(volumeLocks{});
    };
    auto file = ioFile::openRead(dir.file("image"));
    ASSERT_TRUE(file) << file.error().text();
    auto status = writeImageToDisk(*file, chosen, nullptr, disks, {}, sha256Hex(image));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "the recovery image changed after it was downloaded; " + r.left);
    const std::string disk = readFile(diskPath());
    ASSERT_EQ(disk.size(), static_cast<std::size_t>(kDiskSize));
    EXPECT_EQ(disk.substr(kDiskSize - MiB), std::string(MiB, '\0')) << "the old backup partition table is gone";
    if (r.size > MiB) {
      EXPECT_EQ(disk.substr(0, MiB), std::string(MiB, '\0'));
    } else {
      // A file-backed disk has no partition table to delete: its first MiB is as it was.
      EXPECT_EQ(disk.substr(0, kDiskSize - MiB), std::string(kDiskSize - MiB, '\xEE'));
    }
    if (r.offset < MiB) {
      EXPECT_EQ(disk.find(evil), std::string::npos) << "the changed bytes reached the disk";
    }
  }
}

TEST(checkImage, onlyTheTraysOwnFileInTheCacheOrAPerUserFolderPasses) {
  const std::string cache = joinPath(joinPath(tempDirectory(), "KelvoBackup"), "recovery-cache");
  const std::string inCache = joinPath(cache, "kelvo.img");
  const std::string inUserFolder = joinPath(joinPath(cache, "1000"), "kelvo.img");
  const imageFacts good{inCache, true, 1, 1000, false};
  struct row {
    std::string name;
    imageFacts facts;
    std::optional<std::uint32_t> user;
    std::string why;  // empty: accepted
  };
  auto with = [&](auto change) {
    imageFacts f = good;
    change(f);
    return f;
  };
  const std::vector<row> rows = {
      {"the tray's file", good, 1000, ""},
      {"in the per-user folder", with([&](imageFacts& f) { f.finalPath = inUserFolder; }), 1000, ""},
      {"root's file", with([](imageFacts& f) { f.owner = 0; }), 1000, ""},
      {"no owner read (Windows)", with([](imageFacts& f) { f.owner.reset(); }), std::nullopt, ""},
      {"a link led out of the cache",
       with([&](imageFacts& f) { f.finalPath = joinPath(tempDirectory(), "secret.txt"); }), 1000,
       "it must be a file in the recovery cache folder " + cache},
      {"two folders down",
       with([&](imageFacts& f) { f.finalPath = joinPath(joinPath(joinPath(cache, "a"), "b"), "kelvo.img"); }), 1000,
       "it must be a file in the recovery cache folder " + cache},
      {"a folder", with([](imageFacts& f) { f.regular = false; }), 1000, "not a regular file"},
      {"a hard link", with([](imageFacts& f) { f.links = 2; }), 1000, "the file has more than one name"},
      {"another account's file", with([](imageFacts& f) { f.owner = 1001; }), 1000,
       "the file belongs to another account"},
      {"no user known", good, std::nullopt, "the file belongs to another account"},
      {"writable by others", with([](imageFacts& f) { f.othersMayWrite = true; }), 1000,
       "other accounts may change the file"},
  };
  for (const auto& r : rows) {
    auto verdict = checkImage(r.facts, imageRules{cache, r.user});
    if (r.why.empty()) {
      EXPECT_TRUE(verdict) << r.name << ": " << verdict.error().text();
    } else {
      ASSERT_FALSE(verdict) << r.name;
      EXPECT_EQ(verdict.error().text(), "the disk writer refuses the image " + r.facts.finalPath + ": " + r.why)
          << r.name;
    }
  }
}

// A whole file's digest, read in pieces while the last one is hashed: every size around a piece's end,
// the file left at its first byte, and a stop request heard.
TEST(fileDigest, coversEveryByteWhateverTheSizeAndHearsAStop) {
  testing::tempDir dir;
  const std::size_t piece = kTransferBufferSize;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, piece - 1, piece, piece + 1, 2 * piece + 3}) {
    SCOPED_TRACE(size);
    const std::string content = generatedImage(size);
    writeFile(dir.file("image"), content);
    auto file = ioFile::openRead(dir.file("image"));
    ASSERT_TRUE(file) << file.error().text();
    auto digest = fileDigest(*file);
    ASSERT_TRUE(digest) << digest.error().text();
    EXPECT_EQ(hexLower(*digest), sha256Hex(content));
    std::string first(std::min<std::size_t>(size, 16), '\0');
    auto n = file->readFull(first);
    ASSERT_TRUE(n);
    EXPECT_EQ(first.substr(0, *n), content.substr(0, first.size()));
  }
  std::stop_source stop;
  stop.request_stop();
  auto file = ioFile::openRead(dir.file("image"));
  ASSERT_TRUE(file);
  auto stopped = fileDigest(*file, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "cancelled");
}

}  // namespace
}  // namespace kelvo
