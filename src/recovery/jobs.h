// The recovery job table: each job's state under one lock, its JSON form, the end-of-job notice, and
// the disks and cache files that running jobs hold.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/error.h"
#include "writer/disk_vocabulary.h"

namespace kelvo {

// Where a job stands. "verifying" is the check of the download's checksum; "validating" is the read-back
// of what the disk holds after the write. completed and failed are final.
enum class jobState { queued, downloading, verifying, writing, validating, completed, failed };

// A queued job's message while the writer's approval prompt is open: Windows may show the prompt only as a
// flashing shield button in the taskbar, behind the browser.
inline constexpr const char* kAwaitingApprovalText =
    "Waiting for administrator approval (look for the shield in the taskbar)";

// The word the page and the JSON use for a state ("queued", ..., "failed").
std::string_view jobStateText(jobState state);
bool jobEnded(jobState state);
// The job state of a step on the disk: the copy is "writing", the read-back "validating".
jobState jobStateOf(diskStep step);

struct recoveryJob {
  recoveryJob() = default;
  recoveryJob(std::string id, jobState state, int progress, std::string message)
      : ID(std::move(id)), State(state), Progress(progress), Message(std::move(message)) {}

  std::string ID;
  jobState State = jobState::queued;
  int Progress = 0;
  std::string Message;
  // A failed job that ended because the user cancelled it.
  bool Cancelled = false;
  // Where the current phase stands in bytes; unset while unknown.
  std::optional<std::int64_t> BytesDone;
  std::optional<std::int64_t> BytesTotal;
  std::optional<std::int64_t> BytesPerSecond;
  // The disk the job writes, as the user knows it ("Disk 1 \u2013 SanDisk Ultra (28.7 GB)"); not shown in
  // the job's JSON.
  std::string Disk;
  bool operator==(const recoveryJob&) const = default;
};

enum class cancelOutcome { requested, notFound, alreadyEnded };

// Every recovery job of this process, each filed with the stop source whose token its runner looks at.
class recoveryJobs {
 public:
  recoveryJobs() = default;
  recoveryJobs(const recoveryJobs&) = delete;
  recoveryJobs& operator=(const recoveryJobs&) = delete;

  // A job of the same id is replaced.
  void file(const recoveryJob& job, std::stop_source stop = {});
  // The job's stop source from now on (its thread's, started once it was filed); a cancel asked for
  // before then is passed on to it. An unknown id is ignored.
  void attachStop(const std::string& id, std::stop_source stop);
  // progress < 0 keeps the last progress; an unknown id is ignored. A change of state starts a new
  // phase, whose bytes are not known yet; a failed job keeps the bytes it had reached, not its speed.
  void update(const std::string& id, jobState state, const std::string& message, int progress);
  // Ends the job failed as its cancel asked, with the text saying what the disk holds.
  void endCancelled(const std::string& id, const std::string& message);
  // The current phase's bytes; an unknown id is ignored.
  void updateBytes(const std::string& id, std::optional<std::int64_t> done, std::optional<std::int64_t> total,
                   std::optional<std::int64_t> perSecond);
  std::optional<recoveryJob> find(const std::string& id) const;
  // Every job, the one filed last first.
  std::vector<recoveryJob> list() const;
  // Asks a job that has not ended to stop; its runner ends it.
  cancelOutcome cancel(const std::string& id);

  // Called once for each job that reaches a final state, with the job as it then is, after the table's
  // lock is let go. Set before the first job starts.
  std::function<void(const recoveryJob&)> onEnded;

 private:
  struct entry {
    recoveryJob job;
    std::stop_source stop;
    std::uint64_t filed = 0;
  };
  void change(const std::string& id, jobState state, const std::string& message, int progress, bool cancelled);

  mutable std::mutex mu_;
  std::map<std::string, entry> jobs_;
  std::uint64_t filed_ = 0;
};

// id, status (jobStateText), progress and, when non-empty, message, in that order; then bytes_done, bytes_total and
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

class jobClaims;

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
  bool held() const { return table_ != nullptr; }

 private:
  friend class jobClaims;
  jobClaims* table_ = nullptr;  // set while held
  std::int64_t disk_ = 0;
  std::string cacheKey_;
};

// The disks and cache files that running jobs hold. Two jobs never write the same disk or the same cache
// file at once: a claim fails, naming what is in use, when a running job holds either. One table serves the
// whole process (the recovery service's), as the disks and files are the process's; it outlives its claims.
class jobClaims {
 public:
  jobClaims() = default;
  jobClaims(const jobClaims&) = delete;
  jobClaims& operator=(const jobClaims&) = delete;

  Result<jobClaim> claim(std::int64_t disk, const std::string& cacheFile);

 private:
  friend class jobClaim;
  void release(std::int64_t disk, const std::string& cacheKey);

  std::mutex mu_;
  std::set<std::int64_t> disks_;
  std::set<std::string> files_;
};

}  // namespace kelvo
