#include "crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

#include "platform/raii.h"
#include "refusal.h"

namespace orvane::server {
namespace {

using ParamBld = OsslParamBld;
using Params = OsslParams;

constexpr size_t kPointSize = 65;

Error verifyError(const char* message) { return unauthorized(message); }

// Builds the key from the point and then checks the point lies on the curve: fromdata
// alone accepts any 65 bytes that start with 04.
EvpPkey p256PublicKey(ByteSpan point) {
  if (point.size() != kPointSize || point[0] != 0x04) return nullptr;
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0)) return nullptr;
  if (!OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
    return nullptr;
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return nullptr;
  EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  EvpPkey key(raw);
  EvpPkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return key;
}

}  // namespace

Digest sha256(ByteSpan data) {
  Digest digest{};
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

Result<Bytes> randomBytes(size_t count) {
  Bytes out(count);
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return refusal(500, "random number generator failed");
  }
  return out;
}

bool isP256Point(ByteSpan point) { return p256PublicKey(point) != nullptr; }

Result<void> verifyP256Signature(ByteSpan point, ByteSpan message, ByteSpan derSignature) {
  const EvpPkey key = p256PublicKey(point);
  if (!key) return verifyError("public key is not a P-256 point");
  EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    ERR_clear_error();
    return refusal(500, "signature check could not start");
  }
  // 1 is a valid signature; 0 a wrong one; a negative value a malformed DER signature.
  const int rc = EVP_DigestVerify(ctx.get(), derSignature.data(), derSignature.size(), message.data(),
                                  message.size());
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
