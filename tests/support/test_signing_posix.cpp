// Signing with a test key pair, OpenSSL body.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "test_signing.h"
#include "test_support.h"

namespace kelvo::testing {

// Signs test data with a private key read from a PEM file and gives out the matching public key
// text, both found in a folder fixed at build time. The signing goes through OpenSSL's one-shot
// calls, first for a size and then for the bytes, and a failure in either is reported to the
// running test with an empty result.
std::string testKeysDir() { return KELVO_TEST_KEYS_DIR; }

std::string testPublicKeyPEM(const std::string& name) { return readFile(testKeysDir() + "/" + name + ".pub.pem"); }

std::vector<std::uint8_t> signWithTestKey(const std::string& name, std::string_view data) {
  const std::string pem = readFile(testKeysDir() + "/" + name + ".key.pem");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t size = 0;
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1) {
    ADD_FAILURE() << "cannot sign with test key " << name;
    return {};
  }
  std::vector<std::uint8_t> signature(size);
  if (EVP_DigestSign(ctx.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    ADD_FAILURE() << "cannot sign with test key " << name;
    return {};
  }
  // The first call gave only an upper bound. A DER signature for P-256 varies in length, up to 72
  // bytes, so the unused tail is cut off.
  signature.resize(size);
  return signature;
}

}  // namespace kelvo::testing
