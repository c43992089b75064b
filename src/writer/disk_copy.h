// The copy itself: the image onto an open disk in whole sectors, flushed, read back and held against a digest.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "foundation/error.h"
#include "writer/disk_vocabulary.h"
#include "writer/raw_disk.h"

namespace kelvo {

// A digest against the expected hexadecimal text, letter case ignored: "checksum mismatch".
Status checkDigest(const sha256Digest& digest, const std::string& expectedHex);

// The SHA-256 of the whole file from its first byte; the file is left at its first byte again.
Result<sha256Digest> fileDigest(ioFile& file);

// What a write stopped on request leaves on the disk.
std::string cancelledWriteText(std::int64_t disk);

// The image from byte 0 in whole sectors (the last one padded with zeros), flushed, then read back from
// the device and its SHA-256 compared with the checksum (hexadecimal, letter case ignored) or, without
// one, with the image's, computed while writing. Needs nothing of the tray, so it can run wherever the
// device is open. A stop request is honoured between pieces: what was written is flushed, and the error
// says the disk holds an incomplete image ("cancelled" alone when nothing was written yet).
Status writeImageToDevice(rawDisk& device, ioFile& image, std::int64_t disk, const diskProgressFunc& progress,
                          const std::stop_token& stop = {}, std::string_view checksum = {});

}  // namespace kelvo
