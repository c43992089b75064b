// The job table under its lock, the job's JSON form, and the table of disks and cache files in use.
#include "recovery/jobs.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "foundation/format.h"
#include "foundation/text.h"

namespace kelvo {

namespace {

// File names on Windows ignore letter case, so "A.img" and "a.img" are one file there; the key
// folds case everywhere, which on Linux at worst refuses a job that could have run.
std::string fileKey(const std::string& path) { return toAsciiLower(path); }

// The one place the states have their words.
constexpr std::pair<jobState, std::string_view> kStateTexts[] = {
    {jobState::queued, "queued"},   {jobState::downloading, "downloading"}, {jobState::verifying, "verifying"},
    {jobState::writing, "writing"}, {jobState::validating, "validating"},   {jobState::completed, "completed"},
    {jobState::failed, "failed"},
};

}  // namespace

std::string_view jobStateText(jobState state) {
  for (auto [s, text] : kStateTexts)
    if (s == state) return text;
  return "unknown";
}

bool jobEnded(jobState state) { return state == jobState::completed || state == jobState::failed; }

jobState jobStateOf(diskStep step) {
  switch (step) {
    case diskStep::writing: return jobState::writing;
    case diskStep::readingBack: return jobState::validating;
  }
  return jobState::writing;
}

void recoveryJobs::file(const recoveryJob& job, std::stop_source stop) {
  std::lock_guard lock(mu_);
  jobs_[job.ID] = entry{job, std::move(stop), ++filed_};
}

void recoveryJobs::attachStop(const std::string& id, std::stop_source stop) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  if (it->second.stop.stop_requested()) stop.request_stop();
  it->second.stop = std::move(stop);
}

void recoveryJobs::update(const std::string& id, jobState state, const std::string& message, int progress) {
  change(id, state, message, progress, false);
}

void recoveryJobs::endCancelled(const std::string& id, const std::string& message) {
  change(id, jobState::failed, message, -1, true);
}

void recoveryJobs::change(const std::string& id, jobState state, const std::string& message, int progress,
                          bool cancelled) {
  std::optional<recoveryJob> ended;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    recoveryJob& job = it->second.job;
    const bool wasEnded = jobEnded(job.State);
    if (job.State != state) {
      job.BytesPerSecond.reset();
      if (state != jobState::failed) {
        job.BytesDone.reset();
        job.BytesTotal.reset();
      }
    }
    job.State = state;
    job.Message = message;
    job.Cancelled = cancelled;
    if (progress >= 0) job.Progress = progress;
    if (!wasEnded && jobEnded(state)) ended = job;
  }
  // Outside the lock: whoever hears of the end may read the table.
  if (ended && onEnded) onEnded(*ended);
}

void recoveryJobs::updateBytes(const std::string& id, std::optional<std::int64_t> done,
                               std::optional<std::int64_t> total, std::optional<std::int64_t> perSecond) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  recoveryJob& job = it->second.job;
  job.BytesDone = done;
  job.BytesTotal = total;
  job.BytesPerSecond = perSecond;
}

std::optional<recoveryJob> recoveryJobs::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second.job;
}

std::vector<recoveryJob> recoveryJobs::list() const {
  std::vector<const entry*> entries;
  std::vector<recoveryJob> out;
  std::lock_guard lock(mu_);
  entries.reserve(jobs_.size());
  for (const auto& [id, e] : jobs_) entries.push_back(&e);
  std::ranges::sort(entries, [](const entry* a, const entry* b) { return a->filed > b->filed; });
  out.reserve(entries.size());
  for (const entry* e : entries) out.push_back(e->job);
  return out;
}

cancelOutcome recoveryJobs::cancel(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return cancelOutcome::notFound;
  if (jobEnded(it->second.job.State)) return cancelOutcome::alreadyEnded;
  it->second.stop.request_stop();
  return cancelOutcome::requested;
}

nlohmann::ordered_json recoveryJobJSON(const recoveryJob& job) {
  nlohmann::ordered_json j;
  j["id"] = job.ID;
  j["status"] = jobStateText(job.State);
  j["progress"] = job.Progress;
  if (!job.Message.empty()) j["message"] = job.Message;
  if (job.BytesDone) j["bytes_done"] = *job.BytesDone;
  if (job.BytesTotal) j["bytes_total"] = *job.BytesTotal;
  if (job.BytesPerSecond) j["bytes_per_second"] = *job.BytesPerSecond;
  return j;
}

std::string diskDescription(std::int64_t number, const std::string& name, std::int64_t sizeBytes) {
  // As the page shows it: a disk too small for a tenth of a gigabyte in megabytes.
  const double gib = static_cast<double>(sizeBytes) / (1024.0 * 1024.0 * 1024.0);
  char size[32];
  if (gib < 0.05) {
    std::snprintf(size, sizeof size, "%.1f MB", static_cast<double>(sizeBytes) / (1024.0 * 1024.0));
  } else {
    std::snprintf(size, sizeof size, "%.1f GB", gib);
  }
  return formatText("Disk %d \u2013 %s (%s)", number, name, std::string(size));
}

recoveryNotice jobEndNotice(const recoveryJob& job) {
  const std::string disk = job.Disk.empty() ? std::string("The USB disk") : job.Disk;
  if (job.State == jobState::completed)
    return {recoveryNotice::outcome::completed, "Recovery media created", disk + " is ready to start a computer from."};
  if (job.Cancelled) return {recoveryNotice::outcome::cancelled, "Recovery media cancelled", disk + ": " + job.Message};
  return {recoveryNotice::outcome::failed, "Recovery media failed", disk + ": " + job.Message};
}

void transferRate::add(clock::time_point at, std::int64_t bytesDone) {
  latest_ = {at, bytesDone};
  if (samples_.empty() || at - samples_.back().first >= kSpacing) samples_.emplace_back(at, bytesDone);
  // The oldest sample kept is the newest one at least a window old, so the average always spans the window.
  while (samples_.size() >= 2 && at - samples_[1].first >= kWindow) samples_.pop_front();
}

std::optional<std::int64_t> transferRate::perSecond() const {
  if (!latest_ || samples_.empty()) return std::nullopt;
  const auto span = latest_->first - samples_.front().first;
  if (span < kFirstReading) return std::nullopt;
  const double seconds = std::chrono::duration<double>(span).count();
  return static_cast<std::int64_t>(static_cast<double>(latest_->second - samples_.front().second) / seconds);
}

jobClaim::jobClaim(jobClaim&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), disk_(other.disk_), cacheKey_(std::move(other.cacheKey_)) {}

jobClaim& jobClaim::operator=(jobClaim&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::exchange(other.table_, nullptr);
    disk_ = other.disk_;
    cacheKey_ = std::move(other.cacheKey_);
  }
  return *this;
}

void jobClaim::release() {
  if (table_ == nullptr) return;
  std::exchange(table_, nullptr)->release(disk_, cacheKey_);
}

Result<jobClaim> jobClaims::claim(std::int64_t disk, const std::string& cacheFile) {
  std::string key = fileKey(cacheFile);
  std::lock_guard lock(mu_);
  if (disks_.contains(disk)) return fail(formatText("disk %d is in use by another recovery job", disk));
  if (files_.contains(key))
    return fail(formatText("the recovery image file %s is in use by another recovery job", cacheFile));
  disks_.insert(disk);
  files_.insert(key);
  jobClaim claim;
  claim.table_ = this;
  claim.disk_ = disk;
  claim.cacheKey_ = std::move(key);
  return claim;
}

void jobClaims::release(std::int64_t disk, const std::string& cacheKey) {
  std::lock_guard lock(mu_);
  disks_.erase(disk);
  files_.erase(cacheKey);
}

}  // namespace kelvo
