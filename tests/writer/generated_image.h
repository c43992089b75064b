// Deterministic image bytes for the tests, so a large image needs no fixture file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvo::testing {

// Deterministic bytes, so a large image needs no fixture file.
inline std::string generatedImage(std::size_t size, std::uint32_t seed = 12345) {
  std::string out(size, '\0');
  std::uint32_t x = seed;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace kelvo::testing
