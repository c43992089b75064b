// Cryptographic random bytes and SHA-256, Windows CNG (bcrypt) body.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>

#include "foundation/crypto.h"
#include "foundation/wide_text.h"

namespace kelvo {

namespace {
std::string ntStatusText(const char* what, NTSTATUS st) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s failed: NTSTATUS 0x%08lx", what, static_cast<unsigned long>(st));
  return buf;
}
}  // namespace

Status randomBytes(std::span<std::uint8_t> out) {
  NTSTATUS st = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(st)) return fail(ntStatusText("BCryptGenRandom", st));
  return {};
}

struct sha256::state {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  void open() {
    if (!alg) BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (alg) BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0);
  }
  void close() {
    if (hash) BCryptDestroyHash(hash);
    hash = nullptr;
  }
  ~state() {
    close();
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

sha256::sha256() : s_(std::make_unique<state>()) { s_->open(); }
sha256::~sha256() = default;

void sha256::update(std::span<const std::uint8_t> data) {
  // BCryptHashData takes a ULONG length: feed very large spans in pieces.
  while (!data.empty() && s_->hash) {
    ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
    BCryptHashData(s_->hash, const_cast<PUCHAR>(data.data()), n, 0);
    data = data.subspan(n);
  }
}

std::array<std::uint8_t, 32> sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  if (s_->hash) BCryptFinishHash(s_->hash, out.data(), static_cast<ULONG>(out.size()), 0);
  s_->close();
  s_->open();
  return out;
}

}  // namespace kelvo
