// A file standing in for disk 3, listed as it is, with no real volume ever looked at, and the
// Set-Disk calls the write makes around it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "disk_doubles.h"
#include "foundation/host.h"
#include "generated_image.h"
#include "test_support.h"
#include "writer/disk_preparation.h"
#include "writer/raw_disk.h"

namespace kelvo::testing {

const std::vector<std::string> kOffline = {
    "-NoProfile", "-Command", "Set-Disk -Number 3 -IsReadOnly $false; Set-Disk -Number 3 -IsOffline $true"};
const std::vector<std::string> kOnline = {"-NoProfile", "-Command", "Set-Disk -Number 3 -IsOffline $false"};
constexpr std::int64_t kDiskSize = 16 * 1024 * 1024;
using callList = std::vector<std::vector<std::string>>;

class diskTest : public ::testing::Test {
 protected:
  diskTest() {
    tools.install("powershell");
    disks.openDisk = [this](std::int64_t) { return openFileDisk(diskPath(), sectorSize); };
    disks.listDisks = [this]() -> Result<std::vector<recoveryDisk>> { return listed; };
    // No real volume is ever looked at: the table is empty unless a test fills it.
    disks.lockVolumes = [this](std::int64_t disk) {
      return lockDiskVolumes(disk, std::make_shared<tableVolumes>(volumes, events));
    };
    markDisk(kDiskSize);  // the disk exists; the write never creates it
  }
  std::string diskPath() const { return dir.file("disk"); }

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

  tempDir dir;
  fakeTools tools;
  diskAccess disks;
  std::uint32_t sectorSize = 1;
  recoveryDisk chosen{3, "SanDisk Cruzer Blade", kDiskSize, "RAW"};
  std::vector<recoveryDisk> listed;
  eventLog events;
  std::vector<tableVolumes::volume> volumes;
};

}  // namespace kelvo::testing
