// Cryptographic random bytes, random UUIDs, SHA-256 and ECDSA P-256 signature checks from the operating
// system's providers.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/error.h"

namespace kelvo {

class ioFile;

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

using sha256Digest = std::array<std::uint8_t, 32>;

// A digest against the expected hexadecimal text, letter case ignored: "checksum mismatch".
Status checkDigest(const sha256Digest& digest, const std::string& expectedHex);

// The SHA-256 of the whole file from its first byte; the file is left at its first byte again. A stop
// request is looked at between pieces ("cancelled").
Result<sha256Digest> fileDigest(ioFile& file, const std::stop_token& stop = {});

// Whether the text is a SHA-256 in hexadecimal: 64 digits, either letter case.
bool isSha256Hex(std::string_view text);

// Lower-case hexadecimal, high nibble first.
std::string hexLower(std::span<const std::uint8_t> bytes);

// A random (version 4) UUID in its lower-case text form, from randomBytes.
Result<std::string> newUUIDv4();

// An ECDSA public key on the NIST P-256 curve: its point, X then Y, 32 big-endian bytes each.
struct p256PublicKey {
  std::array<std::uint8_t, 64> Point{};
  bool operator==(const p256PublicKey&) const = default;
};
// An ECDSA P-256 signature as the two numbers r then s, 32 big-endian bytes each (what CNG takes).
using p256Signature = std::array<std::uint8_t, 64>;

// The key of a PEM "PUBLIC KEY" block (a SubjectPublicKeyInfo naming id-ecPublicKey on prime256v1 with
// the point uncompressed, as `openssl ec -pubout` and `openssl pkey -pubout` write it). Text around the
// block is ignored; any other key, a compressed point or a damaged block is refused. Whether the point
// lies on the curve is left to the check of a signature, where the system's provider decides.
Result<p256PublicKey> parseP256PublicKeyPEM(std::string_view pem);

// The signature in the DER form `openssl dgst -sha256 -sign` writes (a SEQUENCE of the INTEGERs r and s),
// read strictly: minimal lengths, positive numbers of at most 32 bytes that are not zero, nothing after.
Result<p256Signature> parseP256SignatureDER(std::span<const std::uint8_t> der);

// Whether `signatureDER` is the key's ECDSA signature of SHA-256 over `data`. A signature that does not
// match says "the signature does not match the provider's key"; one that cannot be read says so.
Status verifyP256Signature(const p256PublicKey& key, std::span<const std::uint8_t> data,
                           std::span<const std::uint8_t> signatureDER);

// The platform's check of a read signature (OpenSSL or CNG): true when it matches, false when it does not,
// an error when the provider could not take the key.
Result<bool> checkP256Signature(const p256PublicKey& key, std::span<const std::uint8_t> data,
                                const p256Signature& signature);

// The SubjectPublicKeyInfo in DER of a P-256 key: the fixed header of the curve, then 0x04 and the point.
std::array<std::uint8_t, 91> p256PublicKeyDER(const p256PublicKey& key);

}  // namespace kelvo
