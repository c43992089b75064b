// Handing the tray over to a start with more rights: the running tray quits when such a start asks it to.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "tray/single_instance.h"

namespace kelvo {

// The running tray's ear for a request to quit, under a per-user name; listening ends when it goes.
// Windows: a named event in the session's own namespace. POSIX: a FIFO of mode 0600 beside the lock.
class quitRequests {
 public:
  virtual ~quitRequests() = default;
};

// Calls `onRequest` (on a thread of its own) each time another start asks; nullptr when it cannot listen.
std::unique_ptr<quitRequests> listenForQuitRequests(const std::string& name, std::function<void()> onRequest);

// Asks the tray listening under `name` to quit; false when none listens.
bool requestQuit(const std::string& name);

// The single-instance guard for a start. When another tray holds it and this start is elevated, that
// tray is asked to quit and the guard is taken once it has gone, waiting at most `wait`. A start with
// the same or lower rights gets a guard whose first() is false, as before.
std::unique_ptr<singleInstance> claimInstance(const std::string& name, bool elevated,
                                              std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace kelvo
