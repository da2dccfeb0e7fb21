// SPDX-License-Identifier: Apache-2.0
#include "platform/p256.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>

#include "orvane/platform.h"

namespace orvane::p256 {
namespace {

// The one group name this file works with: generateKey makes keys on it, isP256 compares against
// it and publicKeyFromPoint builds keys on it, so a key of any other group is refused.
constexpr char kGroupName[] = "prime256v1";

Error keyError(OSStatus status, std::string what) {
  // opensslErrorText takes the oldest queued OpenSSL reason and empties the queue, so a later
  // failure does not report this one's reason.
  const std::string reason = opensslErrorText();
  if (!reason.empty()) what += ": " + reason;
  return Error{"KeyLayer", status, std::move(what)};
}

// X and Y rather than the encoded point: a key read back from storage may carry a
// compressed encoding, and the exported form must always be the uncompressed one.
bool appendCoordinate(const EVP_PKEY* key, const char* name, Bytes& out) {
  BIGNUM* raw = nullptr;
  // EVP_PKEY_get_bn_param allocates the number; BigNum takes it over so it is freed on every
  // return below.
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return false;
  const BigNum value(raw);
  std::array<uint8_t, 32> buffer{};
  // BN_bn2binpad left-pads with zeros, so a coordinate with only 31 significant bytes still fills
  // exactly 32; a value that does not fit returns -1 and is refused.
  if (BN_bn2binpad(value.get(), buffer.data(), static_cast<int>(buffer.size())) != 32) return false;
  out.insert(out.end(), buffer.begin(), buffer.end());
  return true;
}

}  // namespace

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without this guard a self-move would clear the very bytes it is about to take.
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::clear() {
  // OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop, so the secret does
  // not stay in freed memory.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

std::string opensslErrorText() {
  const unsigned long code = ERR_get_error();
  // Only the first queued error is kept; the rest are dropped so they cannot leak into the next
  // call's text, and an empty queue gives an empty string.
  ERR_clear_error();
  if (code == 0) return {};
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

Result<EvpPkey> generateKey() {
  EvpPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kGroupName));
  if (!key) return keyError(errSecIO, "P-256 key generation failed");
  return key;
}

bool isP256(const EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_is_a(key, "EC") != 1) return false;
  std::array<char, 64> group{};
  size_t length = 0;
  // The zeroed 64-byte buffer keeps the name terminated for strcmp; a key without a named group
  // fails here, and its queued error is cleared so a later keyError does not report it.
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(), &length) != 1) {
    ERR_clear_error();
    return false;
  }
  return std::strcmp(group.data(), kGroupName) == 0;
}

Result<Bytes> publicPoint(const EVP_PKEY* key) {
  if (!isP256(key)) return keyError(errSecParam, "not a P-256 key");
  // The point is built as 04, then X, then Y: 1 + 32 + 32 = 65 bytes, the only form
  // publicKeyFromPoint accepts back.
  Bytes point{0x04};
  point.reserve(kPointSize);
  if (!appendCoordinate(key, OSSL_PKEY_PARAM_EC_PUB_X, point) ||
      !appendCoordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y, point)) {
    return keyError(errSecIO, "cannot read the public point");
  }
  return point;
}

Result<EvpPkey> publicKeyFromPoint(ByteSpan point) {
  // A compressed 33-byte point, or any other length or prefix, is refused before OpenSSL sees it.
  if (point.size() != kPointSize || point[0] != 0x04) {
    return Error{"KeyLayer", errSecParam, "a P-256 public point is 65 bytes starting with 04"};
  }
  const OsslParamBld builder(OSSL_PARAM_BLD_new());
  if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return keyError(errSecIO, "cannot build key parameters");
  }
  const OsslParams params(OSSL_PARAM_BLD_to_param(builder.get()));
  const EvpPkeyCtx context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) {
    return keyError(errSecIO, "cannot prepare a public key");
  }
  EVP_PKEY* raw = nullptr;
  // EVP_PKEY_PUBLIC_KEY selects the public half alone, so the resulting key can verify but never
  // sign.
  if (EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return keyError(errSecDecode, "not a point on P-256");
  }
  EvpPkey key(raw);
  // Checked again explicitly: the point comes from outside (a server reads it from what a
  // device sent), and whether decoding alone validates it is a detail of the provider.
  const EvpPkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return keyError(errSecDecode, "not a point on P-256");
  return key;
}

Result<EvpPkey> publicKeyOf(const EVP_PKEY* key) {
  // Passing through the point leaves a key holding only the public half, even when the input held
  // a private key.
  const Result<Bytes> point = publicPoint(key);
  if (!point.ok()) return point.error();
  return publicKeyFromPoint(point.value());
}

Result<Bytes> signDigest(EVP_PKEY* key, ByteSpan digest) {
  // A 20-byte digest, for example, is refused here with errSecParam before any signing context is
  // made.
  if (digest.size() != kDigestSize) {
    return Error{"KeyLayer", errSecParam, "the digest to sign must be 32 bytes"};
  }
  const EvpPkeyCtx context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!context || EVP_PKEY_sign_init(context.get()) != 1) {
    return keyError(errSecIO, "cannot prepare to sign");
  }
  // No signature digest is set on the context: the input is taken as the digest itself.
  size_t length = 0;
  // The first call with no buffer gives the largest size; the second writes the signature, and
  // resize trims it because a DER signature is shorter when r or s has leading zero bytes.
  if (EVP_PKEY_sign(context.get(), nullptr, &length, digest.data(), digest.size()) != 1) {
    return keyError(errSecIO, "cannot size the signature");
  }
  Bytes signature(length);
  if (EVP_PKEY_sign(context.get(), signature.data(), &length, digest.data(), digest.size()) != 1) {
    return keyError(errSecIO, "signing failed");
  }
  signature.resize(length);
  return signature;
}

Result<Bytes> derSignatureFromRaw(ByteSpan rs) {
  // The input is r then s, 32 bytes each; DER encoding gives it the same form signDigest returns
  // and verifyDigest takes.
  if (rs.size() != size_t{2} * 32) return Error{"KeyLayer", errSecDecode, "the token's signature is not 64 bytes"};
  EcdsaSig signature(ECDSA_SIG_new());
  BigNum r(BN_bin2bn(rs.data(), 32, nullptr));
  BigNum s(BN_bin2bn(rs.data() + 32, 32, nullptr));
  if (!signature || !r || !s) return keyError(errSecIO, "cannot read the token's signature");
  // set0 takes both numbers only when it succeeds.
  if (ECDSA_SIG_set0(signature.get(), r.get(), s.get()) != 1)
    return keyError(errSecIO, "cannot read the token's signature");
  (void)r.release();
  (void)s.release();
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(signature.get(), &der);
  if (length <= 0) return keyError(errSecIO, "cannot encode the token's signature");
  // i2d allocated the buffer because der was null; OpensslBuffer frees it after the copy into
  // Bytes.
  const OpensslBuffer owned(der);
  return Bytes(der, der + length);
}

bool verifyDigest(EVP_PKEY* key, ByteSpan digest, ByteSpan signature) {
  const EvpPkeyCtx context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  const bool ok = context && EVP_PKEY_verify_init(context.get()) == 1 &&
                  EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
  // Every failure, a malformed signature included, just gives false, and the queue is cleared so
  // it adds nothing to a later keyError.
  ERR_clear_error();
  return ok;
}

Result<SecretBytes> exportPrivateKey(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key, &der);
  if (length <= 0 || der == nullptr) return keyError(errSecIO, "cannot encode the private key");
  SecretBytes secret(Bytes(der, der + length));
  // The DER is copied into SecretBytes first; OPENSSL_clear_free then wipes and frees OpenSSL's
  // own copy.
  OPENSSL_clear_free(der, static_cast<size_t>(length));
  return secret;
}

Result<EvpPkey> importPrivateKey(ByteSpan der) {
  const unsigned char* cursor = der.data();
  EvpPkey key(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size())));
  if (!key) return keyError(errSecDecode, "stored private key does not decode");
  // d2i_AutoPrivateKey accepts any key type it recognises, so the group is checked here to keep
  // stored keys P-256 only.
  if (!isP256(key.get())) return Error{"KeyLayer", errSecDecode, "stored key is not a P-256 key"};
  return key;
}

}  // namespace orvane::p256
