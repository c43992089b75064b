// Platform-independent helpers of the crypto facility.
#include "foundation/crypto.h"

#include <system_error>

namespace kelvo {

sha256Beside::~sha256Beside() {
  if (!worker_) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_->join();
}

void sha256Beside::waitIdle(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [this] { return !pending_; });
}

void sha256Beside::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ || stopping_; });
    if (!pending_) return;
    const std::span<const char> piece = piece_;
    lock.unlock();
    digest_.update(piece.data(), piece.size());
    lock.lock();
    pending_ = false;
    changed_.notify_all();
  }
}

void sha256Beside::add(std::span<const char> piece) {
  if (!worker_) {
    try {
      worker_.emplace([this] { work(); });
    } catch (const std::system_error&) {
      digest_.update(piece.data(), piece.size());
      return;
    }
  }
  {
    std::unique_lock lock(mu_);
    waitIdle(lock);
    piece_ = piece;
    pending_ = true;
  }
  changed_.notify_all();
}

std::array<std::uint8_t, 32> sha256Beside::finish() {
  if (worker_) {
    std::unique_lock lock(mu_);
    waitIdle(lock);
  }
  return digest_.finish();
}

std::string hexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

}  // namespace kelvo
