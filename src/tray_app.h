// trayApp: what the tray's tasks share: the config path, the status slot, the enrollment awaiting approval.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace kelvo {

// How saving agent.conf with an administrator's approval went: the user may decline the prompt.
struct elevatedSave {
  enum class outcome { saved, declined, failed };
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

  // Saves an enrollment's record (one line, as the enrollment encodes it) into the machine's agent.conf
  // through a process started with an administrator's approval. Empty when this tray has those rights
  // already. Set before the first page opens.
  std::function<elevatedSave(const std::string& record)> saveConfigElevated;

  // The enrollment that succeeded but could not be saved, kept until it is saved or another replaces it,
  // so that approving the save needs no new sign-in. Empty when none waits.
  void keepPendingEnrollment(std::string record);
  std::string pendingEnrollment() const;
  // Clears the kept record, only when it is still `record` (another sign-in may have replaced it).
  void dropPendingEnrollment(const std::string& record);

 private:
  mutable std::mutex mu_;
  std::string lastErr_;
  std::string lastInfo_;
  std::string pendingEnrollment_;
};

}  // namespace kelvo
