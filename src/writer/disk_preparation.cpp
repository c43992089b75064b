// The checks before a disk is touched, Set-Disk around the write, the volume locks, and the write between them.
#include "writer/disk_preparation.h"

#include <algorithm>

#include "foundation/command_runner.h"
#include "foundation/crypto.h"
#include "foundation/format.h"
#include "foundation/text.h"
#include "writer/disk_copy.h"
#include "writer/image_decoder.h"

namespace kelvo {

namespace {

std::string powerShellOf(const diskAccess& access) {
  return access.powerShell.empty() ? std::string("powershell") : access.powerShell;
}

// One PowerShell run, two statements: read-only and offline belong to different parameter sets of
// Set-Disk, and the attributes can be changed only while the disk is still online.
void setDiskOffline(const std::string& powerShell, std::int64_t disk) {
  std::string command =
      formatText("Set-Disk -Number %d -IsReadOnly $false; Set-Disk -Number %d -IsOffline $true", disk, disk);
  // The outcome does not matter: many USB sticks cannot go offline at all; their volumes are locked instead.
  (void)runCommand(powerShell, {"-NoProfile", "-Command", command}, window::shown);
}

void setDiskOnline(const std::string& powerShell, std::int64_t disk) {
  (void)runCommand(powerShell, {"-NoProfile", "-Command", formatText("Set-Disk -Number %d -IsOffline $false", disk)},
                   window::shown);
}

// Brings the disk back online when it goes, whatever path the write took: an offline disk drops out of
// the listing, and the user could not try again.
class onlineAgain {
 public:
  onlineAgain(std::string powerShell, std::int64_t disk) : powerShell_(std::move(powerShell)), disk_(disk) {}
  ~onlineAgain() { setDiskOnline(powerShell_, disk_); }
  onlineAgain(const onlineAgain&) = delete;
  onlineAgain& operator=(const onlineAgain&) = delete;

 private:
  std::string powerShell_;
  std::int64_t disk_;
};

}  // namespace

Result<std::optional<recoveryDisk>> listedDisk(std::int64_t number, const diskAccess& access) {
  auto listed = access.listDisks ? access.listDisks() : listRemovableDisks();
  if (!listed)
    return fail(Error::wrap(formatText("disk %d cannot be checked before writing: ", number), listed.error()));
  auto same = std::ranges::find_if(*listed, [&](const recoveryDisk& d) { return d.Number == number; });
  if (same == listed->end()) return std::optional<recoveryDisk>();
  return std::optional<recoveryDisk>(*same);
}

bool sameDisk(const recoveryDisk& listed, const recoveryDisk& chosen) {
  return listed.Number == chosen.Number && listed.Name == chosen.Name && listed.SizeBytes == chosen.SizeBytes;
}

Result<std::unique_ptr<rawDisk>> openDisk(const diskAccess& access, std::int64_t disk) {
  return access.openDisk ? access.openDisk(disk) : openPhysicalDisk(disk);
}

Error unopenedDisk(const Error& cause) { return Error::wrap("open target disk: ", cause); }

Status writeImageToDisk(const std::string& filePath, const recoveryDisk& disk, const diskProgressFunc& progress,
                        const diskAccess& access, std::string_view expectedHex,
                        std::optional<std::int64_t> claimedSize) {
  auto image = ioFile::openRead(filePath);
  if (!image) return std::unexpected(image.error());
  return writeImageToDisk(*image, disk, progress, access, {}, expectedHex, claimedSize);
}

Status writeImageToDisk(ioFile& image, const recoveryDisk& disk, const diskProgressFunc& progress,
                        const diskAccess& access, const std::stop_token& stop, std::string_view expectedHex,
                        std::optional<std::int64_t> claimedSize) {
  const std::int64_t number = disk.Number;
  const std::optional<std::int64_t> size = image.size();
  if (!size)
    return fail(formatText("the size of the recovery image %s cannot be read; nothing was written", image.path()));
  if (*size == 0) return fail("the recovery image is empty; nothing was written");

  auto listed = listedDisk(number, access);
  if (!listed) return std::unexpected(listed.error());
  if (!*listed || !sameDisk(**listed, disk))
    return fail(formatText("disk %d changed since the job started; nothing was written", number));

  // A packed image fits by what it unpacks to: the job's claim now, the format's own field once the file
  // is known to be the one downloaded.
  auto format = readImageFormat(image);
  if (!format) return std::unexpected(format.error());
  std::int64_t length = 0;
  std::int64_t sector = 1;
  auto fits = [&](std::optional<std::int64_t> unpacked) -> Status {
    if (unpacked && roundUpTo(*unpacked, sector) > length)
      return fail(
          formatText("the recovery image (%d bytes) does not fit on disk %d (%d bytes)", *unpacked, number, length));
    return {};
  };
  {
    auto probe = openDisk(access, number);
    if (!probe) return fail(unopenedDisk(probe.error()));
    length = (*probe)->length();
    sector = std::max<std::int64_t>((*probe)->sectorSize(), 1);
    if (auto ok = (*probe)->close(); !ok) return ok;
    if (auto ok = fits(*format == imageFormat::raw ? size : claimedSize); !ok) return ok;
  }

  // A file other than the one downloaded is refused while the disk is still as it was. The write checks
  // the bytes again as it goes: on POSIX the file's owner can still change it.
  auto before = fileDigest(image);
  if (!before) return std::unexpected(before.error());
  if (!equalsIgnoringAsciiCase(hexLower(*before), expectedHex)) return fail(changedImageText(number, false));
  if (*format != imageFormat::raw && !claimedSize)
    if (auto ok = fits(unpackedSizeAtLeast(image, *format)); !ok) return ok;

  if (stop.stop_requested()) return fail("cancelled");
  // Declared in this order so that they go in the reverse one: the device is closed first, then the
  // volume locks are let go, then the disk comes back online.
  const std::string powerShell = powerShellOf(access);
  setDiskOffline(powerShell, number);
  onlineAgain online(powerShell, number);
  auto locks = access.lockVolumes ? access.lockVolumes(number) : lockDiskVolumes(number, systemVolumes());
  if (!locks) return std::unexpected(locks.error());
  auto device = openDisk(access, number);
  if (!device) return fail(unopenedDisk(device.error()));
  if (auto ok = writeImageToDevice(**device, image, number, expectedHex, progress, stop, claimedSize); !ok) return ok;
  return (*device)->close();
}

}  // namespace kelvo
