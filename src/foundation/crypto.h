// Cryptographic random bytes and SHA-256 from the operating system's providers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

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

// Lower-case hexadecimal, high nibble first.
std::string hexLower(std::span<const std::uint8_t> bytes);

}  // namespace kelvo
