// The file-backed disks' failures carry the Windows code of the same fault, so both builds give the same advice.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/system_codes_posix.h"
#include "test_support.h"
#include "writer/disk_errors.h"
#include "writer/raw_disk.h"

namespace kelvo {
namespace {

TEST(windowsCodeOfErrno, eachDiskFaultTakesTheCodeWindowsGivesForIt) {
  struct row {
    int err;
    std::uint32_t code;
  };
  const std::vector<row> rows = {
      {EACCES, 5},
      {EPERM, 5},
      {EROFS, 19},
      {EIO, 1117},
      {ENXIO, 1167},
      {ENODEV, 1167},
      {EBUSY, 32},
      {ETXTBSY, 32},
      {ENOSPC, 112},
      {EFBIG, 112},
      {EDQUOT, 112},
      // No advice: the system's text alone says it.
      {ENOENT, 0},
      {EINVAL, 0},
      {EISDIR, 0},
      {ELOOP, 0},
      {EINTR, 0},
      {0, 0},
  };
  for (const auto& r : rows) EXPECT_EQ(windowsCodeOfErrno(r.err), r.code) << std::strerror(r.err);
}

// Real failures of the file-backed disk, which the system reports even to root.
TEST(fileDisk, aFailureOfTheSystemKeepsTheCodeOfItsFault) {
  testing::tempDir dir;
  // A running program cannot be opened for writing.
  const std::string running = std::filesystem::read_symlink("/proc/self/exe").string();
  struct row {
    std::string name;
    std::string path;
    std::uint32_t code;
    std::string systemText;
  };
  const std::vector<row> rows = {
      {"in use", running, 32, std::strerror(ETXTBSY)},
      {"missing", dir.file("PhysicalDrive7"), 0, std::strerror(ENOENT)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto disk = openFileDisk(r.path);
    ASSERT_FALSE(disk);
    EXPECT_EQ(disk.error().code(), r.code);
    EXPECT_EQ(disk.error().text(), "open " + r.path + ": " + r.systemText);
    // What the user then reads: the advice first when the code has one, the system's text kept.
    const std::string told = explainDiskError(diskPhase::open, 3, disk.error()).text();
    EXPECT_EQ(told.starts_with("disk 3 is in use by another program"), r.code == 32) << told;
    EXPECT_TRUE(told.ends_with(r.systemText + (r.code == 0 ? "" : ")"))) << told;
  }
}

}  // namespace
}  // namespace kelvo
