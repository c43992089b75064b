// Packed images onto the file-backed disk: what the disk holds, or why the write stopped, with the fit
// judged by the unpacked size.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "disk_fixture.h"
#include "generated_image.h"
#include "packed_images.h"
#include "test_support.h"
#include "writer/disk_preparation.h"

namespace kelvo {
namespace {

using testing::flipped;
using testing::generatedImage;
using testing::gzipped;
using testing::halfZeros;
using testing::kDiskSize;
using testing::readFile;
using testing::sha256Hex;
using testing::writeFile;
using testing::xzed;
using testing::zstded;

constexpr std::int64_t MiB = 1024 * 1024;

enum class diskAfter {
  image,            // the unpacked image, the rest of its first MiB blank
  untouched,        // as it was: the write stopped before the disk was opened
  oldLayoutErased,  // as it was but its last MiB: the write stopped before the first byte of the image
  noTable,          // the first MiB blank: the disk does not look whole
};

struct packedRow {
  std::string name;
  std::string file;                   // as downloaded
  std::string unpacked;               // what a good write leaves on the disk
  std::optional<std::int64_t> claim;  // the job's unpacked size
  diskAfter after;
  std::string error;           // part of the error's text; empty: the write succeeds
  std::int64_t progressTotal;  // the last writing report's total; 0: none was made
};

class packedCopyTest : public testing::diskTest {};

TEST_F(packedCopyTest, eachImageLeavesTheDiskWholeOrVisiblyBlank) {
  sectorSize = 512;
  const std::string image = halfZeros(generatedImage(static_cast<std::size_t>(3 * MiB + 7)));
  const auto size = static_cast<std::int64_t>(image.size());
  const std::string second = generatedImage(static_cast<std::size_t>(MiB + 100), 99);
  const std::string small = generatedImage(700, 5);
  const std::string oneMiB = generatedImage(static_cast<std::size_t>(MiB), 6);
  // 20 MiB of zeros: packs small, unpacks past the 16 MiB disk.
  const std::string huge(static_cast<std::size_t>(20 * MiB), '\0');
  const std::string zst = zstded(image);
  const std::string gz = gzipped(image);
  const std::string damaged = "the recovery image is damaged: ";
  // Too large, in the words the download and a local file use too: by a size known before the write, or
  // found at the disk's end.
  const std::string tooBigUnpacked = "the recovery image (20971520 bytes) does not fit on disk 3 (16777216 bytes)";
  const std::string tooBigAtTheEnd =
      "the recovery image (more than 16777216 bytes) does not fit on disk 3 (16777216 bytes); disk 3 holds no usable "
      "image (its first MiB is blank)";
  const std::vector<packedRow> rows = {
      {"raw", image, image, std::nullopt, diskAfter::image, "", size},
      {"gzip", gz, image, std::nullopt, diskAfter::image, "", size},
      {"xz", xzed(image), image, std::nullopt, diskAfter::image, "", size},
      {"zstd", zst, image, std::nullopt, diskAfter::image, "", size},
      {"zstd without a size: no progress to report", zstded(image, false), image, std::nullopt, diskAfter::image, "",
       0},
      {"zstd without a size, the job's size", zstded(image, false), image, size, diskAfter::image, "", size},
      {"two gzip members", gz + gzipped(second), image + second, std::nullopt, diskAfter::image, "",
       static_cast<std::int64_t>(image.size() + second.size())},
      {"two zstd frames", zst + zstded(second), image + second, std::nullopt, diskAfter::image, "",
       static_cast<std::int64_t>(image.size() + second.size())},
      {"two xz streams", xzed(image) + xzed(second), image + second, std::nullopt, diskAfter::image, "",
       static_cast<std::int64_t>(image.size() + second.size())},
      {"smaller than a MiB", gzipped(small), small, std::nullopt, diskAfter::image, "", 700},
      {"exactly a MiB", zstded(oneMiB), oneMiB, std::nullopt, diskAfter::image, "", MiB},
      // Damage found while writing: the first MiB was never written.
      {"corrupt gzip", flipped(gz, static_cast<std::int64_t>(gz.size()) * 3 / 4), "", std::nullopt, diskAfter::noTable,
       damaged, 0},
      {"corrupt zstd", flipped(zst, -2), "", std::nullopt, diskAfter::noTable, damaged, 0},
      {"truncated xz", xzed(image).substr(0, xzed(image).size() - 9), "", std::nullopt, diskAfter::noTable, damaged, 0},
      {"truncated small zstd", zstded(small).substr(0, 100), "", std::nullopt, diskAfter::oldLayoutErased, damaged, 0},
      {"gzip of nothing", gzipped(""), "", std::nullopt, diskAfter::oldLayoutErased, "the recovery image is empty", 0},
      // Too large unpacked: told by the size field before anything, else found at the disk's end.
      {"gzip whose size field says too large", gzipped(huge), "", std::nullopt, diskAfter::untouched, tooBigUnpacked,
       0},
      {"zstd whose size field says too large", zstded(huge), "", std::nullopt, diskAfter::untouched, tooBigUnpacked, 0},
      {"zstd without a size, too large", zstded(huge, false), "", std::nullopt, diskAfter::noTable, tooBigAtTheEnd, 0},
      {"a claim too large for the disk", zst, "", kDiskSize + 1, diskAfter::untouched,
       "the recovery image (16777217 bytes) does not fit on disk 3 (16777216 bytes)", 0},
      // The job's size is a claim: an image that unpacks to another is not the one described.
      {"a claim too small", zst, "", size - 1, diskAfter::noTable, "unpacks to 6291470 bytes, not the 6291469", 0},
      {"a claim too large", zstded(image, false), "", size + 512, diskAfter::noTable, "not the 6291982 bytes", 0},
      {"a claim too small for a disk too small", zstded(huge, false), "", MiB, diskAfter::noTable, tooBigAtTheEnd, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    markDisk(kDiskSize);
    writeFile(diskPath(), std::string(static_cast<std::size_t>(kDiskSize), '\xEE'));
    writeFile(dir.file("image.img"), r.file);
    std::int64_t lastTotal = 0;
    auto progress = [&](diskStep step, int percent, std::int64_t done, std::int64_t total) {
      EXPECT_GE(percent, 0);
      EXPECT_LE(percent, 100);
      EXPECT_LE(done, total);
      if (step == diskStep::writing) lastTotal = total;
    };
    auto status = writeImageToDisk(dir.file("image.img"), chosen, progress, disks, sha256Hex(r.file), r.claim);
    if (r.error.empty()) {
      ASSERT_TRUE(status) << status.error().text();
    } else {
      ASSERT_FALSE(status);
      EXPECT_NE(status.error().text().find(r.error), std::string::npos) << status.error().text();
    }
    if (r.error == damaged) {
      EXPECT_NE(status.error().text().find("download it again"), std::string::npos) << status.error().text();
    }
    const std::string disk = readFile(diskPath());
    ASSERT_EQ(disk.size(), static_cast<std::size_t>(kDiskSize)) << "never grown, never cut";
    switch (r.after) {
      case diskAfter::image: {
        EXPECT_TRUE(disk.substr(0, r.unpacked.size()) == r.unpacked) << "the unpacked image";
        if (r.unpacked.size() < MiB) {
          const std::size_t rest = MiB - r.unpacked.size();
          EXPECT_EQ(disk.substr(r.unpacked.size(), rest), std::string(rest, '\0'));
        }
        EXPECT_EQ(lastTotal, r.progressTotal);
        break;
      }
      case diskAfter::untouched: EXPECT_TRUE(disk == std::string(disk.size(), '\xEE')) << "the disk as it was"; break;
      case diskAfter::oldLayoutErased: {
        // Clearing the old layout zeroes the disk's last MiB once the device is open; nothing else moved.
        const std::size_t before = disk.size() - static_cast<std::size_t>(MiB);
        EXPECT_TRUE(disk.substr(0, before) == std::string(before, '\xEE')) << "the disk as it was";
        EXPECT_EQ(disk.substr(before), std::string(MiB, '\0'));
        EXPECT_NE(status.error().text().find("disk 3 holds no usable image (its old partitions were erased)"),
                  std::string::npos);
        break;
      }
      case diskAfter::noTable:
        EXPECT_EQ(disk.substr(0, MiB), std::string(MiB, '\0'));
        EXPECT_NE(status.error().text().find("disk 3 holds no usable image (its first MiB is blank)"),
                  std::string::npos);
        break;
    }
  }
}

}  // namespace
}  // namespace kelvo
