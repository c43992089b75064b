// Taking the single-instance guard over from a running tray with fewer rights.
#include "lifecycle/handover.h"

#include <thread>

#include "foundation/tray_log.h"

namespace kelvo {

startDecision decideStart(bool first, bool elevated, const std::optional<std::string>& listener,
                          const std::string& self) {
  if (first) return startDecision::run;
  if (!elevated) return startDecision::alreadyRunning;
  // Handing the user's tray to another account would run the user's pages as that account.
  if (!listener || listener->empty() || *listener != self) return startDecision::otherAccount;
  return startDecision::handOver;
}

std::unique_ptr<singleInstance> claimInstance(const std::string& name, bool elevated, std::chrono::milliseconds wait) {
  auto instance = std::make_unique<singleInstance>(name);
  const bool first = instance->first();
  // Only an unelevated tray listens: one that is elevated too keeps running, and this start ends.
  const std::optional<std::string> listener = first || !elevated ? std::nullopt : listenerAccount(name);
  const std::string self = thisAccount();
  switch (decideStart(first, elevated, listener, self)) {
    case startDecision::run:
    case startDecision::alreadyRunning: return instance;
    case startDecision::otherAccount:
      if (listener)
        logDebug("main: the running tray belongs to another account (%s); this elevated start as %s leaves it alone",
                 *listener, self);
      return instance;
    case startDecision::handOver: break;
  }
  if (!requestQuit(name)) return instance;
  logDebug("main: asked the running tray to hand over to this elevated start");
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    instance.reset();  // a held guard would keep the name alive for the next try
    instance = std::make_unique<singleInstance>(name);
    if (instance->first()) return instance;
  }
  return instance;
}

}  // namespace kelvo
