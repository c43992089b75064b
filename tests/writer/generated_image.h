// Deterministic image bytes for the tests, so a large image needs no fixture file, and their checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/crypto.h"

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

// The SHA-256 of the bytes in lower-case hexadecimal, as a job's checksum is written.
inline std::string sha256Hex(const std::string& data) {
  sha256 h;
  h.update(data.data(), data.size());
  return hexLower(h.finish());
}

// The same text in capitals: a checksum is read without regard to case.
inline std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return s;
}

}  // namespace kelvo::testing
