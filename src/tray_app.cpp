// trayApp: the status message slot and the recovery job registry under their locks.
#include "tray_app.h"

#include <algorithm>

namespace kelvo {

void trayApp::setErr(std::string text) {
  std::lock_guard lock(mu);
  lastErr = std::move(text);
  lastInfo.clear();
}

void trayApp::setInfo(std::string text) {
  std::lock_guard lock(mu);
  lastInfo = std::move(text);
  lastErr.clear();
}

std::string trayApp::lastErrInfo() const {
  std::lock_guard lock(mu);
  return lastErr.empty() ? lastInfo : lastErr;
}

bool recoveryJobEnded(const std::string& status) { return status == "completed" || status == "failed"; }

void trayApp::storeRecoveryJob(const recoveryJob& job, cancelToken cancel) {
  std::lock_guard lock(recoveryMu);
  if (!recoveryJobs) recoveryJobs = std::make_unique<std::map<std::string, jobEntry>>();
  (*recoveryJobs)[job.ID] = jobEntry{job, std::move(cancel), ++recoveryFiled};
}

void trayApp::updateRecoveryJob(const std::string& id, const std::string& status, const std::string& message,
                                int progress) {
  std::optional<recoveryJob> ended;
  {
    std::lock_guard lock(recoveryMu);
    if (!recoveryJobs) return;
    auto it = recoveryJobs->find(id);
    if (it == recoveryJobs->end()) return;
    recoveryJob& job = it->second.job;
    const bool wasEnded = recoveryJobEnded(job.Status);
    if (job.Status != status) {
      job.BytesPerSecond.reset();
      if (status != "failed") {
        job.BytesDone.reset();
        job.BytesTotal.reset();
      }
    }
    job.Status = status;
    job.Message = message;
    if (progress >= 0) job.Progress = progress;
    if (!wasEnded && recoveryJobEnded(status)) ended = job;
  }
  // Outside the lock: whoever hears of the end may read the registry.
  if (ended && onRecoveryJobEnded) onRecoveryJobEnded(*ended);
}

void trayApp::updateRecoveryBytes(const std::string& id, std::optional<std::int64_t> done,
                                  std::optional<std::int64_t> total, std::optional<std::int64_t> perSecond) {
  std::lock_guard lock(recoveryMu);
  if (!recoveryJobs) return;
  auto it = recoveryJobs->find(id);
  if (it == recoveryJobs->end()) return;
  recoveryJob& job = it->second.job;
  job.BytesDone = done;
  job.BytesTotal = total;
  job.BytesPerSecond = perSecond;
}

std::optional<recoveryJob> trayApp::getRecoveryJob(const std::string& id) const {
  std::lock_guard lock(recoveryMu);
  if (!recoveryJobs) return std::nullopt;
  auto it = recoveryJobs->find(id);
  if (it == recoveryJobs->end()) return std::nullopt;
  return it->second.job;
}

std::vector<recoveryJob> trayApp::listRecoveryJobs() const {
  std::vector<const jobEntry*> entries;
  std::vector<recoveryJob> out;
  std::lock_guard lock(recoveryMu);
  if (!recoveryJobs) return out;
  for (const auto& [id, entry] : *recoveryJobs) entries.push_back(&entry);
  std::ranges::sort(entries, [](const jobEntry* a, const jobEntry* b) { return a->filed > b->filed; });
  out.reserve(entries.size());
  for (const jobEntry* e : entries) out.push_back(e->job);
  return out;
}

cancelOutcome trayApp::cancelRecoveryJob(const std::string& id) {
  std::lock_guard lock(recoveryMu);
  if (!recoveryJobs) return cancelOutcome::notFound;
  auto it = recoveryJobs->find(id);
  if (it == recoveryJobs->end()) return cancelOutcome::notFound;
  if (recoveryJobEnded(it->second.job.Status)) return cancelOutcome::alreadyEnded;
  it->second.cancel.request();
  return cancelOutcome::requested;
}

}  // namespace kelvo
