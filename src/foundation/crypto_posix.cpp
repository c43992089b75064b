// Cryptographic random bytes (the kernel's), SHA-256 and the ECDSA P-256 check (OpenSSL), POSIX body.
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "foundation/crypto.h"

namespace kelvo {

// The kernel's source rather than OpenSSL's: the first RAND_bytes loads OpenSSL's configuration and
// seeds its generators, about 2 MiB that an idle tray (which only names itself at start) keeps for ever.
Status randomBytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("random source: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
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

namespace {

std::string openSSLText(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + ": " + buf;
}

struct pkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct mdContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct signatureFree {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};

}  // namespace

Result<bool> checkP256Signature(const p256PublicKey& key, std::span<const std::uint8_t> data,
                                const p256Signature& signature) {
  const auto der = p256PublicKeyDER(key);
  const unsigned char* at = der.data();
  // d2i_PUBKEY checks that the point lies on the curve.
  std::unique_ptr<EVP_PKEY, pkeyFree> pkey(d2i_PUBKEY(nullptr, &at, static_cast<long>(der.size())));
  if (!pkey) return fail(openSSLText("the provider's key cannot be used"));

  // Written again as DER from the numbers read strictly, so that OpenSSL sees what CNG would.
  std::unique_ptr<ECDSA_SIG, signatureFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return fail(openSSLText("signature check"));
  }
  unsigned char* encoded = nullptr;
  const int encodedSize = i2d_ECDSA_SIG(sig.get(), &encoded);
  if (encodedSize <= 0) return fail(openSSLText("signature check"));
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> encodedOwner(encoded,
                                                                        [](unsigned char* p) { OPENSSL_free(p); });

  std::unique_ptr<EVP_MD_CTX, mdContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1)
    return fail(openSSLText("signature check"));
  const int verdict =
      EVP_DigestVerify(ctx.get(), encoded, static_cast<std::size_t>(encodedSize), data.data(), data.size());
  ERR_clear_error();
  // 1: it matches; 0: it does not; below 0: the signature could not be read, which for numbers in
  // range also means it does not match.
  return verdict == 1;
}

}  // namespace kelvo
