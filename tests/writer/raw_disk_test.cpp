// Opening files and disk devices: never created, never truncated; the device each platform names.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <utility>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/host.h"
#include "generated_image.h"
#include "test_support.h"
#include "writer/raw_disk.h"
#include "writer/volume_lock.h"

namespace kelvo {
namespace {

using testing::generatedImage;
using testing::readFile;
using testing::tempDir;
using testing::writeFile;

Status writeText(ioFile& f, std::string_view text) {
  return f.writeAll(std::span<const char>(text.data(), text.size()));
}

TEST(ioFile, deviceIsNeitherCreatedNorTruncated) {
  tempDir dir;
  auto missing = ioFile::openDevice(dir.file("PhysicalDrive7"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("open " + dir.file("PhysicalDrive7") + ": "))
      << missing.error().text();
  EXPECT_FALSE(std::filesystem::exists(fsPath(dir.file("PhysicalDrive7"))));

  writeFile(dir.file("disk"), "123456");
  {
    auto dev = ioFile::openDevice(dir.file("disk"));
    ASSERT_TRUE(dev) << dev.error().text();
    ASSERT_TRUE(writeText(*dev, "AB"));
    ASSERT_TRUE(dev->sync());
    ASSERT_TRUE(dev->close());
  }
  EXPECT_EQ(readFile(dir.file("disk")), "AB3456");
}

TEST(ioFile, createTruncateEmptiesAndReadFullFills) {
  tempDir dir;
  writeFile(dir.file("f"), "old content that is long");
  {
    auto f = ioFile::createTruncate(dir.file("f"));
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_TRUE(writeText(*f, "new"));
  }  // closed by the destructor
  EXPECT_EQ(readFile(dir.file("f")), "new");

  auto r = ioFile::openRead(dir.file("f"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 3);
  char buf[8];
  auto n = r->readFull(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "new");
  auto end = r->readFull(buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);

  ioFile moved = std::move(*r);
  EXPECT_FALSE(r->isOpen());
  EXPECT_TRUE(moved.isOpen());
}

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

// Past the cache where the system allows it (whole 4096-byte blocks), as readAt otherwise: the same bytes
// either way, the last ones of the file included, and what was just written and pushed down.
TEST(ioFile, anUncachedReadReturnsWhatAPlainReadWouldForEveryAlignment) {
  tempDir dir;
  const std::string content = generatedImage(3 * 4096 + 100);
  writeFile(dir.file("disk"), content);
  auto file = ioFile::openDevice(dir.file("disk"));
  ASSERT_TRUE(file) << file.error().text();
  const std::string written(4096, 'B');
  ASSERT_TRUE(file->writeAllAt(4096, std::span<const char>(written.data(), written.size())));
  ASSERT_TRUE(file->sync());
  const std::string now = content.substr(0, 4096) + written + content.substr(2 * 4096);
  struct row {
    std::string name;
    std::int64_t offset;
    std::size_t size;
    std::size_t bufferOffset;  // from the buffer's aligned start
  };
  const std::vector<row> rows = {
      {"whole blocks", 0, 2 * 4096, 0},
      {"whole blocks across the file's end", 2 * 4096, 2 * 4096, 0},
      {"whole blocks past the file's end", 4 * 4096, 4096, 0},
      {"an offset within a block", 100, 4096, 0},
      {"a length of part of a block", 4096, 1000, 0},
      {"a buffer off its alignment", 0, 4096, 1},
  };
  for (const auto& r : rows) {
    alignedBuffer buffer(r.size + 4096);
    const std::span<char> into = buffer.span().subspan(r.bufferOffset, r.size);
    auto n = file->readAtUncached(r.offset, into);
    ASSERT_TRUE(n) << r.name << ": " << n.error().text();
    const auto from = static_cast<std::size_t>(std::min<std::int64_t>(r.offset, static_cast<std::int64_t>(now.size())));
    const std::string want = now.substr(from, r.size);
    EXPECT_EQ(*n, want.size()) << r.name;
    EXPECT_TRUE(std::string(into.data(), *n) == want) << r.name;
  }
}

TEST(alignedBuffer, isAlignedForUnbufferedTransfers) {
  for (std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{4 * 1024 * 1024}}) {
    alignedBuffer buffer(size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % alignedBuffer::kAlignment, 0u) << size;
    EXPECT_EQ(buffer.span().size(), size);
  }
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

TEST(ioFile, linuxWritesOnlyRegularFiles) {
  tempDir dir;
  // A character device, a link and a folder are refused, so no real device is ever written.
  auto dev = ioFile::openDevice("/dev/null");
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().text(), "open /dev/null: not a file-backed disk");

  writeFile(dir.file("disk"), "data");
  std::filesystem::create_symlink(dir.file("disk"), dir.file("link"));
  EXPECT_FALSE(ioFile::openDevice(dir.file("link")));

  std::filesystem::create_directory(dir.file("folder"));
  EXPECT_FALSE(ioFile::openDevice(dir.file("folder")));
  EXPECT_EQ(readFile(dir.file("disk")), "data");
}

// The facts the writer judges an image by come from the open descriptor, not from the name: a link in
// the folders above leads the name elsewhere, and the kernel says where.
TEST(ioFile, anImagesFactsAndItsFoldersOwnPathComeFromTheSystem) {
  tempDir dir;
  std::filesystem::create_directory(fsPath(dir.file("cache")));
  writeFile(dir.file("cache/kelvo.img"), "image");
  std::filesystem::create_directory_symlink(fsPath(dir.file("cache")), fsPath(dir.file("via")));

  auto folder = finalFolderPath(dir.file("cache"));
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_EQ(*folder, dir.file("cache"));
  auto linked = finalFolderPath(dir.file("via"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(),
            "the folder " + dir.file("via") + " is reached through a link (it leads to " + dir.file("cache") + ")");

  auto image = ioFile::openImage(dir.file("via/kelvo.img"));
  ASSERT_TRUE(image) << image.error().text();
  auto facts = image->readImageFacts();
  ASSERT_TRUE(facts) << facts.error().text();
  EXPECT_EQ(facts->finalPath, dir.file("cache/kelvo.img"));
  EXPECT_TRUE(facts->regular);
  EXPECT_EQ(facts->links, 1u);
  EXPECT_EQ(facts->owner, std::optional<std::uint32_t>(::geteuid()));
  EXPECT_FALSE(facts->othersMayWrite);

  std::filesystem::permissions(fsPath(dir.file("cache/kelvo.img")), std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  std::filesystem::create_hard_link(fsPath(dir.file("cache/kelvo.img")), fsPath(dir.file("second.img")));
  facts = image->readImageFacts();
  ASSERT_TRUE(facts) << facts.error().text();
  EXPECT_EQ(facts->links, 2u);
  EXPECT_TRUE(facts->othersMayWrite);
  // A link as the last element is not followed at all.
  std::filesystem::create_symlink(fsPath(dir.file("cache/kelvo.img")), fsPath(dir.file("cache/link.img")));
  EXPECT_FALSE(ioFile::openImage(dir.file("cache/link.img")));
}
#endif

}  // namespace
}  // namespace kelvo
