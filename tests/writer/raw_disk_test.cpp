// The raw disks: the file-backed stand-in held to whole sectors, and the device each platform names.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "foundation/host.h"
#include "generated_image.h"
#include "test_support.h"
#include "writer/raw_disk.h"
#include "writer/volume_lock.h"

namespace kelvo {
namespace {

using testing::readFile;
using testing::tempDir;
using testing::writeFile;

TEST(fileDisk, aStrictDiskTakesWholeSectorsOnlyAndNeverGrows) {
  tempDir dir;
  writeFile(dir.file("disk"), std::string(2048, 'x'));
  auto disk = openFileDisk(dir.file("disk"), 512);
  ASSERT_TRUE(disk) << disk.error().text();
  EXPECT_EQ((*disk)->sectorSize(), 512u);
  EXPECT_EQ((*disk)->length(), 2048);

  alignedBuffer buffer(1024);
  std::fill_n(buffer.data(), buffer.size(), 'A');
  // A partial sector, or one from an offset within a sector, is refused as Windows refuses it on a raw
  // disk, and nothing is written.
  for (auto [offset, size] : {std::pair<std::int64_t, std::size_t>{0, 700}, {100, 512}}) {
    auto partial = (*disk)->writeAt(offset, buffer.span().first(size));
    ASSERT_FALSE(partial) << offset << "+" << size;
    EXPECT_EQ(partial.error().text(), "write " + dir.file("disk") + ": The parameter is incorrect.");
  }
  ASSERT_TRUE((*disk)->writeAt(512, buffer.span()));
  ASSERT_TRUE((*disk)->writeAt(0, buffer.span().first(512)));
  // 1536 written: one more sector fits, two do not.
  auto past = (*disk)->writeAt(1536, buffer.span());
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().text(), "write " + dir.file("disk") + ": past the end of the disk (2048 bytes)");
  ASSERT_TRUE((*disk)->flush());

  // Reads too: whole sectors from a sector boundary, and nothing past the end.
  EXPECT_FALSE((*disk)->readAt(100, buffer.span().first(512)));
  EXPECT_FALSE((*disk)->readAt(0, buffer.span().first(100)));
  auto back = (*disk)->readAt(1024, buffer.span());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, 1024u);
  EXPECT_EQ(std::string(buffer.data(), 1024), std::string(512, 'A') + std::string(512, 'x'));
  auto end = (*disk)->readAt(2048, buffer.span().first(512));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  ASSERT_TRUE((*disk)->close());
  EXPECT_EQ(readFile(dir.file("disk")), std::string(1536, 'A') + std::string(512, 'x'));
}

TEST(productDisk, aDiskThatIsNotThereFailsToOpenWithItsDeviceName) {
  tempDir dir;
  testing::scopedEnv pd("ProgramData", dir.path());
  auto disk = openPhysicalDisk(97);
  ASSERT_FALSE(disk);
  EXPECT_TRUE(disk.error().text().starts_with("open " + physicalDrivePath(97) + ": ")) << disk.error().text();
}

TEST(productVolumes, aDiskWithoutVolumesNeedsNoLock) {
  // The running system's own volumes are listed and their extents read; none lies on disk 97.
  auto locks = lockDiskVolumes(97, systemVolumes());
  ASSERT_TRUE(locks) << locks.error().text();
  EXPECT_EQ(locks->count(), 0u);
}

#ifdef _WIN32
TEST(physicalDrivePath, namesTheWindowsDevice) {
  EXPECT_EQ(physicalDrivePath(2), "\\\\.\\PhysicalDrive2");
  EXPECT_EQ(physicalDrivePath(13), "\\\\.\\PhysicalDrive13");
}
#else
TEST(physicalDrivePath, namesAFileBackedDiskUnderTheDataDirectory) {
  tempDir dir;
  testing::scopedEnv pd("ProgramData", dir.path());
  EXPECT_EQ(physicalDrivePath(2), dir.path() + "/KelvoBackup/disks/PhysicalDrive2");
}
#endif

}  // namespace
}  // namespace kelvo
