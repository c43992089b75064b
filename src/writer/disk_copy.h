// The copy itself: the image onto an open disk in whole sectors, flushed, read back and held against a digest.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "writer/disk_vocabulary.h"
#include "writer/raw_disk.h"

namespace kelvo {

// What a write stopped on request leaves on the disk.
std::string cancelledWriteText(std::int64_t disk);

// How far a write that stopped had changed the disk.
enum class diskCondition {
  untouched,        // as it was: the write stopped before the disk was opened
  oldLayoutErased,  // its old partition table and last MiB erased, nothing of the image written yet
  firstMiBBlank,    // part of the image written, its first MiB still blank
};

// What a write that failed left on the disk, for the end of its message.
std::string leftOnDiskText(std::int64_t disk, diskCondition condition);

// An image whose bytes are not those the tray downloaded: refused before the disk was touched, or found
// while writing, when the disk was left without a partition table.
std::string changedImageText(std::int64_t disk, diskCondition condition);

// The first part of the image, held in memory and written last: until it is on the disk, the disk has no
// partition table, so a write that fails or stops half-way leaves a visibly blank stick, not one that
// looks whole.
inline constexpr std::int64_t kLeadBytes = 1024 * 1024;

// The image onto the device in whole sectors (the last one padded with zeros), from bytes hashed on
// their way to the disk, so that a file changed while it is read cannot put bytes on the disk that were
// not checked: the disk's first kLeadBytes are zeroed first, the rest of the image is written and
// flushed, the digest of everything read is held against `expectedHex` (hexadecimal, letter case
// ignored), and only then is the first part written and flushed. A gzip, xz or zstd image (told by its
// first bytes) is unpacked on the way: the digest covers the file as it is, and what goes on the disk
// is the unpacked image. The disk is read back and its digest held against the digest of what was
// written. Before the first byte of the image, the disk's old layout is cleared: its partition table
// deleted (rawDisk::clearLayout), its last MiB zeroed (where a GPT keeps its backup) and the system told;
// from then on a failure says the old contents are gone. Needs nothing of the tray, so it can run wherever
// the device is open.
// The write stops at the disk's end ("does not fit"), on damaged packed data (damagedImage), and,
// once the image is all out, when it was claimed to unpack to another size than it did: in each case
// before the first part is written, so the disk never looks whole.
// A stop request is honoured between pieces: what was written is flushed, and the error says the disk
// holds an incomplete image ("cancelled" alone when nothing was written yet).
Status writeImageToDevice(rawDisk& device, ioFile& image, std::int64_t disk, std::string_view expectedHex,
                          const diskProgressFunc& progress, const std::stop_token& stop = {},
                          std::optional<std::int64_t> claimedSize = std::nullopt);

}  // namespace kelvo
