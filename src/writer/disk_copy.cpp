// The whole-sector copy, the flush and the read-back compared by digest.
#include "writer/disk_copy.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/crypto.h"
#include "foundation/format.h"
#include "foundation/text.h"
#include "writer/image_decoder.h"

namespace kelvo {

namespace {

void report(const diskProgressFunc& progress, diskStep step, std::int64_t done, std::int64_t total) {
  if (progress && total > 0) progress(step, progressPercent(done, total), done, total);
}

// The packed file is read in pieces this large: small, since the unpacked side holds the big buffers.
constexpr std::size_t kPackedPieceBytes = 256 * 1024;
// A packed image's transfers are smaller than a raw one's: its decoder holds a window of its own (zstd's 2 MiB
// at its usual levels, xz's dictionary) that would take a job past 16 MiB.
constexpr std::size_t kPackedTransferBytes = 2 * 1024 * 1024;
// The first part is blanked from a transfer buffer.
static_assert(kPackedTransferBytes >= kLeadBytes && kTransferBufferSize >= kLeadBytes);

// The image's bytes as they go onto the disk: the file read and hashed as it is, unpacked on the way when
// it is packed.
class imageSource {
 public:
  imageSource(ioFile& image, imageFormat format, std::unique_ptr<imageDecoder> decoder)
      : image_(image), format_(format), decoder_(std::move(decoder)) {
    if (decoder_)
      for (int i = 0; i < 2; ++i) pieces_.emplace_back(kPackedPieceBytes);
  }

  // The next bytes of the image into `out`, filled whole except at the image's end (0 there).
  Result<std::size_t> fill(std::span<char> out) {
    if (!decoder_) {
      auto n = image_.readFull(out);
      if (n) fileDigest_.add(out.first(*n));
      return n;
    }
    std::size_t filled = 0;
    while (filled < out.size() && !finished_) {
      if (pending_.empty() && !inputEnded_) {
        // Two pieces in turn: one is hashed beside while the other is read and unpacked.
        current_ ^= 1;
        const std::span<char> piece = pieces_[current_].span();
        auto n = image_.readFull(piece);
        if (!n) return fail(n.error());
        fileDigest_.add(piece.first(*n));
        pending_ = piece.first(*n);
        inputEnded_ = *n < piece.size();
      }
      auto step = decoder_->decode(pending_, out.subspan(filled), inputEnded_);
      if (!step) return fail(step.error());
      pending_ = pending_.subspan(step->consumed);
      filled += step->produced;
      finished_ = step->finished;
      // A decoder takes what it is given while it has room: standing still on input it holds is no stream.
      if (!finished_ && step->consumed == 0 && step->produced == 0 && (inputEnded_ || !pending_.empty()))
        return fail(
            damagedImage(format_, inputEnded_ ? "it ends before its packed data does" : "its packed data is corrupt"));
    }
    return filled;
  }

  bool packed() const { return decoder_ != nullptr; }
  // The digest of the file as read, once it has all been read.
  sha256Digest fileDigest() { return fileDigest_.finish(); }

 private:
  ioFile& image_;
  imageFormat format_;
  std::unique_ptr<imageDecoder> decoder_;
  std::vector<alignedBuffer> pieces_;
  std::size_t current_ = 0;
  std::span<const char> pending_;
  bool inputEnded_ = false;
  bool finished_ = false;
  sha256Beside fileDigest_;
};

// The part of the disk's end that is zeroed with the old layout: a GPT keeps its backup copy in the
// last 33 sectors, and an image smaller than the disk would leave it there, for tools to "repair" from.
constexpr std::int64_t kTrailBytes = 1024 * 1024;

// The old layout goes before the image comes: the partition table deleted, the disk's last MiB zeroed
// (its first one the copy blanks itself), and the system told that the disk has no partitions now.
Status clearOldLayout(rawDisk& device) {
  if (auto ok = device.clearLayout(); !ok) return ok;
  const std::int64_t sector = std::max<std::int64_t>(device.sectorSize(), 1);
  const std::int64_t end = device.length() / sector * sector;
  const std::int64_t start = std::max(kLeadBytes, (end - kTrailBytes) / sector * sector);
  if (start < end) {
    alignedBuffer zeros(static_cast<std::size_t>(end - start));
    std::memset(zeros.data(), 0, zeros.size());
    if (auto ok = device.writeAt(start, zeros.span()); !ok) return ok;
  }
  return device.refreshLayout();
}

}  // namespace

std::string cancelledWriteText(std::int64_t disk) {
  return formatText("cancelled: disk %d holds an incomplete image; write it again before use", disk);
}

std::string leftOnDiskText(std::int64_t disk, diskCondition condition) {
  switch (condition) {
    case diskCondition::untouched: break;
    case diskCondition::oldLayoutErased:
      return formatText("disk %d holds no usable image (its old partitions were erased)", disk);
    case diskCondition::firstMiBBlank:
      return formatText("disk %d holds no usable image (its first MiB is blank)", disk);
  }
  return formatText("nothing was written to disk %d", disk);
}

std::string changedImageText(std::int64_t disk, diskCondition condition) {
  return "the recovery image changed after it was downloaded; " + leftOnDiskText(disk, condition);
}

Status writeImageToDevice(rawDisk& device, ioFile& image, std::int64_t disk, std::string_view expectedHex,
                          const diskProgressFunc& progress, const std::stop_token& stop,
                          std::optional<std::int64_t> claimedSize) {
  const std::int64_t sector = device.sectorSize();
  // Whole buffers are whole sectors only when the sector size divides the buffer and the first part (512
  // and 4096 do).
  if (sector <= 0 || static_cast<std::int64_t>(kTransferBufferSize) % sector != 0 ||
      static_cast<std::int64_t>(kPackedTransferBytes) % sector != 0 || kLeadBytes % sector != 0)
    return fail(formatText("disk %d has an unsupported sector size of %d bytes", disk, sector));
  // The old layout goes first, before the decoder and the copy's buffers are made, so that its zeros are
  // never held beside them. From here on a failure says what is left of the disk.
  if (stop.stop_requested()) return fail(cancelledError());
  if (auto ok = clearOldLayout(device); !ok) return ok;
  diskCondition condition = diskCondition::oldLayoutErased;
  auto failedWith = [&](const Error& cause) -> Status {
    return fail(formatText("%s; %s", cause.text(), leftOnDiskText(disk, condition)));
  };
  // The format is told by the first bytes, whatever the file is called.
  auto read = readImageFormat(image);
  if (!read) return failedWith(read.error());
  const imageFormat format = *read;
  const std::size_t transfer = format == imageFormat::raw ? kTransferBufferSize : kPackedTransferBytes;
  std::unique_ptr<imageDecoder> decoder;
  if (format != imageFormat::raw) {
    auto made = makeImageDecoder(format);
    if (!made) return failedWith(made.error());
    decoder = std::move(*made);
  }
  // Progress counts the bytes that go onto the disk, against the best size known for them.
  const std::optional<std::int64_t> total = format == imageFormat::raw ? image.size()
                                            : claimedSize              ? claimedSize
                                                                       : unpackedSizeAtLeast(image, format);
  // Two buffers: the next piece is read while the last one is still being hashed. They are made before the
  // source, whose digest may still be reading one of them when a failure returns: it must go first.
  alignedBuffer buffers[2] = {alignedBuffer(transfer), alignedBuffer(transfer)};
  imageSource source(image, format, std::move(decoder));
  // The disk's end, in whole sectors: an image that unpacks to more stops there.
  const std::int64_t diskEnd = device.length() / sector * sector;
  std::size_t current = 0;
  alignedBuffer lead(static_cast<std::size_t>(kLeadBytes));
  std::size_t leadBytes = 0;

  // The old first part goes before any of the image does: from then on the disk has no partition table
  // until the image's own is written, last. Its zeros are written from `spare`, a transfer buffer that
  // neither digest is reading at the time: a buffer of their own would add to the job's peak memory.
  auto blankLead = [&](const alignedBuffer& spare) -> Status {
    if (condition == diskCondition::firstMiBBlank) return {};
    condition = diskCondition::firstMiBBlank;
    const auto span = static_cast<std::size_t>(std::min(kLeadBytes, diskEnd));
    if (span == 0) return {};
    std::memset(spare.data(), 0, span);
    return device.writeAt(0, spare.span().first(span));
  };
  // Between pieces: what went down is flushed, so the disk holds whole pieces when it comes back online.
  auto stopped = [&]() -> Status {
    if (condition == diskCondition::firstMiBBlank) (void)device.flush();
    return fail(cancelledError(cancelledWriteText(disk)));
  };
  auto writePadded = [&](std::int64_t offset, char* data, std::size_t n, std::size_t room) -> Status {
    // A disk takes whole sectors only: the last piece is padded with zeros.
    const auto whole = static_cast<std::size_t>(roundUpTo(static_cast<std::int64_t>(n), sector));
    if (whole > room) return fail(formatText("disk %d: a piece does not fit its buffer", disk));
    std::memset(data + n, 0, whole - n);
    return device.writeAt(offset, std::span<const char>(data, whole));
  };

  // What goes onto the disk, when it is not the file itself: the read-back is held against it.
  sha256Beside unpackedDigest;
  std::int64_t done = 0;
  for (;; current ^= 1) {
    if (stop.stop_requested()) return stopped();
    const alignedBuffer& buffer = buffers[current];
    auto n = source.fill(buffer.span());
    if (!n) return failedWith(n.error());
    if (*n == 0) break;
    // The very bytes hashed are the ones written or kept: a later change to the file reaches neither.
    if (source.packed()) unpackedDigest.add(buffer.span().first(*n));
    const auto end = done + static_cast<std::int64_t>(*n);
    if (roundUpTo(end, sector) > diskEnd) {
      if (condition == diskCondition::firstMiBBlank) (void)device.flush();
      return fail(formatText("%s; %s",
                             imageDoesNotFitText("more than " + std::to_string(device.length()), disk, device.length()),
                             leftOnDiskText(disk, condition)));
    }
    std::size_t kept = 0;
    if (done < kLeadBytes) {
      kept = std::min(*n, static_cast<std::size_t>(kLeadBytes - done));
      std::memcpy(lead.data() + done, buffer.data(), kept);
      leadBytes += kept;
    }
    // Kept is 0 or a whole first part, so the rest starts sector-aligned, in memory and on the disk.
    if (kept < *n) {
      // Both digests have taken this buffer, and so let go of the other one (add waits for the piece before).
      if (auto ok = blankLead(buffers[current ^ 1]); !ok) return ok;
      if (auto ok = writePadded(done + static_cast<std::int64_t>(kept), buffer.data() + kept, *n - kept,
                                buffer.size() - kept);
          !ok)
        return ok;
    }
    done = end;
    if (total) report(progress, diskStep::writing, done - static_cast<std::int64_t>(leadBytes), std::max(*total, done));
  }
  const std::int64_t writtenBytes = done;
  const std::string imageHex = hexLower(source.fileDigest());
  const std::string writtenHex = source.packed() ? hexLower(unpackedDigest.finish()) : imageHex;
  if (writtenBytes == 0) return fail("the recovery image is empty; " + leftOnDiskText(disk, condition));
  if (condition == diskCondition::firstMiBBlank)
    if (auto ok = device.flush(); !ok) return ok;
  if (!equalsIgnoringAsciiCase(imageHex, expectedHex)) return fail(changedImageText(disk, condition));
  // A size given with the job is a claim about this very image: another size means another image.
  if (claimedSize && *claimedSize != writtenBytes)
    return fail(formatText("the recovery image unpacks to %d bytes, not the %d bytes it was said to; %s", writtenBytes,
                           *claimedSize, leftOnDiskText(disk, condition)));
  if (stop.stop_requested()) return stopped();

  // The first part is what makes the disk a disk with partitions again: it goes last, after the rest is down.
  // Both digests are finished: every buffer is free.
  if (auto ok = blankLead(buffers[0]); !ok) return ok;
  if (leadBytes < lead.size()) std::memset(lead.data() + leadBytes, 0, lead.size() - leadBytes);
  if (auto ok = writePadded(0, lead.data(), leadBytes, lead.size()); !ok) return ok;
  if (auto ok = device.flush(); !ok) return ok;
  if (total) report(progress, diskStep::writing, writtenBytes, std::max(*total, writtenBytes));

  // What the device holds now, read back from the medium and compared by digest.
  if (progress) progress(diskStep::readingBack, 0, 0, writtenBytes);
  const Error mismatch = errorf("verification failed: the data read back from disk %d differs from the image", disk);
  sha256Beside diskDigest;
  std::int64_t checked = 0;
  for (; checked < writtenBytes; current ^= 1) {
    // Written whole but not yet checked: the disk cannot be trusted either.
    if (stop.stop_requested()) return stopped();
    const alignedBuffer& buffer = buffers[current];
    const auto piece = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), roundUpTo(writtenBytes - checked, sector)));
    auto n = device.readAt(checked, buffer.span().first(piece));
    if (!n) return fail(n.error());
    if (*n == 0) return std::unexpected(mismatch);  // the disk ended before the image did
    const auto used =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(*n), writtenBytes - checked));
    diskDigest.add(buffer.span().first(used));
    checked += static_cast<std::int64_t>(used);
    report(progress, diskStep::readingBack, checked, writtenBytes);
  }
  if (hexLower(diskDigest.finish()) != writtenHex) return std::unexpected(mismatch);
  return {};
}

}  // namespace kelvo
