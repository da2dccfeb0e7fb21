// SPDX-License-Identifier: Apache-2.0
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "formats/authenticator_formats.h"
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

// Keys ready to verify with, by their point. OpenSSL takes some tens of microseconds to
// build a key, and a server checks the same few devices' keys again and again. What is kept
// is a verification already set up for the key: each check runs on a copy of it, which
// needs no lookup of the algorithm (that lookup takes a lock every serving thread shares).
// Keyed by the bytes themselves, an entry can never stand for another key; keys are public,
// so keeping them costs nothing in secrecy. Bounded: emptied when full.
class VerifierCache {
 public:
  // A verification of `point`'s key ready to run, or nullptr when it is not a P-256 point.
  EvpPkeyCtx find(ByteSpan point) {
    {
      const std::lock_guard lock(mutex_);
      const auto it = verifiers_.find(Bytes(point.begin(), point.end()));
      if (it != verifiers_.end()) return EvpPkeyCtx(EVP_PKEY_CTX_dup(it->second.get()));
    }
    const EvpPkey key = p256PublicKey(point);
    if (!key) return nullptr;
    EvpPkeyCtx verifier(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!verifier || EVP_PKEY_verify_init(verifier.get()) != 1) {
      ERR_clear_error();
      return nullptr;
    }
    EvpPkeyCtx copy(EVP_PKEY_CTX_dup(verifier.get()));
    const std::lock_guard lock(mutex_);
    if (verifiers_.size() >= kCapacity) verifiers_.clear();
    verifiers_.insert_or_assign(Bytes(point.begin(), point.end()), std::move(verifier));
    return copy;
  }

 private:
  static constexpr size_t kCapacity = 4096;
  std::mutex mutex_;
  std::map<Bytes, EvpPkeyCtx> verifiers_;
};

}  // namespace

Result<void> verifyP256Signature(ByteSpan point, ByteSpan message, ByteSpan derSignature) {
  static VerifierCache* const cache = new VerifierCache();  // never destroyed: threads may verify at exit
  const EvpPkeyCtx verifier = cache->find(point);
  if (!verifier) {
    // Not a point on the curve, or the copy could not be made.
    if (!isP256Point(point)) return verifyError("public key is not a P-256 point");
    return refusal(500, "signature check could not start");
  }
  const Digest digest = formats::sha256(message);
  // 1 is a valid signature; 0 a wrong one; a negative value a malformed DER signature.
  const int rc =
      EVP_PKEY_verify(verifier.get(), derSignature.data(), derSignature.size(), digest.data(), digest.size());
  ERR_clear_error();
  if (rc != 1) return verifyError("signature verification failed");
  return {};
}

// HMAC (RFC 2104) over a digest fetched once: HMAC() looks both the MAC and the digest up
// by name on every call, under a lock that every serving thread shares, and a token is
// signed or checked on most requests.
std::optional<Digest> hmacSha256(ByteSpan key, ByteSpan data) {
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
    ERR_clear_error();
    return std::nullopt;
  }
  return mac;
}

bool equalSecrets(ByteSpan a, ByteSpan b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orvane::server
