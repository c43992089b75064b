// The words the job runner, its download and the disk writer share: the disk, the steps on it, progress.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/crypto.h"
#include "foundation/format.h"
#include "foundation/host.h"

namespace kelvo {

struct recoveryDisk {
  std::int64_t Number = 0;
  std::string Name;
  std::int64_t SizeBytes = 0;
  std::string PartitionStyle;
  // The disk Windows started from, or the one holding its system partition (Windows To Go, an external
  // boot disk): never offered, never written.
  bool IsBoot = false;
  bool IsSystem = false;
  bool operator==(const recoveryDisk&) const = default;
};

// Called with a whole percent of the current phase.
using progressFunc = std::function<void(int)>;
// Called with the bytes of the current phase done so far, and its total when known.
using bytesFunc = std::function<void(std::int64_t done, std::optional<std::int64_t> total)>;

// The two steps on the device, each reported from 0 to 100, with the bytes done of the step's total:
// the copy, then the read-back of what the disk holds (the job's "validating"; its "verifying" is the
// download's checksum, before the disk is touched).
enum class diskStep { writing, readingBack };
using diskProgressFunc = std::function<void(diskStep, int percent, std::int64_t done, std::int64_t total)>;

// The folder the tray downloads images into and the writer takes them from: ProgramData +
// "KelvoBackup" + "recovery-cache". An empty ProgramData is not replaced by a default, so the cache then
// lies relative to the working directory.
inline std::string recoveryCacheDir() {
  return joinPath(joinPath(getEnv("ProgramData"), "KelvoBackup"), "recovery-cache");
}

// An image larger than the disk chosen, in the same words whoever finds it: the download (by the size the
// server gives, or by what has arrived), the copy of a file on this PC, or the writer (by what a packed
// image unpacks to). `size` is the image's byte count, or "more than N" when only a bound is known.
inline std::string imageDoesNotFitText(std::string_view size, std::int64_t disk, std::int64_t diskBytes) {
  return formatText("the recovery image (%s bytes) does not fit on disk %d (%d bytes)", size, disk, diskBytes);
}

// n rounded up to a whole number of units (a disk's sectors).
inline std::int64_t roundUpTo(std::int64_t n, std::int64_t unit) { return (n + unit - 1) / unit * unit; }

// The whole-number part of done / total * 100, the quotient formed first, in double precision.
inline int progressPercent(std::int64_t done, std::int64_t total) {
  double quotient = static_cast<double>(done) / static_cast<double>(total);
  return static_cast<int>(std::trunc(quotient * 100));
}

}  // namespace kelvo
