// Files and raw disk devices the recovery runner reads and writes, and the device of a disk number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "foundation/error.h"

namespace kelvo {

// One open file or device, closed when the object goes. Error texts read "open PATH: reason".
class ioFile {
 public:
  ioFile() = default;
  ~ioFile();
  ioFile(ioFile&& other) noexcept;
  ioFile& operator=(ioFile&& other) noexcept;
  ioFile(const ioFile&) = delete;
  ioFile& operator=(const ioFile&) = delete;

  // An existing file, for reading.
  static Result<ioFile> openRead(const std::string& path);
  // An ordinary file for reading and writing, created when missing and emptied when present.
  static Result<ioFile> createTruncate(const std::string& path);
  // The raw device of a disk, for writing only: never created, never truncated.
  static Result<ioFile> openDevice(const std::string& path);

  // Up to buffer.size() bytes; 0 at the end of the file.
  Result<std::size_t> read(std::span<char> buffer);
  // Reads until the buffer is full or the file ends; the count read.
  Result<std::size_t> readFull(std::span<char> buffer);
  // All of data at the current position.
  Status writeAll(std::span<const char> data);
  // The file's size; nullopt when it cannot be had.
  std::optional<std::int64_t> size() const;
  // Pushes written data down to the disk.
  Status sync();
  // Closes now (the destructor closes too, ignoring errors); the error of the close, if any.
  Status close();

  bool isOpen() const { return handle_ != -1; }
  const std::string& path() const { return path_; }

 private:
  ioFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = -1;  // a file descriptor, or a Windows HANDLE
  std::string path_;
};

// The device the product writes for a disk number. Windows: "\\.\PhysicalDrive<n>". Linux has no
// such devices for this program: a file-backed disk, <data directory>/disks/PhysicalDrive<n>,
// stands in; it must already exist and be a regular file.
std::string physicalDrivePath(std::int64_t disk);

}  // namespace kelvo
