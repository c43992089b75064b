// The advice for disk failures, chosen by the system's error code and the step it stopped.
#include "writer/disk_errors.h"

#include "foundation/format.h"

namespace kelvo {

bool diskIsGone(std::uint32_t code) {
  using namespace win32_error;
  return code == kNotReady || code == kGeneralFailure || code == kNoSuchDevice || code == kIoDevice ||
         code == kNotConnected;
}

std::string diskAdvice(diskPhase phase, std::int64_t disk, std::uint32_t code) {
  using namespace win32_error;
  const bool before = phase == diskPhase::open || phase == diskPhase::lock;
  // Before the first byte the user may simply try again; after it the stick holds part of an image.
  const std::string again = before ? "try again; nothing was written" : "write it again";
  if (diskIsGone(code)) {
    switch (phase) {
      case diskPhase::open:
      case diskPhase::lock:
        return formatText("disk %d is not ready or was unplugged; plug it in and try again; nothing was written", disk);
      case diskPhase::write:
        return formatText("disk %d was disconnected during the write; plug it in and write it again", disk);
      case diskPhase::readBack:
        return formatText("disk %d was disconnected while the written image was checked; plug it in and write it again",
                          disk);
    }
  }
  switch (code) {
    case kWriteProtected:
      return formatText("disk %d is write-protected: slide the lock switch on the stick to unlocked (or use another "
                        "stick), then %s",
                        disk, again);
    case kAccessDenied:
      // A refused lock means the volume is in use: the locking says so itself, naming the volume.
      if (phase == diskPhase::lock) return {};
      return formatText("Windows refused access to disk %d: an antivirus program or Controlled folder access (Windows "
                        "Security) may be blocking it; allow kelvo-tray there, or %s",
                        disk, again);
    case kSharingViolation:
      if (phase == diskPhase::lock) return {};
      return formatText("disk %d is in use by another program: close the programs and windows using it (Explorer, a "
                        "backup or antivirus scan), then %s",
                        disk, again);
    case kDiskFull: return formatText("disk %d is full or too small for the recovery image: use a larger stick", disk);
    default: return {};
  }
}

Error explainDiskError(diskPhase phase, std::int64_t disk, const Error& cause) {
  const std::string advice = diskAdvice(phase, disk, cause.code());
  if (advice.empty()) return cause;
  return Error(advice + " (" + cause.text() + ")", cause.code());
}

}  // namespace kelvo
