// The whole-sector copy, the flush and the read-back compared by digest.
#include "writer/disk_copy.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "foundation/crypto.h"
#include "foundation/format.h"
#include "foundation/text.h"

namespace kelvo {

namespace {

void report(const diskProgressFunc& progress, diskStep step, std::int64_t done, std::int64_t total) {
  if (progress && total > 0) progress(step, progressPercent(done, total), done, total);
}

}  // namespace

Status checkDigest(const sha256Digest& digest, const std::string& expectedHex) {
  if (!equalsIgnoringAsciiCase(hexLower(digest), expectedHex)) return fail("checksum mismatch");
  return {};
}

Result<sha256Digest> fileDigest(ioFile& file) {
  sha256 digest;
  std::vector<char> buffer(kTransferBufferSize);
  for (;;) {
    auto n = file.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    digest.update(buffer.data(), *n);
  }
  if (auto ok = file.rewind(); !ok) return std::unexpected(ok.error());
  return digest.finish();
}

std::string cancelledWriteText(std::int64_t disk) {
  return formatText("cancelled: disk %d holds an incomplete image; write it again before use", disk);
}

Status writeImageToDevice(rawDisk& device, ioFile& image, std::int64_t disk, const diskProgressFunc& progress,
                          const std::stop_token& stop, std::string_view checksum) {
  const std::int64_t sector = device.sectorSize();
  // Whole buffers are whole sectors only when the sector size divides the buffer (512 and 4096 do).
  if (sector <= 0 || static_cast<std::int64_t>(kTransferBufferSize) % sector != 0)
    return fail(formatText("disk %d has an unsupported sector size of %d bytes", disk, sector));
  const std::optional<std::int64_t> total = image.size();
  // Two buffers: the next piece is read while the last one is still being hashed.
  alignedBuffer buffers[2] = {alignedBuffer(kTransferBufferSize), alignedBuffer(kTransferBufferSize)};
  std::size_t current = 0;

  // Between pieces: what went down is flushed, so the disk holds whole pieces when it comes back online.
  auto stopped = [&](bool anyWritten) -> Status {
    if (!anyWritten) return fail("cancelled");
    (void)device.flush();
    return fail(cancelledWriteText(disk));
  };
  // The digest the disk must read back as: the checksum when there is one, else the image's own, taken
  // while writing. With a checksum nothing is hashed here, so the write goes as fast as the disk takes it.
  std::optional<sha256Beside> imageDigest;
  if (checksum.empty()) imageDigest.emplace();
  std::int64_t done = 0;
  for (;; current ^= 1) {
    if (stop.stop_requested()) return stopped(done > 0);
    const alignedBuffer& buffer = buffers[current];
    auto n = image.readFull(buffer.span());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (imageDigest) imageDigest->add(buffer.span().first(*n));
    // A disk takes whole sectors only: the last piece is padded with zeros.
    const auto whole = static_cast<std::size_t>(roundUpTo(static_cast<std::int64_t>(*n), sector));
    std::memset(buffer.data() + *n, 0, whole - *n);
    if (auto ok = device.write(buffer.span().first(whole)); !ok) return ok;
    done += static_cast<std::int64_t>(*n);
    if (total) report(progress, diskStep::writing, done, *total);
  }
  if (auto ok = device.flush(); !ok) return ok;
  const std::string expected = imageDigest ? hexLower(imageDigest->finish()) : std::string(checksum);
  const std::int64_t writtenBytes = done;

  // What the device holds now, read back from the medium and compared by digest.
  if (progress) progress(diskStep::readingBack, 0, 0, writtenBytes);
  const Error mismatch = errorf("verification failed: the data read back from disk %d differs from the image", disk);
  sha256Beside diskDigest;
  std::int64_t checked = 0;
  for (; checked < writtenBytes; current ^= 1) {
    // Written whole but not yet checked: the disk cannot be trusted either.
    if (stop.stop_requested()) return stopped(true);
    const alignedBuffer& buffer = buffers[current];
    const auto piece = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), roundUpTo(writtenBytes - checked, sector)));
    auto n = device.readAt(checked, buffer.span().first(piece));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(mismatch);  // the disk ended before the image did
    const auto used =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(*n), writtenBytes - checked));
    diskDigest.add(buffer.span().first(used));
    checked += static_cast<std::int64_t>(used);
    report(progress, diskStep::readingBack, checked, writtenBytes);
  }
  if (!equalsIgnoringAsciiCase(hexLower(diskDigest.finish()), expected)) return std::unexpected(mismatch);
  return {};
}

}  // namespace kelvo
