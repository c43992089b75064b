// trayApp: the status message slot under its lock.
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

}  // namespace kelvo
