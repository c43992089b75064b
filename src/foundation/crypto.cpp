// Platform-independent helpers of the crypto facility.
#include "foundation/crypto.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "foundation/native_file.h"
#include "foundation/text.h"

namespace kelvo {

// A piece still pending is hashed before the worker leaves, so its buffer must outlive this
// object. The join has to end here, before the mutex, condition variable and digest that the
// worker uses are destroyed.
sha256Beside::~sha256Beside() {
  if (!worker_) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_->join();
}

// Call with mu_ held. It returns with mu_ held and pending_ false, which means the worker is not
// touching digest_ or the last piece.
void sha256Beside::waitIdle(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [this] { return !pending_; });
}

void sha256Beside::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ || stopping_; });
    // Reached with stopping_ set and no piece left. Testing pending_ rather than stopping_ lets a
    // piece handed over just before destruction be finished first.
    if (!pending_) return;
    const std::span<const char> piece = piece_;
    // Hashing runs without mu_, so pending_ is what guards digest_ meanwhile: it stays true until
    // the update is done, and finish() waits for it to turn false.
    lock.unlock();
    digest_.update(piece.data(), piece.size());
    lock.lock();
    pending_ = false;
    changed_.notify_all();
  }
}

void sha256Beside::add(std::span<const char> piece) {
  // The thread starts with the first piece, so empty input costs none. If starting it fails,
  // worker_ stays empty, the piece is hashed before returning, and the next add() tries again; the
  // order of pieces holds either way.
  if (!worker_) {
    try {
      worker_.emplace([this] { work(); });
    } catch (const std::system_error&) {
      digest_.update(piece.data(), piece.size());
      return;
    }
  }
  {
    std::unique_lock lock(mu_);
    // At most one piece is outstanding. Overwriting piece_ without this wait could lose a piece or
    // hash it out of order.
    waitIdle(lock);
    piece_ = piece;
    pending_ = true;
  }
  changed_.notify_all();
}

std::array<std::uint8_t, 32> sha256Beside::finish() {
  // Without a worker the pieces were hashed in add(), so there is nothing to wait for. The worker
  // itself stays asleep until the destructor.
  if (worker_) {
    std::unique_lock lock(mu_);
    waitIdle(lock);
  }
  return digest_.finish();
}

std::string hexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

bool isSha256Hex(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

Status checkDigest(const sha256Digest& digest, const std::string& expectedHex) {
  if (!equalsIgnoringAsciiCase(hexLower(digest), expectedHex)) return fail("checksum mismatch");
  return {};
}

Result<sha256Digest> fileDigest(ioFile& file, const std::stop_token& stop) {
  // Two buffers: the next piece is read while the last one is hashed. They outlive the digest, which may
  // still be reading one when a failure returns.
  alignedBuffer buffers[2] = {alignedBuffer(kTransferBufferSize), alignedBuffer(kTransferBufferSize)};
  sha256Beside digest;
  // The buffers alternate 0, 1, 0. The third read refills buffer 0, which is free because the
  // second add() waited until the first piece was hashed.
  for (std::size_t current = 0;; current ^= 1) {
    if (stop.stop_requested()) return fail(cancelledError());
    auto n = file.readFull(buffers[current].span());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    digest.add(buffers[current].span().first(*n));
  }
  // The last piece may still be being hashed here. That is harmless, as the worker reads the
  // buffer and not the file, and finish() waits for it.
  if (auto ok = file.rewind(); !ok) return fail(ok.error());
  return digest.finish();
}

Result<std::string> newUUIDv4() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto ok = randomBytes(bytes); !ok) return fail(ok.error());
  // The high nibble is replaced and the low one stays random: 0xAB becomes 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10, so 0xFF turns into 0xBF and this group starts with 8, 9, a or b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10xx
  const std::string hex = hexLower(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

namespace {

// SubjectPublicKeyInfo { AlgorithmIdentifier { id-ecPublicKey, prime256v1 }, BIT STRING (no unused bits) }
// up to the point's first byte, 0x04 for an uncompressed point.
constexpr std::array<std::uint8_t, 27> kP256KeyInfoHeader = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                                             0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                                             0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Base64 with line breaks and blanks between the characters, "=" only as the closing padding.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  int padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = base64Value(c);
    // Once "=" has been seen, a further base64 character is refused, which keeps padding at the
    // end.
    if (v < 0 || padding > 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    // Four characters of 6 bits make three bytes: "TWFu" gives 19, 22, 5, 46, together 0x4D616E.
    if (++count == 4) {
      out.push_back(static_cast<std::uint8_t>(bits >> 16));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
      out.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  // One leftover character has just 6 bits, too few for a byte. Two need "==", three need "=", and
  // a complete group takes no padding.
  if (count == 1 || (count == 0 && padding != 0) || (count != 0 && padding != 4 - count)) return std::nullopt;
  // 12 bits are held and the low 4 dropped: "TQ==" gives 19 and 16, so 1232 >> 4 = 77, "M".
  if (count == 2) out.push_back(static_cast<std::uint8_t>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<std::uint8_t>(bits >> 10));
    out.push_back(static_cast<std::uint8_t>(bits >> 2));
  }
  return out;
}

// One DER INTEGER of the signature at `at`, copied right-aligned into `out`; `at` moves past it.
bool readSignatureNumber(std::span<const std::uint8_t> der, std::size_t& at, std::span<std::uint8_t, 32> out) {
  // `at` must not exceed der.size(), or the subtraction would wrap.
  if (der.size() - at < 2 || der[at] != 0x02) return false;
  const std::size_t length = der[at + 1];
  at += 2;
  // 33 allows for 32 bytes plus a leading zero. The limit also refuses long-form lengths, whose
  // first byte is 0x80 or more.
  if (length == 0 || length > 33 || der.size() - at < length) return false;
  std::span<const std::uint8_t> value = der.subspan(at, length);
  at += length;
  if (value[0] & 0x80) return false;  // negative
  if (value[0] == 0) {
    // A leading zero only where the next byte would read as a sign.
    if (value.size() == 1 || !(value[1] & 0x80)) return false;
    value = value.subspan(1);
  }
  // Catches 33 bytes that did not start with a zero, before 32 - value.size() below could wrap.
  if (value.size() > 32) return false;
  std::ranges::fill(out, std::uint8_t{0});
  std::ranges::copy(value, out.begin() + static_cast<std::ptrdiff_t>(32 - value.size()));
  return std::ranges::any_of(out, [](std::uint8_t b) { return b != 0; });
}

}  // namespace

std::array<std::uint8_t, 91> p256PublicKeyDER(const p256PublicKey& key) {
  std::array<std::uint8_t, 91> der{};
  std::ranges::copy(kP256KeyInfoHeader, der.begin());
  std::ranges::copy(key.Point, der.begin() + kP256KeyInfoHeader.size());
  return der;
}

Result<p256PublicKey> parseP256PublicKeyPEM(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
  constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
  const auto begin = pem.find(kBegin);
  // The end marker is searched for after the begin marker, so an earlier stray one is skipped; a
  // missing begin marker passes on as npos.
  const auto end = begin == std::string_view::npos ? begin : pem.find(kEnd, begin + kBegin.size());
  if (end == std::string_view::npos) return fail("the key is not a PEM public key block");
  const auto body = pem.substr(begin + kBegin.size(), end - begin - kBegin.size());
  auto der = decodeBase64(body);
  if (!der) return fail("the key's PEM block is not valid base64");
  // The size test comes first because std::equal reads 27 bytes of der. The 64 bytes left after
  // the header fill Point exactly.
  if (der->size() != 91 || !std::equal(kP256KeyInfoHeader.begin(), kP256KeyInfoHeader.end(), der->begin()))
    return fail("the key is not an ECDSA P-256 public key with an uncompressed point");
  p256PublicKey key;
  std::copy(der->begin() + kP256KeyInfoHeader.size(), der->end(), key.Point.begin());
  return key;
}

Result<p256Signature> parseP256SignatureDER(std::span<const std::uint8_t> der) {
  auto refuse = [] { return fail("the signature is not an ECDSA P-256 signature in DER form"); };
  // The longest has two 33-byte numbers: 2 + 2 * 35 = 72 bytes, so the length is always one byte.
  if (der.size() < 2 || der[0] != 0x30 || der[1] >= 0x80 || der[1] != der.size() - 2) return refuse();
  p256Signature signature{};
  std::size_t at = 2;
  // `at` carries over from r to s, so the order matters, and it must end at the last byte. With r
  // = s = 1 the 8 bytes 30 06 02 01 01 02 01 01 move it from 2 to 5 to 8.
  if (!readSignatureNumber(der, at, std::span<std::uint8_t, 32>(signature.data(), 32)) ||
      !readSignatureNumber(der, at, std::span<std::uint8_t, 32>(signature.data() + 32, 32)) || at != der.size())
    return refuse();
  return signature;
}

Status verifyP256Signature(const p256PublicKey& key, std::span<const std::uint8_t> data,
                           std::span<const std::uint8_t> signatureDER) {
  auto signature = parseP256SignatureDER(signatureDER);
  if (!signature) return fail(signature.error());
  auto matches = checkP256Signature(key, data, *signature);
  // An error here means the check could not be made. The verdict is the bool inside, so without
  // the next test a mismatch would count as success.
  if (!matches) return fail(matches.error());
  if (!*matches) return fail("the signature does not match the provider's key");
  return {};
}

}  // namespace kelvo
