// The product's raw disks on Windows: \\.\PhysicalDriveN, unbuffered and write-through.
#include "writer/raw_disk.h"
#include "foundation/format.h"
#include "foundation/host.h"
#include "foundation/unique_handle_win.h"
#include "foundation/wide_text.h"

#include <winioctl.h>

#include <array>

namespace kelvo {

namespace {

// The code is kept: what the user is told to do next is chosen by it (disk_errors.h).
Error sysError(const char* op, const std::string& path, DWORD code) {
  return Error(formatText("%s %s: %s", op, path, systemErrorText(code)), code);
}

// \\.\PhysicalDriveN opened unbuffered: every transfer goes to the device in whole logical sectors
// from sector-aligned memory, and reads come from the medium, not the system's cache.
class physicalDisk final : public rawDisk {
 public:
  physicalDisk(ioFile file, std::uint32_t sector, std::int64_t length)
      : file_(std::move(file)), sector_(sector), length_(length) {}
  ~physicalDisk() override { (void)close(); }
  physicalDisk(const physicalDisk&) = delete;
  physicalDisk& operator=(const physicalDisk&) = delete;

  std::uint32_t sectorSize() const override { return sector_; }
  std::int64_t length() const override { return length_; }

  // Pieces stay whole sectors: ioFile's pieces of 1 GiB are a multiple of every sector size.
  Status writeAt(std::int64_t offset, std::span<const char> data) override { return file_.writeAllAt(offset, data); }

  Status flush() override { return file_.sync(); }

  Result<std::size_t> readAt(std::int64_t offset, std::span<char> buffer) override {
    if (offset >= length_) return std::size_t{0};
    std::int64_t left = length_ - offset;
    std::size_t size = buffer.size();
    if (static_cast<std::int64_t>(size) > left) size = static_cast<std::size_t>(left);
    return file_.readAt(offset, buffer.first(size));
  }

  Status clearLayout() override {
    // Needs read and write access to the disk (the code's FILE_READ_ACCESS | FILE_WRITE_ACCESS), which
    // the handle has. A device without a partition table to delete answers that it cannot: the first and
    // last MiB are zeroed all the same.
    return control(IOCTL_DISK_DELETE_DRIVE_LAYOUT, "clear the partition table of");
  }

  Status refreshLayout() override { return control(IOCTL_DISK_UPDATE_PROPERTIES, "re-read the partition table of"); }

  Status close() override { return file_.close(); }

 private:
  Status control(DWORD code, const char* what) {
    DWORD got = 0;
    if (DeviceIoControl(file_.native(), code, nullptr, 0, nullptr, 0, &got, nullptr)) return {};
    const DWORD error = GetLastError();
    if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED) return {};
    return std::unexpected(sysError(what, file_.path(), error));
  }

  ioFile file_;
  std::uint32_t sector_;
  std::int64_t length_;
};

}  // namespace

Result<std::unique_ptr<rawDisk>> openPhysicalDisk(std::int64_t disk) {
  const std::string path = physicalDrivePath(disk);
  // Both sharing flags: the system and the volume handles that lock the disk's volumes keep it open too.
  fileHandle h(CreateFileW(toWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH, nullptr));
  if (!h) return std::unexpected(sysError("open", path, GetLastError()));

  // DISK_GEOMETRY_EX is followed by variable partition and detection data; room for all of it.
  alignas(8) std::array<unsigned char, 256> geometry{};
  DWORD got = 0;
  if (!DeviceIoControl(h.get(), IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, geometry.data(),
                       static_cast<DWORD>(geometry.size()), &got, nullptr))
    return std::unexpected(sysError("read the geometry of", path, GetLastError()));
  const DWORD sector = reinterpret_cast<const DISK_GEOMETRY_EX*>(geometry.data())->Geometry.BytesPerSector;

  GET_LENGTH_INFORMATION length{};
  if (!DeviceIoControl(h.get(), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &got, nullptr))
    return std::unexpected(sysError("read the length of", path, GetLastError()));
  if (sector == 0 || alignedBuffer::kAlignment % sector != 0)
    return std::unexpected(errorf("open %s: unsupported sector size %d", path, static_cast<std::int64_t>(sector)));

  return std::make_unique<physicalDisk>(ioFile::adopt(nativeFileOwner(h.release()), path), sector,
                                        static_cast<std::int64_t>(length.Length.QuadPart));
}

std::string physicalDrivePath(std::int64_t disk) { return formatText("\\\\.\\PhysicalDrive%d", disk); }

}  // namespace kelvo
