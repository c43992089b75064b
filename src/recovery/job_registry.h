// Recovery jobs as the API shows them, and the disks and cache files that running jobs hold.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/error.h"
#include "tray_app.h"

namespace kelvo {

// id, status, progress and, when non-empty, message, in that order; then bytes_done, bytes_total and
// bytes_per_second, each only when known.
nlohmann::ordered_json recoveryJobJSON(const recoveryJob& job);

// How the user knows a disk: "Disk 1 \u2013 SanDisk Ultra (28.7 GB)", the size in GiB with one decimal
// (in MiB when below a twentieth of a GiB), as the page's confirmation names it.
std::string diskDescription(std::int64_t number, const std::string& name, std::int64_t sizeBytes);

// What the tray tells the user when a job has ended, with the outcome and the disk.
struct recoveryNotice {
  enum class outcome { completed, cancelled, failed };
  outcome Outcome = outcome::completed;
  std::string Title;
  std::string Text;
};
recoveryNotice jobEndNotice(const recoveryJob& job);

// The pace of one transfer: bytes per second over about the last five seconds, so that it follows a
// change of pace without jumping at every piece. Unknown until the transfer has run for a second.
class transferRate {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWindow{5000};
  static constexpr std::chrono::milliseconds kFirstReading{1000};

  // The running sum of bytes at a moment; moments come in order.
  void add(clock::time_point at, std::int64_t bytesDone);
  std::optional<std::int64_t> perSecond() const;

 private:
  // Samples at least kSpacing apart; the newest reading is kept on its own.
  static constexpr std::chrono::milliseconds kSpacing{100};
  std::deque<std::pair<clock::time_point, std::int64_t>> samples_;
  std::optional<std::pair<clock::time_point, std::int64_t>> latest_;
};

// A running job's hold on its disk and its cache file; let go when released or destroyed.
class jobClaim {
 public:
  jobClaim() = default;
  ~jobClaim() { release(); }
  jobClaim(jobClaim&& other) noexcept;
  jobClaim& operator=(jobClaim&& other) noexcept;
  jobClaim(const jobClaim&) = delete;
  jobClaim& operator=(const jobClaim&) = delete;

  void release();
  bool held() const { return held_; }

 private:
  friend Result<jobClaim> claimJobResources(std::int64_t disk, const std::string& cacheFile);
  bool held_ = false;
  std::int64_t disk_ = 0;
  std::string cacheKey_;
};

// Two jobs never write the same disk or the same cache file at once: the claim fails, naming what
// is in use, when a running job holds either. The hold is process-wide, as the disks and files are.
Result<jobClaim> claimJobResources(std::int64_t disk, const std::string& cacheFile);

}  // namespace kelvo
