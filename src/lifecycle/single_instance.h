// One tray per user: the first start holds a per-user lock for the life of the process.
#pragma once

#include <memory>
#include <string>

namespace kelvo {

inline constexpr const char* kTrayInstanceName = "KelvoBackupTray";

class singleInstance {
 public:
  // Claims the lock called `name` for the current user. When it cannot be set up at all the start
  // counts as the first, so a broken lock never keeps the tray from starting.
  explicit singleInstance(const std::string& name = kTrayInstanceName);
  ~singleInstance();
  singleInstance(const singleInstance&) = delete;
  singleInstance& operator=(const singleInstance&) = delete;

  // False when another process (or object) of the same user already holds the lock.
  bool first() const { return first_; }

 private:
  struct handle;
  std::unique_ptr<handle> handle_;
  bool first_ = true;
};

}  // namespace kelvo
