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
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

Result<std::string> newUUIDv4() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto ok = randomBytes(bytes); !ok) return fail(ok.error());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10xx
  const std::string hex = hexLower(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace kelvo
