// Handing the tray over to a start with more rights: the running tray quits when such a start asks it to.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lifecycle/single_instance.h"

namespace kelvo {

// The running tray's ear for a request to quit, under a per-user name; listening ends when it goes.
// Windows: a named event in the session's own namespace, owned by the user and open to the user,
// Administrators and SYSTEM alone. POSIX: a FIFO of mode 0600 beside the lock, never opened through a
// link, and used only while it is a FIFO of this user's.
class quitRequests {
 public:
  virtual ~quitRequests() = default;
};

// Calls `onRequest` (on a thread of its own) each time another start asks; nullptr when it cannot listen.
[[nodiscard]] std::unique_ptr<quitRequests> listenForQuitRequests(const std::string& name,
                                                                  std::function<void()> onRequest);

// Asks the tray listening under `name` to quit; false when none listens.
bool requestQuit(const std::string& name);

// The account of the tray listening under `name` (Windows: the owner SID of its event; POSIX: the owner
// uid of its FIFO), and this process's own, in the same form; nullopt when none listens or it cannot
// be told.
std::optional<std::string> listenerAccount(const std::string& name);
std::string thisAccount();

// What a start does when it finds the single-instance guard and the facts about it.
enum class startDecision {
  run,             // the guard was free: this start is the tray
  alreadyRunning,  // a tray runs and this start has no more rights: it ends
  handOver,        // the running tray is this account's, without the rights this start has: it is asked to quit
  otherAccount,    // the running tray is another account's, or cannot be told: it is left alone
};
startDecision decideStart(bool first, bool elevated, const std::optional<std::string>& listener,
                          const std::string& self);

// The single-instance guard for a start. When another tray of the same account holds it and this start
// is elevated, that tray is asked to quit and the guard is taken once it has gone, waiting at most
// `wait`. Any other start finding the guard held gets a guard whose first() is false; one as another
// account (an administrator's over the user's shoulder) logs why it leaves the running tray alone.
[[nodiscard]] std::unique_ptr<singleInstance> claimInstance(const std::string& name, bool elevated,
                                                            std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace kelvo
