// SPDX-License-Identifier: Apache-2.0
#pragma once
// P-256 (prime256v1) keys over OpenSSL 3's EVP interface: the one place that knows how a
// key is made, exported, stored and used. The software key layer, the test doubles and
// the tests go through these functions.
//
// Failures come back as Error{"KeyLayer", errSecIO or errSecParam, text} with OpenSSL's own
// reason appended. Key material never appears in an error text.

#include <cstddef>
#include <string>
#include <utility>

#include "orvane/bytes.h"
#include "orvane/error.h"
#include "platform/raii.h"

namespace orvane::p256 {

inline constexpr size_t kPointSize = 65;   // 04 || X || Y
inline constexpr size_t kDigestSize = 32;  // SHA-256

// Bytes that hold key material: cleared before their memory is released. Move-only.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  ByteSpan span() const { return bytes_; }

 private:
  void clear();
  Bytes bytes_;
};

// The last OpenSSL error on this thread as text (and the queue cleared); "" when none.
std::string opensslErrorText();

// A new random key pair.
Result<EvpPkey> generateKey();
// True when `key` is an EC key on P-256 (private or public).
bool isP256(const EVP_PKEY* key);
// The public point, uncompressed: 65 bytes.
Result<Bytes> publicPoint(const EVP_PKEY* key);
// A public-only key from a 65-byte uncompressed point; the point must lie on the curve.
Result<EvpPkey> publicKeyFromPoint(ByteSpan point);
// A public-only copy of `key`, so a public reference never carries the private scalar.
Result<EvpPkey> publicKeyOf(const EVP_PKEY* key);

// ECDSA over an already computed 32-byte digest (the digest is not hashed again).
// Answers the DER (X9.62) signature.
Result<Bytes> signDigest(EVP_PKEY* key, ByteSpan digest);
// A signature given as the two 32-byte halves r || s (as PKCS#11 tokens answer) in DER.
Result<Bytes> derSignatureFromRaw(ByteSpan rs);
// True when `signature` (DER) is a valid signature of `digest` by `key`.
bool verifyDigest(EVP_PKEY* key, ByteSpan digest, ByteSpan signature);

// The private key as DER, for storage only.
Result<SecretBytes> exportPrivateKey(EVP_PKEY* key);
// The inverse; refuses anything but a P-256 private key.
Result<EvpPkey> importPrivateKey(ByteSpan der);

}  // namespace orvane::p256
