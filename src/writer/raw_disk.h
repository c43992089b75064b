// Raw disk devices the disk writer writes and reads back, and the device of a disk number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "foundation/error.h"
#include "foundation/native_file.h"

namespace kelvo {

// An open raw disk, written in whole logical sectors and read back from the device itself.
// Closing it (or destroying it) closes the device on every path.
class rawDisk {
 public:
  virtual ~rawDisk() = default;
  // Transfers are whole multiples of this (1 for a file-backed disk unless a test sets another).
  virtual std::uint32_t sectorSize() const = 0;
  // The disk's fixed length in bytes; nothing is written past it.
  virtual std::int64_t length() const = 0;
  // data at a sector-aligned offset; data.size() a whole number of sectors, data sector-aligned in memory.
  virtual Status writeAt(std::int64_t offset, std::span<const char> data) = 0;
  // Pushes every write down to the medium.
  virtual Status flush() = 0;
  // Whole sectors from a sector-aligned offset, from the medium rather than a cache.
  virtual Result<std::size_t> readAt(std::int64_t offset, std::span<char> buffer) = 0;
  // Removes the disk's partition table, so that nothing of the old layout can be mounted while the image
  // goes down (Windows: IOCTL_DISK_DELETE_DRIVE_LAYOUT, which wipes a GPT's backup header too). A disk
  // without one, a file-backed disk among them, has nothing to do.
  virtual Status clearLayout() { return {}; }
  // Makes the system read the partition table again, as it is on the medium now (Windows:
  // IOCTL_DISK_UPDATE_PROPERTIES): removable sticks cannot go offline, so nothing else tells it.
  virtual Status refreshLayout() { return {}; }
  virtual Status close() = 0;
};

// Opens the raw disk of a disk number, for writing and reading back.
using diskOpener = std::function<Result<std::unique_ptr<rawDisk>>(std::int64_t)>;

// A regular file standing in for a disk: fixed length (the file's size), never created, never grown.
// With a sector size above 1 it refuses partial sectors and unaligned offsets as a real disk does.
Result<std::unique_ptr<rawDisk>> openFileDisk(const std::string& path, std::uint32_t sectorSize = 1);

// The product's raw disk for a disk number. Windows: "\\.\PhysicalDrive<n>" unbuffered, with the
// sector size and length the disk driver reports. Linux: the file-backed disk at physicalDrivePath.
Result<std::unique_ptr<rawDisk>> openPhysicalDisk(std::int64_t disk);

// The device the product writes for a disk number. Windows: "\\.\PhysicalDrive<n>". Linux has no
// such devices for this program: a file-backed disk, <data directory>/disks/PhysicalDrive<n>,
// stands in; it must already exist and be a regular file.
std::string physicalDrivePath(std::int64_t disk);

}  // namespace kelvo
