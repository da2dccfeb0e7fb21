// SPDX-License-Identifier: Apache-2.0
#include "test_device.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <stdexcept>
#include <utility>

namespace orvane::server::testing {
namespace {

// Each call makes a new key, owned by the caller; TestDevice frees both of its keys in its
// destructor.
EVP_PKEY* newP256Key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("EVP_EC_gen failed");
  return key;
}

// The uncompressed P-256 point is exactly 65 bytes: 0x04, then 32 bytes of X and 32 of Y. Any
// other length throws.
Bytes pointOf(EVP_PKEY* key) {
  Bytes point(65);
  size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) != 1 ||
      length != 65) {
    throw std::runtime_error("cannot export the public key");
  }
  return point;
}

// The first EVP_DigestSign with a null buffer reports the largest signature size. The second call
// writes the DER signature, which can be shorter, hence the final resize.
Bytes signWith(EVP_PKEY* key, ByteSpan message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t length = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(ctx, nullptr, &length, message.data(), message.size());
  Bytes signature(length);
  EVP_DigestSign(ctx, signature.data(), &length, message.data(), message.size());
  EVP_MD_CTX_free(ctx);
  signature.resize(length);
  return signature;
}

// Sets the version nibble to 4 and the variant bits to 10, then prints 36 uppercase hex and dash
// characters plus the terminating NUL into 37 bytes.
std::string upperUuid() {
  uint8_t b[16];
  RAND_bytes(b, sizeof b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

void append(Bytes& out, ByteSpan more) { out.insert(out.end(), more.begin(), more.end()); }

// Escapes only quotes and backslashes; every other character, control characters included, is
// copied as it is.
std::string jsonEscaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

// `major` is the major type already shifted into the top three bits (0x00 unsigned, 0x20 negative,
// 0x40 bytes, 0x60 text). Values below 24 fit in the head byte, values below 256 take one more
// byte, and larger ones take two bytes, big-endian; e.g. (0x40, 71) gives 0x58 0x47.
Bytes cborHead(uint8_t major, uint64_t n) {
  Bytes out;
  if (n < 24) {
    out.push_back(static_cast<uint8_t>(major | n));
  } else if (n < 256) {
    out = {static_cast<uint8_t>(major | 24), static_cast<uint8_t>(n)};
  } else {
    out = {static_cast<uint8_t>(major | 25), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  }
  return out;
}

// The key handle is a fresh uppercase UUID whose text bytes serve as the credential id; the second
// key is used only when signWithOtherKey is set.
TestDevice::TestDevice() : keyHandle_(upperUuid()), key_(newP256Key()), otherKey_(newP256Key()) {}

TestDevice::~TestDevice() {
  EVP_PKEY_free(key_);
  EVP_PKEY_free(otherKey_);
}

Bytes TestDevice::signRaw(ByteSpan message) const { return signWith(key_, message); }

Bytes TestDevice::publicPoint() const { return pointOf(key_); }

Bytes TestDevice::coseKey() const {
  const Bytes point = publicPoint();
  Bytes key = {0xa5,               // map of 5
               0x01, 0x02,         // 1 (kty): 2 (EC2)
               0x03, 0x26,         // 3 (alg): -7 (ES256)
               0x20, 0x01,         // -1 (crv): 1 (P-256)
               0x21, 0x58, 0x20};  // -2 (x): bytes(32)
  // Skipping the leading 0x04 leaves X at point bytes 1–32 and Y at 33–64, so the key is 10 + 32 +
  // 3 + 32 = 77 bytes.
  key.insert(key.end(), point.begin() + 1, point.begin() + 33);
  append(key, Bytes{0x22, 0x58, 0x20});  // -3 (y): bytes(32)
  key.insert(key.end(), point.begin() + 33, point.end());
  return key;
}

SignedMessage TestDevice::sign(const std::string& type, const std::string& challenge, const std::string& rpId,
                               const std::string& origin) {
  // Taking the faults and resetting the member means they apply to this call only.
  const Faults f = std::exchange(faults, Faults{});
  // A counter fault is carried without advancing counter_, so the next normal message continues
  // from the previous count.
  const uint32_t count = f.counter ? *f.counter : ++counter_;
  SignedMessage m;
  const std::string clientData = R"({"type":")" + jsonEscaped(f.type.value_or(type)) + R"(","challenge":")" +
                                 jsonEscaped(f.clientChallenge.value_or(challenge)) + R"(","origin":")" +
                                 jsonEscaped(f.origin.value_or(origin)) + R"("})";
  m.clientData = bytesOf(clientData);

  const std::string hashedRpId = f.rpId.value_or(rpId);
  m.authData.resize(32);
  SHA256(reinterpret_cast<const uint8_t*>(hashedRpId.data()), hashedRpId.size(), m.authData.data());
  // The create layout is chosen from the real type, so a type fault changes only the client data.
  const bool create = type == "webauthn.create";
  // 0x01 is user present; create adds 0x40, attested credential data included.
  m.authData.push_back(f.flags.value_or(create ? 0x41 : 0x01));
  // The signature counter is written as four bytes, big-endian.
  append(m.authData, Bytes{static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
                           static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)});
  if (create) {
    append(m.authData, Bytes(16, 0));  // AAGUID
    const Bytes id = f.credentialId.value_or(bytesOf(keyHandle_));
    // The credential id's length goes first, as two bytes, big-endian.
    append(m.authData, Bytes{static_cast<uint8_t>(id.size() >> 8), static_cast<uint8_t>(id.size())});
    append(m.authData, id);
    append(m.authData, f.coseKey.value_or(coseKey()));
  }

  // The signed bytes are authData followed by SHA-256 of the client data, as the header describes.
  Bytes message = m.authData;
  uint8_t clientHash[32];
  SHA256(m.clientData.data(), m.clientData.size(), clientHash);
  message.insert(message.end(), clientHash, clientHash + 32);
  m.signature = signWith(f.signWithOtherKey ? otherKey_ : key_, message);
  // Flipping the lowest bit of the last DER byte keeps the length but changes the signature's
  // value.
  if (f.tamperSignature) m.signature.back() ^= 0x01;
  // The attestation faults are kept for the next attestationObject(); another sign() in between
  // replaces them.
  pendingFmt_ = f.fmt;
  pendingAlg_ = f.alg;
  return m;
}

Bytes TestDevice::attestationObject(const SignedMessage& message) {
  // Exchanging clears the pending faults, so a second attestation object falls back to "none" and
  // -7.
  const std::string fmt = std::exchange(pendingFmt_, std::nullopt).value_or("none");
  const int64_t alg = std::exchange(pendingAlg_, std::nullopt).value_or(-7);
  // 0xa3 opens a map of three entries, and 0x63 is a three-byte text key, "fmt".
  Bytes out = {0xa3, 0x63, 'f', 'm', 't'};
  append(out, cborHead(0x60, fmt.size()));
  append(out, bytesOf(fmt));
  // 0x67 is the seven-byte text "attStmt", and 0xa2 opens its two-entry map.
  append(out, Bytes{0x67, 'a', 't', 't', 'S', 't', 'm', 't', 0xa2, 0x63, 'a', 'l', 'g'});
  // A CBOR negative integer stores -1 - n, so -7 is written as 6 under major type 1, giving 0x26.
  append(out, alg < 0 ? cborHead(0x20, static_cast<uint64_t>(-1 - alg)) : cborHead(0x00, static_cast<uint64_t>(alg)));
  append(out, Bytes{0x63, 's', 'i', 'g'});
  append(out, cborHead(0x40, message.signature.size()));
  append(out, message.signature);
  append(out, Bytes{0x68, 'a', 'u', 't', 'h', 'D', 'a', 't', 'a'});
  append(out, cborHead(0x40, message.authData.size()));
  append(out, message.authData);
  return out;
}

}  // namespace orvane::server::testing
