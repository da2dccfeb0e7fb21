// SPDX-License-Identifier: Apache-2.0
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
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

// HMAC (RFC 2104) over a digest fetched once: HMAC() looks both the MAC and the digest up
// by name on every call, under a lock that every serving thread shares, and a token is
// signed or checked on most requests.
Digest hmacSha256(ByteSpan key, ByteSpan data) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);  // kept for the process's life
  constexpr size_t kBlock = 64;
  Digest mac{};
  const EvpMdCtx ctx(EVP_MD_CTX_new());
  std::array<uint8_t, kBlock> pad{};
  Digest inner{};
  const auto hash = [&](ByteSpan first, ByteSpan second, uint8_t* out) {
    return EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 &&
           EVP_DigestUpdate(ctx.get(), first.data(), first.size()) == 1 &&
           EVP_DigestUpdate(ctx.get(), second.data(), second.size()) == 1 &&
           EVP_DigestFinal_ex(ctx.get(), out, nullptr) == 1;
  };
  bool done = md != nullptr && ctx != nullptr;
  std::array<uint8_t, kBlock> block{};  // the key, hashed first when longer than a block
  if (done && key.size() > kBlock) {
    done = hash(key, {}, block.data());
  } else if (done) {
    std::copy(key.begin(), key.end(), block.begin());
  }
  if (done) {
    for (size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
    done = hash(pad, data, inner.data());
  }
  if (done) {
    for (size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
    done = hash(pad, inner, mac.data());
  }
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(pad.data(), pad.size());
  if (!done) {
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &length);
  }
  return mac;
}

bool equalSecrets(ByteSpan a, ByteSpan b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvane::server
