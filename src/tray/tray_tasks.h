// The tray's own tasks: the clock they wait on, the click rendezvous, and the threads that run them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kelvo {

// Every wait of the tray's tasks goes through this, so tests can run them without real time passing.
class trayClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~trayClock() = default;
  virtual time_point now() = 0;
  // Waits until `t`; false when the tasks are being stopped.
  virtual bool sleepUntil(time_point t) = 0;
  // A one-off wait (the delayed opener, the pause of a restart); false when the tasks are being stopped.
  virtual bool pause(std::chrono::milliseconds d) = 0;
  // Wakes every waiter with false, now and later.
  virtual void stop() = 0;
};

// The steady clock of the machine.
class steadyTrayClock final : public trayClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleepUntil(time_point t) override;
  bool pause(std::chrono::milliseconds d) override { return sleepUntil(now() + d); }
  void stop() override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Hands a clicked entry to the event loop. A click is taken only while the loop waits for one and
// nothing else is pending: clicks during an action are dropped, never queued.
class clickBox {
 public:
  bool offer(int entry);
  // The next click; nullopt once closed.
  std::optional<int> wait();
  bool waiting() const;
  void close();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool closed_ = false;
  std::optional<int> pending_;
};

// Owns the threads of the tray's tasks. The program never stops them (they end with the process);
// tests call stop() to wake and join them.
class trayTasks {
 public:
  explicit trayTasks(trayClock& clock) : clock_(clock) {}
  ~trayTasks() { stop(); }
  trayTasks(const trayTasks&) = delete;
  trayTasks& operator=(const trayTasks&) = delete;

  void spawn(std::function<void()> task);
  trayClock& clock() { return clock_; }
  clickBox& clicks() { return clicks_; }
  void stop();

 private:
  trayClock& clock_;
  clickBox clicks_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace kelvo
