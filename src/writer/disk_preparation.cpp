// The checks before a disk is touched, Set-Disk around the write, the volume locks, and the write between them.
#include "writer/disk_preparation.h"

#include <algorithm>

#include "foundation/command_runner.h"
#include "foundation/crypto.h"
#include "foundation/format.h"
#include "foundation/text.h"
#include "writer/disk_copy.h"
#include "writer/disk_errors.h"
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

Error unopenedDisk(std::int64_t disk, const Error& cause) {
  return explainDiskError(diskPhase::open, disk, Error::wrap("open target disk: ", cause));
}

namespace {

// The device as the copy sees it: a failure carries the advice its code calls for in its step (writes,
// flushes and the layout calls in the write, reads in the read-back).
class explainedDisk final : public rawDisk {
 public:
  explainedDisk(rawDisk& inner, std::int64_t disk) : inner_(inner), disk_(disk) {}
  std::uint32_t sectorSize() const override { return inner_.sectorSize(); }
  std::int64_t length() const override { return inner_.length(); }
  Status writeAt(std::int64_t offset, std::span<const char> data) override {
    return explained(diskPhase::write, inner_.writeAt(offset, data));
  }
  Status flush() override { return explained(diskPhase::write, inner_.flush()); }
  Result<std::size_t> readAt(std::int64_t offset, std::span<char> buffer) override {
    auto n = inner_.readAt(offset, buffer);
    if (!n) return fail(explainDiskError(diskPhase::readBack, disk_, n.error()));
    return n;
  }
  Status clearLayout() override { return explained(diskPhase::write, inner_.clearLayout()); }
  Status refreshLayout() override { return explained(diskPhase::write, inner_.refreshLayout()); }
  Status close() override { return inner_.close(); }

 private:
  Status explained(diskPhase phase, Status outcome) const {
    if (!outcome) return fail(explainDiskError(phase, disk_, outcome.error()));
    return outcome;
  }
  rawDisk& inner_;
  std::int64_t disk_;
};

}  // namespace

Status writeImageToDisk(const std::string& filePath, const recoveryDisk& disk, const diskProgressFunc& progress,
                        const diskAccess& access, std::string_view expectedHex,
                        std::optional<std::int64_t> claimedSize) {
  auto image = ioFile::openRead(filePath);
  if (!image) return fail(image.error());
  return writeImageToDisk(*image, disk, progress, access, {}, expectedHex, claimedSize);
}

Status writeImageToDisk(ioFile& image, const recoveryDisk& disk, const diskProgressFunc& progress,
                        const diskAccess& access, const std::stop_token& stop, std::string_view expectedHex,
                        std::optional<std::int64_t> claimedSize, const std::optional<sha256Digest>& digestOfHandle) {
  const std::int64_t number = disk.Number;
  const std::optional<std::int64_t> size = image.size();
  if (!size)
    return fail(formatText("the size of the recovery image %s cannot be read; nothing was written", image.path()));
  if (*size == 0) return fail("the recovery image is empty; nothing was written");

  auto listed = listedDisk(number, access);
  if (!listed) return fail(listed.error());
  if (!*listed || !sameDisk(**listed, disk))
    return fail(formatText("disk %d changed since the job started; nothing was written", number));

  // A packed image fits by what it unpacks to: the job's claim now, the format's own field once the file
  // is known to be the one downloaded.
  auto format = readImageFormat(image);
  if (!format) return fail(format.error());
  std::int64_t length = 0;
  std::int64_t sector = 1;
  auto fits = [&](std::optional<std::int64_t> unpacked) -> Status {
    if (unpacked && roundUpTo(*unpacked, sector) > length)
      return fail(imageDoesNotFitText(std::to_string(*unpacked), number, length));
    return {};
  };
  {
    auto probe = openDisk(access, number);
    if (!probe) return fail(unopenedDisk(number, probe.error()));
    length = (*probe)->length();
    sector = std::max<std::int64_t>((*probe)->sectorSize(), 1);
    if (auto ok = (*probe)->close(); !ok) return ok;
    if (auto ok = fits(*format == imageFormat::raw ? size : claimedSize); !ok) return ok;
  }

  // A file other than the one downloaded is refused while the disk is still as it was. The write checks
  // the bytes again as it goes: on POSIX the file's owner can still change it.
  auto before = digestOfHandle ? Result<sha256Digest>(*digestOfHandle) : fileDigest(image, stop);
  if (!before) return fail(before.error());
  if (!equalsIgnoringAsciiCase(hexLower(*before), expectedHex))
    return fail(changedImageText(number, diskCondition::untouched));
  if (*format != imageFormat::raw && !claimedSize)
    if (auto ok = fits(unpackedSizeAtLeast(image, *format)); !ok) return ok;

  if (stop.stop_requested()) return fail(cancelledError());
  // Declared in this order so that they go in the reverse one: the device is closed first, then the
  // volume locks are let go, then the disk comes back online.
  const std::string powerShell = powerShellOf(access);
  setDiskOffline(powerShell, number);
  onlineAgain online(powerShell, number);
  auto locks = access.lockVolumes ? access.lockVolumes(number) : lockDiskVolumes(number, systemVolumes());
  if (!locks) return fail(locks.error());
  auto opened = openDisk(access, number);
  if (!opened) return fail(unopenedDisk(number, opened.error()));
  explainedDisk device(**opened, number);
  if (stop.stop_requested()) return fail(cancelledError());
  Status written = writeImageToDevice(device, image, number, expectedHex, progress, stop, claimedSize);
  // The system is told what the disk holds now: the image, or after a failure no partitions at all. Its
  // failure does not undo a write that was read back whole (replugging the stick shows the same).
  (void)device.refreshLayout();
  // From the cleared layout on, a stopped write leaves a disk to be written again, whatever the copy saw.
  if (!written && stop.stop_requested()) return fail(cancelledError(cancelledWriteText(number)));
  if (!written) return written;
  return device.close();
}

}  // namespace kelvo
