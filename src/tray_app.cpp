// trayApp: the status message slot and the recovery job registry under their locks.
#include "tray_app.h"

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

void trayApp::storeRecoveryJob(const recoveryJob& job) {
  std::lock_guard lock(recoveryMu);
  if (!recoveryJobs) recoveryJobs = std::make_unique<std::map<std::string, recoveryJob>>();
  (*recoveryJobs)[job.ID] = job;
}

void trayApp::updateRecoveryJob(const std::string& id, const std::string& status, const std::string& message,
                                int progress) {
  std::lock_guard lock(recoveryMu);
  if (!recoveryJobs) return;
  auto it = recoveryJobs->find(id);
  if (it == recoveryJobs->end()) return;
  it->second.Status = status;
  it->second.Message = message;
  if (progress >= 0) it->second.Progress = progress;
}

std::optional<recoveryJob> trayApp::getRecoveryJob(const std::string& id) const {
  std::lock_guard lock(recoveryMu);
  if (!recoveryJobs) return std::nullopt;
  auto it = recoveryJobs->find(id);
  if (it == recoveryJobs->end()) return std::nullopt;
  return it->second;
}

}  // namespace kelvo
