// One recovery job's phases in order: the writer started, the image downloaded into the cache and
// checked, then written onto the disk by the writer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "foundation/keep_awake.h"
#include "recovery/image_download.h"
#include "recovery/image_manifest.h"
#include "recovery/jobs.h"
#include "recovery/writer_client.h"
#include "writer/disk_vocabulary.h"

namespace kelvo {

// What the runner touches outside itself.
struct jobRunnerSettings {
  std::string cacheDir;
  int stallSeconds = kDownloadStallSeconds;
  // The privileged step; the product's starts a writer process. Empty: every job fails before its download.
  writerStarter startWriter;
  // The provider's image whose start takes its signed manifest; the product's is built in. Unset: none.
  providerImage provider;
};

// Where a job's image comes from besides its address.
struct imageOrigin {
  std::string LocalPath{};                     // a file on this PC, copied into the cache instead of a download
  std::optional<std::int64_t> DownloadSize{};  // the provider's manifest's size of the download
  std::optional<std::int64_t> ImageSize{};     // the size the image unpacks to, when known: a claim the writer checks
};

// One job as it was asked for.
struct recoveryOrder {
  std::string ID{};     // the job's id in the table
  recoveryDisk Disk{};  // as listed when the job started, so that the writer can tell when the number names another
  std::string ImageURL{};
  std::string Checksum{};  // empty: none
  imageOrigin Origin{};
};

// What a job holds for as long as it runs, given by whoever owns it (the recovery service).
struct jobHolds {
  // The disk and the cache file; let go just before the last report. Empty: nothing held.
  jobClaim claim{};
  // Keeps the PC from sleeping mid-download or mid-write. Empty: no hold.
  awakeCounter::hold awake{};
  // Told when the job's writer process starts and ends. None: nobody.
  writerActivity* activity = nullptr;
  // Asked for when the tray quits, before the job's own stop: a write under way is let go rather than
  // cancelled (the writer finishes the disk on its own); anything before the write stops as on a cancel.
  std::stop_token quit{};
};

// What the product runs with: this account's folder of the cache under ProgramData, 60 s, the privileged step in a
// writer process of its own.
jobRunnerSettings productRunnerSettings();

// One job from "downloading" to "completed" or "failed", reported through the job table with the bytes and pace of
// each phase: the writer started, the image fetched (or a local file copied) into the cache, its size and checksum
// verified, then written by the writer. A stop request ends the job failed and cancelled, with "cancelled" or, once
// the write has begun, the writer's text for what the disk holds. While the writer's approval prompt is open the job
// is "queued" with kAwaitingApprovalText, and a stop ends it at once.
class recoveryJobRun {
 public:
  recoveryJobRun(recoveryJobs& jobs, const jobRunnerSettings& settings, recoveryOrder order, std::stop_token stop = {},
                 jobHolds holds = {});
  recoveryJobRun(const recoveryJobRun&) = delete;
  recoveryJobRun& operator=(const recoveryJobRun&) = delete;

  // The whole job, on the calling thread; returns once it has reached its final state.
  void run();

 private:
  // Each phase returns false once it has ended the job.
  bool startWriter();
  std::optional<sha256Digest> fetch();
  bool verify(const sha256Digest& digest);
  void write(const sha256Digest& digest);

  // The job's final reports; the claim goes first, so that whoever sees the final state can start the next job.
  void finish(jobState state, const std::string& message, int progress);
  void failWith(const std::string& message) { finish(jobState::failed, message, -1); }
  void endCancelled(const std::string& message);
  // Ends the job cancelled when a stop was asked for.
  bool cancelled();
  void report(jobState state, const char* message, int percent) { jobs_.update(order_.ID, state, message, percent); }
  void reportBytes(std::int64_t done, std::optional<std::int64_t> total);

  recoveryJobs& jobs_;
  const jobRunnerSettings& settings_;
  const recoveryOrder order_;
  const std::stop_token stop_;
  jobHolds holds_;
  const bool local_;
  const std::string cacheFile_;
  std::unique_ptr<diskWriter> writer_;
  transferRate rate_;  // each phase counts its bytes and its pace afresh
};

}  // namespace kelvo
