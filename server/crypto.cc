// SPDX-License-Identifier: Apache-2.0
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <map>
#include <memory>
#include <mutex>

#include "platform/p256.h"
#include "platform/raii.h"
#include "refusal.h"

namespace orvane::server {
namespace {

Error verifyError(const char* message) { return unauthorized(message); }

// The key for a point a device sent, or nullptr when it is not a point on P-256.
EvpPkey p256PublicKey(ByteSpan point) {
  auto key = p256::publicKeyFromPoint(point);
  if (!key.ok()) {
    ERR_clear_error();
    return nullptr;
  }
  return std::move(key).value();
}

}  // namespace

Result<Bytes> randomBytes(size_t count) {
  Bytes out(count);
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return refusal(500, "random number generator failed");
  }
  return out;
}

bool isP256Point(ByteSpan point) { return p256PublicKey(point) != nullptr; }

namespace {

// Decoded keys by their point. OpenSSL takes some tens of microseconds to build a key, and
// a server checks the same few devices' keys again and again. Keyed by the bytes
// themselves, an entry can never stand for another key; keys are public, so keeping them
// costs nothing in secrecy. Bounded: emptied when full.
class KeyCache {
 public:
  EvpPkey find(ByteSpan point) {
    const std::lock_guard lock(mutex_);
    const auto it = keys_.find(Bytes(point.begin(), point.end()));
    if (it == keys_.end()) return nullptr;
    if (EVP_PKEY_up_ref(it->second.get()) != 1) return nullptr;
    return EvpPkey(it->second.get());
  }

  void keep(ByteSpan point, const EvpPkey& key) {
    const std::lock_guard lock(mutex_);
    if (keys_.size() >= kCapacity) keys_.clear();
    if (EVP_PKEY_up_ref(key.get()) != 1) return;
    keys_.insert_or_assign(Bytes(point.begin(), point.end()), EvpPkey(key.get()));
  }

 private:
  static constexpr size_t kCapacity = 4096;
  std::mutex mutex_;
  std::map<Bytes, EvpPkey> keys_;
};

EvpPkey verifyingKey(ByteSpan point) {
  static KeyCache* const cache = new KeyCache();  // never destroyed: threads may verify at exit
  if (EvpPkey key = cache->find(point)) return key;
  EvpPkey key = p256PublicKey(point);
  if (key) cache->keep(point, key);
  return key;
}

}  // namespace

Result<void> verifyP256Signature(ByteSpan point, ByteSpan message, ByteSpan derSignature) {
  const EvpPkey key = verifyingKey(point);
  if (!key) return verifyError("public key is not a P-256 point");
  EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    ERR_clear_error();
    return refusal(500, "signature check could not start");
  }
  // 1 is a valid signature; 0 a wrong one; a negative value a malformed DER signature.
  const int rc = EVP_DigestVerify(ctx.get(), derSignature.data(), derSignature.size(), message.data(), message.size());
  ERR_clear_error();
  if (rc != 1) return verifyError("signature verification failed");
  return {};
}

Digest hmacSha256(ByteSpan key, ByteSpan data) {
  Digest mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &length);
  return mac;
}

bool equalSecrets(ByteSpan a, ByteSpan b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvane::server
