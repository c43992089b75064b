// trayApp: what the tray's tasks share: the config path, the status message slot under its lock, the elevated start.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace kelvo {

// How a start with an administrator's rights went: the user may decline the prompt.
struct elevatedStart {
  enum class outcome { started, declined, failed };
  outcome Outcome = outcome::failed;
  std::string Error;  // failed: why
};

class trayApp {
 public:
  explicit trayApp(std::string configPath) : configPath(std::move(configPath)) {}
  trayApp(const trayApp&) = delete;
  trayApp& operator=(const trayApp&) = delete;

  const std::string configPath;

  void setErr(std::string text);
  void setInfo(std::string text);
  std::string lastErrInfo() const;

  // Starts this program again with an administrator's rights, to take over from this tray and open the
  // sign-in page there. Empty when this tray has those rights already. Set before the first page opens.
  std::function<elevatedStart()> startElevated;

 private:
  mutable std::mutex mu_;
  std::string lastErr_;
  std::string lastInfo_;
};

}  // namespace kelvo
