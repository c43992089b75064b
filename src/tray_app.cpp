// trayApp: the status message slot under its lock.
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

}  // namespace kelvo
