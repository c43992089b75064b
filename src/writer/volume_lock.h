// Locking and dismounting every mounted volume of a disk before its sectors are written raw.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/native_handle.h"

namespace kelvo {

// The system's volumes as the locking sees them; Windows calls in the product, a table in tests.
class volumeSystem {
 public:
  using handle = nativeFile;
  virtual ~volumeSystem() = default;
  // Volume GUID paths ("\\?\Volume{...}\"), every volume of the computer.
  virtual Result<std::vector<std::string>> volumes() = 0;
  // The disk numbers the volume has extents on.
  virtual Result<std::vector<std::int64_t>> disksOf(const std::string& volume) = 0;
  // Drive letters and folders the volume is mounted at ("E:\"); empty when none.
  virtual std::vector<std::string> mountPoints(const std::string& volume) = 0;
  // The volume opened for direct access (read and write, sharing both).
  virtual Result<handle> open(const std::string& volume) = 0;
  virtual Status lock(handle h) = 0;
  virtual Status dismount(handle h) = 0;
  // Closing the handle is what lets go of the lock.
  virtual void close(handle h) = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
};

// The locks on a disk's volumes, held until the object goes (after the disk's device is closed).
class volumeLocks {
 public:
  volumeLocks() = default;
  volumeLocks(std::shared_ptr<volumeSystem> system, std::vector<volumeSystem::handle> handles)
      : system_(std::move(system)), handles_(std::move(handles)) {}
  ~volumeLocks() { release(); }
  volumeLocks(volumeLocks&& other) noexcept : system_(std::move(other.system_)), handles_(std::move(other.handles_)) {
    other.handles_.clear();
  }
  volumeLocks& operator=(volumeLocks&& other) noexcept;
  volumeLocks(const volumeLocks&) = delete;
  volumeLocks& operator=(const volumeLocks&) = delete;

  void release();
  std::size_t count() const { return handles_.size(); }

 private:
  std::shared_ptr<volumeSystem> system_;
  std::vector<volumeSystem::handle> handles_;
};

// Tries to lock a volume this many times, a pause after each refusal: about 15 s in all, as long as
// Explorer, the indexer and antivirus scans hold a stick that was just plugged in. Before the last try
// the volume is dismounted by force (which works while others hold files on it), then locked once more.
inline constexpr int kVolumeLockTries = 31;
inline constexpr std::chrono::milliseconds kVolumeLockPause{500};

// Every volume with an extent on the disk, opened, locked (tries as above) and dismounted. A volume that
// cannot be locked fails the whole step, every lock taken so far let go, with a text naming its drive; a
// disk that went away fails it at once, saying so.
Result<volumeLocks> lockDiskVolumes(std::int64_t disk, const std::shared_ptr<volumeSystem>& system);

// The running system's volumes. Linux has none for the file-backed disks: its list is empty.
std::shared_ptr<volumeSystem> systemVolumes();

}  // namespace kelvo
