// trayApp: the status message slot and the enrollment waiting for approval, under its lock.
#include "tray_app.h"

namespace kelvo {

void trayApp::setErr(std::string text) {
  std::lock_guard lock(mu_);
  lastErr_ = std::move(text);
  lastInfo_.clear();
}

void trayApp::setInfo(std::string text) {
  std::lock_guard lock(mu_);
  lastInfo_ = std::move(text);
  lastErr_.clear();
}

std::string trayApp::lastErrInfo() const {
  std::lock_guard lock(mu_);
  return lastErr_.empty() ? lastInfo_ : lastErr_;
}

void trayApp::keepPendingEnrollment(std::string record) {
  std::lock_guard lock(mu_);
  pendingEnrollment_ = std::move(record);
}

std::string trayApp::pendingEnrollment() const {
  std::lock_guard lock(mu_);
  return pendingEnrollment_;
}

void trayApp::dropPendingEnrollment(const std::string& record) {
  std::lock_guard lock(mu_);
  if (pendingEnrollment_ == record) pendingEnrollment_.clear();
}

}  // namespace kelvo
