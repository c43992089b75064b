// Keeping the PC awake, Windows body: SetThreadExecutionState held by a thread that lives while it is on.
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/keep_awake.h"
#include "foundation/tray_log.h"

namespace kelvo {

namespace {

// The execution state belongs to the thread that set it and ends with it: jobs run on threads of their
// own that may end before the last job does, so one thread here holds it for all of them.
struct awakeThread {
  std::mutex mu;
  std::condition_variable changed;
  bool wanted = false;
  std::thread holder;
};

awakeThread& holderState() {
  static awakeThread* state = new awakeThread;  // used to the process's last moment
  return *state;
}

}  // namespace

// Called in order by the process's counter, never twice the same way in a row.
void systemAwake(bool on) {
  awakeThread& state = holderState();
  if (on) {
    {
      std::lock_guard lock(state.mu);
      state.wanted = true;
    }
    if (state.holder.joinable()) state.holder.join();  // one that was told off and is ending
    state.holder = std::thread([&state] {
      // ES_SYSTEM_REQUIRED alone would only reset the idle timer once; with ES_CONTINUOUS it stays in effect
      // until the next ES_CONTINUOUS call.
      if (SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0)
        logDebug("awake: SetThreadExecutionState failed");
      std::unique_lock lock(state.mu);
      state.changed.wait(lock, [&state] { return !state.wanted; });
      SetThreadExecutionState(ES_CONTINUOUS);
    });
    return;
  }
  {
    std::lock_guard lock(state.mu);
    state.wanted = false;
  }
  state.changed.notify_all();
  if (state.holder.joinable()) state.holder.join();
}

}  // namespace kelvo
