// Signing with a test key pair, CNG body: the private key's SEC1 DER (as `openssl ec -outform DER` writes
// a P-256 key) has a fixed layout, from which the BCRYPT_ECCPRIVATE_BLOB is taken.
#include <windows.h>
#include <bcrypt.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "foundation/crypto.h"
#include "test_signing.h"
#include "test_support.h"

namespace kelvo::testing {

namespace {

// ECPrivateKey { version 1, OCTET STRING d (32), [0] prime256v1, [1] BIT STRING 04 X Y }.
constexpr std::size_t kSec1Size = 121;
constexpr std::size_t kPrivateAt = 7;
constexpr std::size_t kPointAt = 57;

// One DER INTEGER with the minimal encoding of a 32-byte big-endian number.
void appendInteger(std::vector<std::uint8_t>& out, const std::uint8_t* number) {
  std::size_t skip = 0;
  while (skip < 31 && number[skip] == 0) ++skip;
  const bool pad = (number[skip] & 0x80) != 0;
  out.push_back(0x02);
  out.push_back(static_cast<std::uint8_t>(32 - skip + (pad ? 1 : 0)));
  if (pad) out.push_back(0);
  out.insert(out.end(), number + skip, number + 32);
}

}  // namespace

std::string testKeysDir() { return KELVO_TEST_KEYS_DIR; }

std::string testPublicKeyPEM(const std::string& name) { return readFile(testKeysDir() + "/" + name + ".pub.pem"); }

std::vector<std::uint8_t> signWithTestKey(const std::string& name, std::string_view data) {
  const std::string der = readFile(testKeysDir() + "/" + name + ".key.der");
  if (der.size() != kSec1Size || static_cast<std::uint8_t>(der[kPointAt - 1]) != 0x04) {
    ADD_FAILURE() << "test key " << name << " is not a P-256 SEC1 key";
    return {};
  }
  std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 96);
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 32};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, der.data() + kPointAt, 64);
  std::memcpy(blob.data() + sizeof header + 64, der.data() + kPrivateAt, 32);

  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_KEY_HANDLE key = nullptr;
  sha256 hash;
  hash.update(data.data(), data.size());
  auto digest = hash.finish();
  std::array<UCHAR, 64> rs{};
  ULONG written = 0;
  NTSTATUS st = BCryptOpenAlgorithmProvider(&alg, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
  if (BCRYPT_SUCCESS(st))
    st = BCryptImportKeyPair(alg, nullptr, BCRYPT_ECCPRIVATE_BLOB, &key, blob.data(), static_cast<ULONG>(blob.size()),
                             0);
  if (BCRYPT_SUCCESS(st))
    st = BCryptSignHash(key, nullptr, digest.data(), static_cast<ULONG>(digest.size()), rs.data(),
                        static_cast<ULONG>(rs.size()), &written, 0);
  if (key) BCryptDestroyKey(key);
  if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  if (!BCRYPT_SUCCESS(st) || written != rs.size()) {
    ADD_FAILURE() << "cannot sign with test key " << name << ": NTSTATUS " << std::hex
                  << static_cast<unsigned long>(st);
    return {};
  }
  std::vector<std::uint8_t> body;
  appendInteger(body, rs.data());
  appendInteger(body, rs.data() + 32);
  std::vector<std::uint8_t> out{0x30, static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace kelvo::testing
