// Recovery jobs as the API shows them, and the disks and cache files that running jobs hold.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/error.h"
#include "tray_app.h"

namespace kelvo {

// id, status, progress and, when non-empty, message, in that order.
nlohmann::ordered_json recoveryJobJSON(const recoveryJob& job);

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
