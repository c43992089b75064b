// Cryptographic random bytes and SHA-256, OpenSSL body.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "foundation/crypto.h"

namespace kelvo {

Status randomBytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return fail(std::string("random source: ") + buf);
  }
  return {};
}

struct sha256::state {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~state() { EVP_MD_CTX_free(ctx); }
};

sha256::sha256() : s_(std::make_unique<state>()) { EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr); }
sha256::~sha256() = default;

void sha256::update(std::span<const std::uint8_t> data) { EVP_DigestUpdate(s_->ctx, data.data(), data.size()); }

std::array<std::uint8_t, 32> sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(s_->ctx, out.data(), &n);
  EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr);
  return out;
}

}  // namespace kelvo
