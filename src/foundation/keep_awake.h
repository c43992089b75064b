// Keeping the PC from sleeping while work that must not be interrupted runs: counted holds, the system told
// when the first is taken and when the last goes.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>

namespace kelvo {

// Told true when the first hold is taken and false when the last one goes.
using awakeSink = std::function<void(bool on)>;

// The system's side. Windows: SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) while on; the
// state belongs to the thread that sets it, so a thread of its own sets it and lives until off. POSIX: the
// terminal tray prints "awake: on" and "awake: off".
void systemAwake(bool on);

// Holds that overlap (two jobs at once) count as one for the sink: on with the first, off with the last.
class awakeCounter {
 public:
  explicit awakeCounter(awakeSink sink) : sink_(std::move(sink)) {}
  awakeCounter(const awakeCounter&) = delete;
  awakeCounter& operator=(const awakeCounter&) = delete;

  // One hold, let go when it is destroyed; an empty one (no counter) holds nothing.
  class hold {
   public:
    hold() = default;
    explicit hold(awakeCounter* counter) : counter_(counter) {}
    ~hold() { release(); }
    hold(hold&& other) noexcept : counter_(other.counter_) { other.counter_ = nullptr; }
    hold& operator=(hold&& other) noexcept;
    hold(const hold&) = delete;
    hold& operator=(const hold&) = delete;
    void release();

   private:
    awakeCounter* counter_ = nullptr;
  };

  [[nodiscard]] hold acquire();

 private:
  void letGo();

  std::mutex mu_;
  std::size_t holds_ = 0;
  awakeSink sink_;
};

}  // namespace kelvo
