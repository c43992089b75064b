// Counted holds on the PC's waking state; the system is told through the sink, in order, under the count's lock.
#include "foundation/keep_awake.h"

namespace kelvo {

awakeCounter::hold& awakeCounter::hold::operator=(hold&& other) noexcept {
  if (this != &other) {
    release();
    counter_ = other.counter_;
    other.counter_ = nullptr;
  }
  return *this;
}

void awakeCounter::hold::release() {
  if (counter_ == nullptr) return;
  counter_->letGo();
  counter_ = nullptr;
}

awakeCounter::hold awakeCounter::acquire() {
  std::lock_guard lock(mu_);
  // Told under the lock, so that an "on" and an "off" of holds on two threads reach the sink in order.
  if (holds_++ == 0 && sink_) sink_(true);
  return hold(this);
}

void awakeCounter::letGo() {
  std::lock_guard lock(mu_);
  if (holds_ == 0) return;
  if (--holds_ == 0 && sink_) sink_(false);
}

}  // namespace kelvo
