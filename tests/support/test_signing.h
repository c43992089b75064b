// Signing with the key pairs the configure step made for the tests (build/<preset>/test-keys): never in
// the product, which only checks signatures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::testing {

// The public key of the test key pair `name` ("a" or "b") as PEM text.
std::string testPublicKeyPEM(const std::string& name);

// The ECDSA P-256 signature over SHA-256 of `data` with the private key of test key pair `name`, in the
// DER form `openssl dgst -sha256 -sign` writes. Fails the test (and returns empty) when it cannot sign.
std::vector<std::uint8_t> signWithTestKey(const std::string& name, std::string_view data);

// The folder of the test key pairs.
std::string testKeysDir();

}  // namespace kelvo::testing
