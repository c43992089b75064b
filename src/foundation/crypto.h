// Cryptographic random bytes, random UUIDs and SHA-256 from the operating system's providers.
#pragma once

#include <array>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "foundation/error.h"

namespace kelvo {

// Fills `out` from the OS's cryptographic random source.
Status randomBytes(std::span<std::uint8_t> out);

// Incremental SHA-256.
class sha256 {
 public:
  sha256();
  ~sha256();
  sha256(const sha256&) = delete;
  sha256& operator=(const sha256&) = delete;
  void update(std::span<const std::uint8_t> data);
  void update(const char* data, std::size_t size) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(data), size));
  }
  std::array<std::uint8_t, 32> finish();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// SHA-256 taken on a second thread, piece by piece, while the caller goes on reading and writing:
// hashing costs about as much as the copying around it. A piece must stay unchanged until the next
// add() or finish() returns, so callers alternate between two buffers.
class sha256Beside {
 public:
  sha256Beside() = default;
  ~sha256Beside();
  sha256Beside(const sha256Beside&) = delete;
  sha256Beside& operator=(const sha256Beside&) = delete;
  // Waits for the piece before, then hands this one over (hashes it here when no thread can be had).
  void add(std::span<const char> piece);
  std::array<std::uint8_t, 32> finish();

 private:
  void work();
  void waitIdle(std::unique_lock<std::mutex>& lock);
  sha256 digest_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::span<const char> piece_;
  bool pending_ = false;  // piece_ is handed over and not yet hashed
  bool stopping_ = false;
  std::optional<std::thread> worker_;
};

// Lower-case hexadecimal, high nibble first.
std::string hexLower(std::span<const std::uint8_t> bytes);

// A random (version 4) UUID in its lower-case text form, from randomBytes.
Result<std::string> newUUIDv4();

}  // namespace kelvo
