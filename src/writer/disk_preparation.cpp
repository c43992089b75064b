// The checks before a disk is touched, Set-Disk around the write, the volume locks, and the write between them.
#include "writer/disk_preparation.h"

#include <algorithm>

#include "foundation/command_runner.h"
#include "foundation/crypto.h"
#include "foundation/format.h"
#include "foundation/text.h"
#include "writer/disk_copy.h"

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
  auto listed = access.listDisks ? access.listDisks() : listUsbDisks("powershell");
  if (!listed)
    return fail(Error::wrap(formatText("disk %d cannot be checked before writing: ", number), listed.error()));
  auto same = std::ranges::find_if(*listed, [&](const recoveryDisk& d) { return d.Number == number; });
  if (same == listed->end()) return std::optional<recoveryDisk>();
  // Whatever the tray asked for: the disk Windows runs from is never written.
  if (!diskOffered(*same))
    return fail(
        formatText("disk %d is a disk Windows starts from or keeps its system on; nothing was written", number));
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
                        const diskAccess& access, std::string_view expectedHex) {
  auto image = ioFile::openRead(filePath);
  if (!image) return std::unexpected(image.error());
  return writeImageToDisk(*image, disk, progress, access, {}, expectedHex);
}

Status writeImageToDisk(ioFile& image, const recoveryDisk& disk, const diskProgressFunc& progress,
                        const diskAccess& access, const std::stop_token& stop, std::string_view expectedHex) {
  const std::int64_t number = disk.Number;
  const std::optional<std::int64_t> size = image.size();
  if (!size)
    return fail(formatText("the size of the recovery image %s cannot be read; nothing was written", image.path()));
  if (*size == 0) return fail("the recovery image is empty; nothing was written");

  auto listed = listedDisk(number, access);
  if (!listed) return std::unexpected(listed.error());
  if (!*listed || !sameDisk(**listed, disk))
    return fail(formatText("disk %d changed since the job started; nothing was written", number));

  {
    auto probe = openDisk(access, number);
    if (!probe) return fail(unopenedDisk(probe.error()));
    const std::int64_t length = (*probe)->length();
    const std::int64_t needed = roundUpTo(*size, std::max<std::int64_t>((*probe)->sectorSize(), 1));
    if (auto ok = (*probe)->close(); !ok) return ok;
    if (needed > length)
      return fail(
          formatText("the recovery image (%d bytes) does not fit on disk %d (%d bytes)", *size, number, length));
  }

  // A file other than the one downloaded is refused while the disk is still as it was. The write checks
  // the bytes again as it goes: on POSIX the file's owner can still change it.
  auto before = fileDigest(image);
  if (!before) return std::unexpected(before.error());
  if (!equalsIgnoringAsciiCase(hexLower(*before), expectedHex)) return fail(changedImageText(number, false));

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
  if (auto ok = writeImageToDevice(**device, image, number, expectedHex, progress, stop); !ok) return ok;
  return (*device)->close();
}

}  // namespace kelvo
