// Getting a disk ready for its raw write and giving it back: the identity check, Set-Disk offline and
// online, the volume locks; and the whole write of an image between them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "writer/disk_list.h"
#include "writer/disk_vocabulary.h"
#include "writer/raw_disk.h"
#include "writer/volume_lock.h"

namespace kelvo {

// Locks and dismounts the mounted volumes of a disk number until the result goes.
using volumeLocker = std::function<Result<volumeLocks>(std::int64_t)>;

// What the write touches outside itself. Members left empty take the product's own.
struct diskAccess {
  diskOpener openDisk;       // empty: openPhysicalDisk
  diskLister listDisks;      // empty: listUsbDisks, boot and system disks included
  volumeLocker lockVolumes;  // empty: lockDiskVolumes on the system's volumes
  std::string powerShell;    // the program Set-Disk runs in; empty: "powershell" on PATH
};

// The disk of that number as the listing shows it now; nullopt when it is not listed, an error when it is
// a boot or system disk. Windows gives a disk number to the next disk plugged in: the number alone does
// not say it is the same disk.
Result<std::optional<recoveryDisk>> listedDisk(std::int64_t number, const diskAccess& access);
// Whether the listing still shows the disk the job was started for: same name, same size.
bool sameDisk(const recoveryDisk& listed, const recoveryDisk& chosen);

// The raw disk of a disk number, through the access's opener or the product's.
Result<std::unique_ptr<rawDisk>> openDisk(const diskAccess& access, std::int64_t disk);
// The error of disk number `disk` that does not open: "open target disk: ...", with the advice its system
// code calls for in front (disk_errors.h).
Error unopenedDisk(std::int64_t disk, const Error& cause);

// The image onto the chosen disk, held against `expectedHex` (the SHA-256 of the bytes the tray
// downloaded, in hexadecimal). Before anything is touched: the image is not empty, the disk is still
// listed with the same name and size, the image fits, and the image's digest is the expected one. A
// packed image fits by the size it unpacks to: `claimedSize` (the job's), else the format's own field
// (unpackedSizeAtLeast); with neither, the write stops at the disk's end. Then
// the disk goes offline, its volumes are locked and dismounted, the old layout is cleared (partition
// table deleted, last MiB zeroed, the system told), the image is written (writeImageToDevice) and
// verified, the system is told of the new layout, the device is closed, the locks are let go, and the disk
// comes back online, on every path once it was taken offline. A failure of the system that has advice
// (disk_errors.h) carries it in front of the system's text.
Status writeImageToDisk(const std::string& filePath, const recoveryDisk& disk, const diskProgressFunc& progress,
                        const diskAccess& access, std::string_view expectedHex,
                        std::optional<std::int64_t> claimedSize = std::nullopt);
// The same with the image already open (the writer holds it shut to other writers for the whole job).
// `digestOfHandle`: the digest already taken of this very handle's file since it was opened (the kept
// image checked while the tray checked it too); it stands for the check before the disk is touched.
Status writeImageToDisk(ioFile& image, const recoveryDisk& disk, const diskProgressFunc& progress,
                        const diskAccess& access, const std::stop_token& stop, std::string_view expectedHex,
                        std::optional<std::int64_t> claimedSize = std::nullopt,
                        const std::optional<sha256Digest>& digestOfHandle = std::nullopt);

}  // namespace kelvo
