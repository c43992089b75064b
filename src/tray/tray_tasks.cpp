// The clock, the click rendezvous and the task threads of the tray.
#include "tray/tray_tasks.h"

namespace kelvo {

bool steadyTrayClock::sleepUntil(time_point t) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, t, [&] { return stopped_; });
  return !stopped_;
}

void steadyTrayClock::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool clickBox::offer(int entry) {
  {
    std::lock_guard lock(mu_);
    if (!waiting_ || pending_ || closed_) return false;
    pending_ = entry;
  }
  cv_.notify_all();
  return true;
}

std::optional<int> clickBox::wait() {
  std::unique_lock lock(mu_);
  waiting_ = true;
  cv_.wait(lock, [&] { return pending_.has_value() || closed_; });
  waiting_ = false;
  if (closed_) return std::nullopt;
  int entry = *pending_;
  pending_.reset();
  return entry;
}

bool clickBox::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_ && !pending_;
}

void clickBox::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void trayTasks::spawn(std::function<void()> task) {
  std::lock_guard lock(mu_);
  threads_.emplace_back(std::move(task));
}

void trayTasks::stop() {
  clock_.stop();
  clicks_.close();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

}  // namespace kelvo
