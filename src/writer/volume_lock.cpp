// Locking a disk's volumes: which volumes, how many tries, what the user is told.
#include "writer/volume_lock.h"

#include <algorithm>

#include "foundation/format.h"
#include "writer/disk_errors.h"

namespace kelvo {

volumeLocks& volumeLocks::operator=(volumeLocks&& other) noexcept {
  if (this != &other) {
    release();
    system_ = std::move(other.system_);
    handles_ = std::move(other.handles_);
    other.handles_.clear();
  }
  return *this;
}

void volumeLocks::release() {
  // Last locked, first let go.
  for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) system_->close(*it);
  handles_.clear();
}

namespace {

// "E:" for a drive letter, else the mounted folder, else the volume's own name.
std::string volumeLabel(volumeSystem& system, const std::string& volume) {
  auto points = system.mountPoints(volume);
  if (points.empty()) return volume;
  std::string first = points.front();
  if (first.size() == 3 && first[1] == ':' && (first[2] == '\\' || first[2] == '/')) first.resize(2);
  return first;
}

}  // namespace

Result<volumeLocks> lockDiskVolumes(std::int64_t disk, const std::shared_ptr<volumeSystem>& system) {
  auto all = system->volumes();
  if (!all) return fail(Error::wrap("list the volumes: ", all.error()));
  volumeLocks held(system, {});
  std::vector<volumeSystem::handle> handles;
  auto keep = [&] { held = volumeLocks(system, handles); };

  for (const auto& volume : *all) {
    auto disks = system->disksOf(volume);
    // A volume whose extents cannot be read (an empty card reader, a network share) lies on no disk we write.
    if (!disks || std::ranges::find(*disks, disk) == disks->end()) continue;
    const std::string label = volumeLabel(*system, volume);
    // The system's own text after the advice its code calls for, if any; else `plain`.
    auto refuse = [&](diskPhase phase, const Error& cause, std::string plain) {
      keep();
      if (std::string advice = diskAdvice(phase, disk, cause.code()); !advice.empty())
        return fail(Error(formatText("%s (%s %s)", advice, label, cause.text()), cause.code()));
      return fail(Error(std::move(plain), cause.code()));
    };
    auto opened = system->open(volume);
    if (!opened)
      return refuse(diskPhase::open, opened.error(),
                    formatText("volume %s on disk %d cannot be opened (%s); nothing was written", label, disk,
                               opened.error().text()));
    handles.push_back(*opened);
    Status locked;
    for (int attempt = 1; attempt <= kVolumeLockTries; ++attempt) {
      // Whatever a dismount by force fails on, the lock that follows fails on too, and says so.
      if (attempt == kVolumeLockTries) (void)system->dismount(*opened);
      locked = system->lock(*opened);
      if (locked || diskIsGone(locked.error().code())) break;
      if (attempt < kVolumeLockTries) system->sleep(kVolumeLockPause);
    }
    if (!locked)
      return refuse(diskPhase::lock, locked.error(),
                    formatText("volume %s on disk %d is in use (%s): close the programs and windows using %s, then "
                               "try again; nothing was written",
                               label, disk, locked.error().text(), label));
    if (auto down = system->dismount(*opened); !down)
      return refuse(diskPhase::lock, down.error(),
                    formatText("volume %s on disk %d cannot be dismounted (%s); nothing was written", label, disk,
                               down.error().text()));
  }
  keep();
  return held;
}

}  // namespace kelvo
