// Taking the single-instance guard over from a running tray with fewer rights.
#include "tray/handover.h"

#include <thread>

#include "foundation/tray_log.h"

namespace kelvo {

std::unique_ptr<singleInstance> claimInstance(const std::string& name, bool elevated, std::chrono::milliseconds wait) {
  auto instance = std::make_unique<singleInstance>(name);
  if (instance->first() || !elevated) return instance;
  // Only an unelevated tray listens: one that is elevated too keeps running, and this start ends.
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
