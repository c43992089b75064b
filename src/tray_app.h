// trayApp: the state the tray's tasks share, and the locks that guard it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo {

struct recoveryJob {
  recoveryJob() = default;
  recoveryJob(std::string id, std::string status, int progress, std::string message)
      : ID(std::move(id)), Status(std::move(status)), Progress(progress), Message(std::move(message)) {}

  std::string ID;
  std::string Status;
  int Progress = 0;
  std::string Message;
  // Where the current phase stands in bytes; unset while unknown.
  std::optional<std::int64_t> BytesDone;
  std::optional<std::int64_t> BytesTotal;
  std::optional<std::int64_t> BytesPerSecond;
  // The disk the job writes, as the user knows it ("Disk 1 \u2013 SanDisk Ultra (28.7 GB)"); not shown in
  // the job's JSON.
  std::string Disk;
  bool operator==(const recoveryJob&) const = default;
};

// A request to stop one job, shared by whoever asks and the job's loops, which look at it between
// pieces. Copies share one flag.
class cancelToken {
 public:
  cancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void request() const { flag_->store(true); }
  bool requested() const { return flag_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// How a start with an administrator's rights went: the user may decline the prompt.
struct elevatedStart {
  enum class outcome { started, declined, failed } Outcome;
  std::string Error;  // failed: why
};

enum class cancelOutcome { requested, notFound, alreadyEnded };

// "completed" and "failed" are final.
bool recoveryJobEnded(const std::string& status);

class trayApp {
 public:
  explicit trayApp(std::string configPath) : configPath(std::move(configPath)) {}
  trayApp(const trayApp&) = delete;
  trayApp& operator=(const trayApp&) = delete;

  const std::string configPath;

  void setErr(std::string text);
  void setInfo(std::string text);
  std::string lastErrInfo() const;

  // The recovery job registry. A job is filed with the token its runner looks at.
  void storeRecoveryJob(const recoveryJob& job, cancelToken cancel = {});
  // progress < 0 keeps the last progress; an unknown id is ignored. A change of status starts a new
  // phase, whose bytes are not known yet; a failed job keeps the bytes it had reached, not its speed.
  void updateRecoveryJob(const std::string& id, const std::string& status, const std::string& message, int progress);
  // The current phase's bytes; an unknown id is ignored.
  void updateRecoveryBytes(const std::string& id, std::optional<std::int64_t> done, std::optional<std::int64_t> total,
                           std::optional<std::int64_t> perSecond);
  std::optional<recoveryJob> getRecoveryJob(const std::string& id) const;
  // Every job of this process, the one filed last first.
  std::vector<recoveryJob> listRecoveryJobs() const;
  // Asks a job that has not ended to stop; its runner ends it.
  cancelOutcome cancelRecoveryJob(const std::string& id);
  // Called once for each job that reaches a final state, with the job as it then is, after the
  // registry lock is let go. Set before the first job starts.
  std::function<void(const recoveryJob&)> onRecoveryJobEnded;
  // Starts this program again with an administrator's rights, to take over from this tray and open the
  // sign-in page there. Empty when this tray has those rights already. Set before the first page opens.
  std::function<elevatedStart()> startElevated;

 private:
  struct jobEntry {
    recoveryJob job;
    cancelToken cancel;
    std::uint64_t filed = 0;
  };
  mutable std::mutex mu;
  std::string lastErr;
  std::string lastInfo;
  mutable std::mutex recoveryMu;
  std::unique_ptr<std::map<std::string, jobEntry>> recoveryJobs;
  std::uint64_t recoveryFiled = 0;
};

}  // namespace kelvo
