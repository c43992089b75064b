// recoveryService: the recovery jobs of this process and all they share: the job table, the disks and cache
// files in use, the writers running, the PC held awake, and the jobs' threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "foundation/error.h"
#include "foundation/keep_awake.h"
#include "recovery/job_runner.h"
#include "recovery/jobs.h"
#include "recovery/writer_client.h"

namespace kelvo {

// What a start asks for, as the page sends it.
struct recoveryStartRequest {
  std::int64_t DiskNumber = 0;
  std::string ImageURL;
  std::string Checksum;
  std::optional<std::int64_t> ImageSize;  // the size the image unpacks to, when known
  // A file on this PC instead of an address ("image_path"), as typed or pasted.
  std::string ImagePath;
  // The size of the file as downloaded, from the provider's manifest; never read from a body.
  std::optional<std::int64_t> DownloadSize;
};

// Each job runs on a thread of the service's own, whose stop token is the job's cancel. Destroying the
// service stops every job in order (each ends cancelled, its writer told) and waits for their threads.
class recoveryService {
 public:
  // `awake` is told when the first job starts and the last one ends (systemAwake in the product).
  explicit recoveryService(jobRunnerSettings settings, awakeSink awake = systemAwake);
  ~recoveryService() { stop(); }
  recoveryService(const recoveryService&) = delete;
  recoveryService& operator=(const recoveryService&) = delete;

  recoveryJobs& jobs() { return jobs_; }
  const recoveryJobs& jobs() const { return jobs_; }
  const jobRunnerSettings& settings() const { return settings_; }
  // Told of the disks with a writer running (writerActivity); replaces any earlier observer.
  void onWriterActivity(std::function<void(const std::string& reason)> observer);

  // Checks the request (checkStartRequest or checkLocalStartRequest, the disk among the listed USB disks,
  // the provider's manifest for its image, the disk and cache file free), files a queued job and starts its
  // thread. The job's id, or why nothing was started.
  Result<std::string> start(recoveryStartRequest request);

  // The tray quits: asks every job to stop and waits for their threads; a start after this is refused. A
  // job whose writer is writing lets it go instead of cancelling it: the writer finishes the disk alone.
  void stop();

 private:
  struct jobThread {
    std::shared_ptr<std::atomic<bool>> over;  // the run has returned: joining the thread does not wait
    std::jthread thread;
  };

  const jobRunnerSettings settings_;
  awakeCounter awake_;
  writerActivity activity_;
  jobClaims claims_;
  recoveryJobs jobs_;
  std::mutex mu_;
  bool stopped_ = false;
  std::stop_source quit_;  // asked for by stop(), before each job's own stop
  std::list<jobThread> threads_;
};

}  // namespace kelvo
