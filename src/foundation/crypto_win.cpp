// Cryptographic random bytes, SHA-256 and the ECDSA P-256 check, Windows CNG (bcrypt) body.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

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
  // The null algorithm handle goes with BCRYPT_USE_SYSTEM_PREFERRED_RNG: CNG picks the generator
  // itself, so there is no provider to open or close here.
  NTSTATUS st = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(st)) return fail(ntStatusText("BCryptGenRandom", st));
  return {};
}

// The provider handle lasts as long as the object, while the hash handle serves one digest and is
// replaced after each finish().
struct sha256::state {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  void open() {
    if (!alg) BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    // With no buffer passed for the hash object, CNG allocates it and BCryptDestroyHash releases
    // it.
    if (alg) BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0);
  }
  void close() {
    if (hash) BCryptDestroyHash(hash);
    // Cleared so that the destructor cannot destroy the same handle again after finish() has
    // closed it.
    hash = nullptr;
  }
  ~state() {
    // The hash goes before the provider it was created from.
    close();
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

sha256::sha256() : s_(std::make_unique<state>()) { s_->open(); }
sha256::~sha256() = default;

void sha256::update(std::span<const std::uint8_t> data) {
  // BCryptHashData takes a ULONG length: feed very large spans in pieces.
  while (!data.empty() && s_->hash) {
    // Pieces of at most 1 GiB: a span of 2.5 GiB goes in as 1, 1 and 0.5 GiB, with the same digest
    // as one call would give.
    ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
    BCryptHashData(s_->hash, const_cast<PUCHAR>(data.data()), n, 0);
    data = data.subspan(n);
  }
}

std::array<std::uint8_t, 32> sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  if (s_->hash) BCryptFinishHash(s_->hash, out.data(), static_cast<ULONG>(out.size()), 0);
  // A hash created without the reusable flag takes no more data once finished, so a new one is
  // opened and the next update() starts a new message.
  s_->close();
  s_->open();
  return out;
}

Result<bool> checkP256Signature(const p256PublicKey& key, std::span<const std::uint8_t> data,
                                const p256Signature& signature) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS st = BCryptOpenAlgorithmProvider(&alg, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(st)) return fail(ntStatusText("BCryptOpenAlgorithmProvider(ECDSA_P256)", st));
  struct algClose {
    BCRYPT_ALG_HANDLE h;
    ~algClose() { BCryptCloseAlgorithmProvider(h, 0); }
  } algOwner{alg};

  // BCRYPT_ECCPUBLIC_BLOB: the header, then X and Y big-endian, cbKey bytes each.
  std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + key.Point.size());
  // 32 is cbKey, so the import expects 64 bytes after the 8-byte header, 72 in all: Point has to
  // be bare X and Y, without a leading format byte.
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, key.Point.data(), key.Point.size());
  BCRYPT_KEY_HANDLE handle = nullptr;
  st = BCryptImportKeyPair(alg, nullptr, BCRYPT_ECCPUBLIC_BLOB, &handle, blob.data(), static_cast<ULONG>(blob.size()),
                           0);
  if (!BCRYPT_SUCCESS(st)) return fail(ntStatusText("the provider's key cannot be used: BCryptImportKeyPair", st));
  struct keyDestroy {
    BCRYPT_KEY_HANDLE h;
    // Declared after algOwner and so destroyed before it: the key is released while its provider
    // is still open.
    ~keyDestroy() { BCryptDestroyKey(h); }
  } keyOwner{handle};

  // CNG signs and checks a digest, not the data: the hash is taken here.
  sha256 hash;
  hash.update(data);
  auto digest = hash.finish();
  p256Signature rs = signature;  // the API takes non-const buffers
  // CNG takes r and s as plain 32-byte halves, so no DER encoding is needed here.
  st = BCryptVerifySignature(handle, nullptr, digest.data(), static_cast<ULONG>(digest.size()), rs.data(),
                             static_cast<ULONG>(rs.size()), 0);
  // A mismatch is an answer, not an Error; callers can tell it from a check that could not be
  // carried out.
  if (st == static_cast<NTSTATUS>(0xC000A000L)) return false;  // STATUS_INVALID_SIGNATURE
  if (!BCRYPT_SUCCESS(st)) return fail(ntStatusText("BCryptVerifySignature", st));
  return true;
}

}  // namespace kelvo
