// The recovery service: a start checked and filed, each job on a thread of its own, all stopped in order.
#include "recovery/recovery_service.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/crypto.h"
#include "foundation/format.h"
#include "foundation/text.h"
#include "recovery/image_download.h"
#include "recovery/recovery_api.h"
#include "writer/disk_list.h"

namespace kelvo {

namespace {

std::string newJobID() {
  auto uuid = newUUIDv4();
  if (uuid && !isBlank(*uuid)) return *uuid;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return formatText("job-%d", static_cast<std::int64_t>(ns.count()));
}

}  // namespace

recoveryService::recoveryService(jobRunnerSettings settings, awakeSink awake)
    : settings_(std::move(settings)), awake_(std::move(awake)) {}

void recoveryService::onWriterActivity(std::function<void(const std::string& reason)> observer) {
  activity_.observe(std::move(observer));
}

Result<std::string> recoveryService::start(recoveryStartRequest request) {
  // A file on this PC, or an address; the provider's image has its checksum from its signed manifest.
  const bool local = !request.ImagePath.empty();
  const bool fromManifest = !local && isProviderImage(request.ImageURL, settings_.provider);
  auto source = local ? checkLocalStartRequest(request) : checkStartRequest(request, fromManifest);
  if (!source) return fail(source.error());
  (local ? request.ImagePath : request.ImageURL) = std::move(*source);
  // Only a disk the listing reports as an online USB disk can be written.
  auto disks = listRemovableDisks();
  const std::int64_t diskNumber = request.DiskNumber;
  auto chosen = disks ? std::ranges::find_if(*disks, [&](const recoveryDisk& d) { return d.Number == diskNumber; })
                      : std::vector<recoveryDisk>::iterator{};
  if (!disks || chosen == disks->end()) return fail(formatText("disk %d is not a listed USB disk", diskNumber));
  // The manifest is fetched and checked before any job exists: each fault refuses the start.
  if (fromManifest) {
    if (auto applied = applyProviderManifest(request, settings_.provider); !applied) return fail(applied.error());
  }
  auto claim =
      claims_.claim(diskNumber, cacheFilePath(settings_.cacheDir, local ? request.ImagePath : request.ImageURL));
  if (!claim) return fail(claim.error());

  std::lock_guard lock(mu_);
  if (stopped_) return fail("the tray is quitting: no recovery job starts now");
  std::string id = newJobID();
  recoveryJob job{id, jobState::queued, 0, ""};
  job.Disk = diskDescription(chosen->Number, chosen->Name, chosen->SizeBytes);
  // Filed before its thread starts, which reports into it from its first moment.
  jobs_.file(job);
  recoveryOrder order{
      .ID = id,
      .Disk = *chosen,
      .ImageURL = request.ImageURL,
      .Checksum = request.Checksum,
      .Origin = {.LocalPath = request.ImagePath, .DownloadSize = request.DownloadSize, .ImageSize = request.ImageSize}};
  jobHolds holds{
      .claim = std::move(*claim), .awake = awake_.acquire(), .activity = &activity_, .quit = quit_.get_token()};
  try {
    // Threads whose run is over are joined now, so that they do not pile up over a long session.
    std::erase_if(threads_, [](const jobThread& t) { return t.over->load(); });
    auto over = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([this, order = std::move(order), holds = std::move(holds), over](std::stop_token stop) mutable {
      recoveryJobRun(jobs_, settings_, std::move(order), std::move(stop), std::move(holds)).run();
      over->store(true);
    });
    jobs_.attachStop(id, thread.get_stop_source());
    threads_.push_back({std::move(over), std::move(thread)});
  } catch (const std::system_error& e) {
    jobs_.update(id, jobState::failed, formatText("cannot start the recovery job: %s", e.what()), -1);
  }
  return id;
}

void recoveryService::stop() {
  std::list<jobThread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    threads.swap(threads_);
  }
  // A write under way is let go first; then every job is asked, so that they all stop at once; each thread
  // is joined as it goes.
  quit_.request_stop();
  for (auto& t : threads) t.thread.request_stop();
  threads.clear();
}

}  // namespace kelvo
