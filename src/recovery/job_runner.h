// One recovery job's phases in order: the writer started, the image downloaded into the cache and
// checked, then written onto the disk by the writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/keep_awake.h"
#include "recovery/cancel_token.h"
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
  // Held from the job's start to its end, so that the PC does not sleep mid-download or mid-write. None: no hold.
  awakeCounter* awake = nullptr;
  // The provider's image whose start takes its signed manifest; the product's is built in. Unset: none.
  providerImage provider;
};

// Where a job's image comes from besides its address.
struct imageOrigin {
  std::string LocalPath;                     // a file on this PC, copied into the cache instead of a download
  std::optional<std::int64_t> DownloadSize;  // the provider's manifest's size of the download
  std::optional<std::int64_t> ImageSize;     // the size the image unpacks to, when known: a claim the writer checks
};

// What the product runs with: this account's folder of the cache under ProgramData, 60 s, the privileged step in a
// writer process of its own, and the process's hold on the PC's waking state.
jobRunnerSettings productRunnerSettings();

// The job from "downloading" to "completed" or "failed", reported through the job table with the bytes
// and pace of each phase. The claim, when given, is let go just before the last report. A cancel ends
// the job failed and cancelled, with "cancelled" or, once the write has begun, cancelledWriteText. While the
// writer's approval prompt is open the job is "queued" with kAwaitingApprovalText, and a cancel ends it at once.
// A local file in the origin is copied instead of the download; a download size there is checked.
void runRecoveryJob(recoveryJobs& jobs, const jobRunnerSettings& settings, const std::string& id,
                    const recoveryDisk& disk, const std::string& imageURL, const std::string& checksum,
                    jobClaim claim = {}, cancelToken cancel = {}, const imageOrigin& origin = {});

}  // namespace kelvo
