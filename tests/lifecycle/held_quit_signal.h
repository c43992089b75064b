// A quit signal made and set from outside the trays, as another account could, for the quit signal's tests.
#pragma once

#include <memory>
#include <string>

namespace kelvo::testing {

// Makes the signal `name` (Windows: an event that lets everyone do everything; POSIX: the file) and
// sets it; clear() and set() change it as its maker can. Gone with the object.
class heldQuitSignal {
 public:
  explicit heldQuitSignal(const std::string& name);
  ~heldQuitSignal();
  heldQuitSignal(const heldQuitSignal&) = delete;
  heldQuitSignal& operator=(const heldQuitSignal&) = delete;
  bool made() const;
  void clear();
  void set();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace kelvo::testing
