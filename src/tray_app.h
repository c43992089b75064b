// trayApp: the state the tray's tasks share, and the locks that guard it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelvo {

struct recoveryJob {
  std::string ID;
  std::string Status;
  int Progress = 0;
  std::string Message;
  bool operator==(const recoveryJob&) const = default;
};

class trayApp {
 public:
  explicit trayApp(std::string configPath) : configPath(std::move(configPath)) {}
  trayApp(const trayApp&) = delete;
  trayApp& operator=(const trayApp&) = delete;

  const std::string configPath;
  std::once_flag httpOnce;
  std::string httpAddr;  // "127.0.0.1:PORT"; written once inside httpOnce

  void setErr(std::string text);
  void setInfo(std::string text);
  std::string lastErrInfo() const;

  // The recovery job registry.
  void storeRecoveryJob(const recoveryJob& job);
  // progress < 0 keeps the last progress; an unknown id is ignored.
  void updateRecoveryJob(const std::string& id, const std::string& status, const std::string& message, int progress);
  std::optional<recoveryJob> getRecoveryJob(const std::string& id) const;

 private:
  mutable std::mutex mu;
  std::string lastErr;
  std::string lastInfo;
  mutable std::mutex recoveryMu;
  std::unique_ptr<std::map<std::string, recoveryJob>> recoveryJobs;
};

}  // namespace kelvo
