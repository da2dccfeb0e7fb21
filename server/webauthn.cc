// SPDX-License-Identifier: Apache-2.0
#include "webauthn.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "crypto.h"
#include "encoding/big_endian.h"
#include "orvane/cbor.h"
#include "refusal.h"

namespace orvane::server {
namespace {

using fido::kAaguidSize;
using fido::kRpIdHashSize;

Result<void> checkClientData(const ClientData& data, const Expectation& expected) {
  if (data.type != expected.type) return unauthorized("client data type is not " + expected.type);
  if (data.challenge != expected.challenge) return unauthorized("client data challenge does not match");
  if (data.origin != expected.origin) return unauthorized("client data origin does not match");
  return {};
}

// Hashes the expected relying party id with SHA-256 and compares the 32 bytes with the
// authenticator's through equalSecrets. It then requires the user-present flag, and a failure of
// either check is a 401.
Result<void> checkRelyingParty(const AuthenticatorData& data, const Expectation& expected) {
  const Digest wanted = sha256(bytesOf(expected.rpId));
  if (!equalSecrets(data.rpIdHash, wanted)) return unauthorized("rpIdHash does not match the relying party");
  if (!(data.flags & kFlagUserPresent)) return unauthorized("user presence flag is not set");
  return {};
}

// The signed message is authenticatorData || SHA-256(clientData).
Bytes signedMessage(ByteSpan authData, ByteSpan clientData) {
  // Copies the authenticator data and appends the 32-byte digest of the client data bytes exactly
  // as received, not re-serialised from the parsed JSON. The device's signature must therefore
  // cover what was sent; a 37-byte assertion gives a 69-byte message.
  Bytes message(authData.begin(), authData.end());
  const Digest clientHash = sha256(clientData);
  message.insert(message.end(), clientHash.begin(), clientHash.end());
  return message;
}

// Decodes exactly one item filling all of `bytes`, in the codec's strict mode: a trailing
// byte would be data that no signature check looks at, and a second spelling of the same
// message (a repeated key, a long head, an indefinite length) is how two parsers come to
// read one message two ways.
std::optional<CBOR> decodeWhole(ByteSpan bytes) {
  // Either a decoding error or a result holding no item ends as nullopt. Callers turn that into
  // their "not valid CBOR" refusal, which is what an empty input gets in the tests.
  auto item = CBOR::decode(bytes, CBORDecodeMode::strict);
  if (!item.ok() || !item.value()) return std::nullopt;
  return std::move(*item.value());
}

}  // namespace

// Only the shape is read here: the authenticator data stays raw bytes for verifyRegistration to
// parse and sign-check, and the signature is not verified. Missing or wrongly typed members give
// 400, and a well-formed object with another format or algorithm gives 401.
Result<AttestationObject> parseAttestationObject(ByteSpan bytes) {
  const auto object = decodeWhole(bytes);
  if (!object || !object->asMap()) return badRequest("attestation object is not valid CBOR");
  const CBOR* fmt = (*object)["fmt"];
  const CBOR* statement = (*object)["attStmt"];
  const CBOR* authData = (*object)["authData"];
  // Each member is checked for presence and type before it is dereferenced. A lookup gives null
  // for an absent key, and the as...() accessors give nothing for a value of another type.
  if (!fmt || !fmt->asText() || !statement || !statement->asMap() || !authData || !authData->asBytes()) {
    return badRequest("attestation object lacks fmt, attStmt or authData");
  }
  if (*fmt->asText() != "none") return unauthorized("attestation format is not none");
  const CBOR* alg = (*statement)["alg"];
  const CBOR* sig = (*statement)["sig"];
  // asInt64() gives nothing for an integer outside int64, so such an alg is refused as lacking,
  // not as a wrong algorithm.
  if (!alg || !alg->asInt64() || !sig || !sig->asBytes()) return badRequest("attestation statement lacks alg or sig");
  if (*alg->asInt64() != -7) return unauthorized("attestation algorithm is not ES256 (-7)");
  // fmt here can only be "none" and alg only -7, since the checks above fix both.
  return AttestationObject{*fmt->asText(), *alg->asInt64(), *sig->asBytes(), *authData->asBytes()};
}

// Builds the 65-byte uncompressed point 0x04 || x || y from the key map. Labels other than the
// five read below are ignored.
Result<Bytes> publicKeyFromCOSE(ByteSpan bytes) {
  const auto key = decodeWhole(bytes);
  if (!key || !key->asMap()) return badRequest("COSE key is not valid CBOR");
  const auto integer = [&key](int64_t label) -> std::optional<int64_t> {
    const CBOR* v = (*key)[CBOR(label)];
    return v ? v->asInt64() : std::nullopt;
  };
  // A coordinate counts only when it is a byte string of exactly 32 bytes. A 31-byte x or an
  // integer x yields null, and the key is refused as not ES256 P-256.
  const auto coordinate = [&key](int64_t label) -> const Bytes* {
    const CBOR* v = (*key)[CBOR(label)];
    const Bytes* b = v ? v->asBytes() : nullptr;
    return b && b->size() == 32 ? b : nullptr;
  };
  // An absent label gives nullopt, which never equals 2, -7 or 1, so a missing kty, alg or crv is
  // refused along with a wrong one.
  const Bytes* x = coordinate(-2);
  const Bytes* y = coordinate(-3);
  // kty 2 (EC2), alg -7 (ES256), crv 1 (P-256).
  if (integer(1) != 2 || integer(3) != -7 || integer(-1) != 1 || !x || !y) {
    return badRequest("COSE key is not an ES256 P-256 key");
  }
  Bytes point{0x04};
  point.insert(point.end(), x->begin(), x->end());
  point.insert(point.end(), y->begin(), y->end());
  // Right-sized coordinates alone do not make a point on the curve, and isP256Point decides that.
  // A y with one bit flipped is refused here, with its own message.
  if (!isP256Point(point)) return badRequest("COSE key is not a point on P-256");
  return point;
}

Result<ClientData> parseClientData(ByteSpan bytes) {
  const auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  const auto member = [&json](const char* key) -> const std::string* {
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* type = json.is_object() ? member("type") : nullptr;
  const std::string* challenge = json.is_object() ? member("challenge") : nullptr;
  const std::string* origin = json.is_object() ? member("origin") : nullptr;
  if (!type || !challenge || !origin) {
    return badRequest("client data is not a JSON object with string members type, challenge and origin");
  }
  return ClientData{*type, *challenge, *origin};
}

// Reads 32 bytes of rpIdHash, one flag byte and a 4-byte big-endian counter, 37 bytes in all for
// an assertion. Only with the attested-data flag do a 16-byte AAGUID, a 2-byte big-endian
// credential id length, the id, and a COSE key filling the rest follow. The tests' 168-byte
// registration is 37 + 16 + 2 + 36 + 77.
Result<AuthenticatorData> parseAuthenticatorData(ByteSpan bytes) {
  if (bytes.size() < kAssertionAuthDataSize) return badRequest("authenticator data is too short");
  AuthenticatorData data;
  std::copy_n(bytes.begin(), kRpIdHashSize, data.rpIdHash.begin());
  data.flags = bytes[kRpIdHashSize];
  data.signCount = readBigEndian32(bytes.subspan(kRpIdHashSize + 1, 4));
  // The extension flag is refused before anything after the counter is read, so an extensions
  // block can never be read as part of the credential key.
  if (data.flags & kFlagExtensions) return badRequest("authenticator data extensions are not supported");
  ByteSpan rest = bytes.subspan(kAssertionAuthDataSize);
  if (!(data.flags & kFlagAttestedData)) {
    if (!rest.empty()) return badRequest("authenticator data has trailing bytes");
    return data;
  }
  // Lengths are checked before every cut: the credential id length is the sender's claim.
  if (rest.size() < kAaguidSize + 2) return badRequest("authenticator data is too short");
  AttestedCredential credential;
  std::copy_n(rest.begin(), kAaguidSize, credential.aaguid.begin());
  // A 16-bit length can claim up to 65535 bytes, and the next check refuses any claim longer than
  // what remains.
  const size_t idLength = readBigEndian16(rest.subspan(kAaguidSize, 2));
  rest = rest.subspan(kAaguidSize + 2);
  if (rest.size() < idLength) return badRequest("authenticator data is too short");
  credential.credentialId.assign(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(idLength));
  // The key goes through decodeWhole, so it must end exactly at the end of the data; any byte
  // after it is refused as invalid CBOR.
  auto key = publicKeyFromCOSE(rest.subspan(idLength));
  if (!key.ok()) return key.error();
  credential.publicKey = std::move(key).value();
  data.attested = std::move(credential);
  return data;
}

// The steps run in order: client data is parsed and matched, the attestation object is read, and
// its authenticator data is parsed. Then the relying party and user presence are checked, an
// attested credential is required, its id is matched with keyHandle, and the signature is checked.
// The signature is verified with the very key the data carries, so it shows possession of that
// key. The counter is returned as found, with no lower bound.
Result<VerifiedRegistration> verifyRegistration(const Expectation& expected, ByteSpan clientDataBytes,
                                                ByteSpan attestationObject, ByteSpan keyHandle) {
  const auto clientData = parseClientData(clientDataBytes);
  if (!clientData.ok()) return clientData.error();
  if (auto r = checkClientData(clientData.value(), expected); !r.ok()) return r.error();
  const auto attestation = parseAttestationObject(attestationObject);
  if (!attestation.ok()) return attestation.error();
  const auto authData = parseAuthenticatorData(attestation.value().authData);
  if (!authData.ok()) return authData.error();
  if (auto r = checkRelyingParty(authData.value(), expected); !r.ok()) return r.error();
  if (!authData.value().attested) return badRequest("authenticator data carries no attested credential");
  const AttestedCredential& credential = *authData.value().attested;
  // Compares byte for byte with the caller's handle; a different length is a mismatch.
  if (!std::ranges::equal(credential.credentialId, keyHandle)) {
    return unauthorized("credential id does not match the key handle");
  }
  const Bytes message = signedMessage(attestation.value().authData, clientDataBytes);
  if (auto r = verifyP256Signature(credential.publicKey, message, attestation.value().signature); !r.ok()) {
    return r.error();
  }
  return VerifiedRegistration{credential.credentialId, credential.publicKey, authData.value().signCount};
}

// Follows the same order as a registration, except that attested credential data is refused and
// the key comes from the caller.
Result<uint32_t> verifyAssertion(const Expectation& expected, ByteSpan clientDataBytes, ByteSpan authDataBytes,
                                 ByteSpan signature, ByteSpan publicKey, uint32_t storedCount) {
  const auto clientData = parseClientData(clientDataBytes);
  if (!clientData.ok()) return clientData.error();
  if (auto r = checkClientData(clientData.value(), expected); !r.ok()) return r.error();
  const auto authData = parseAuthenticatorData(authDataBytes);
  if (!authData.ok()) return authData.error();
  if (authData.value().attested) return badRequest("assertion carries attested credential data");
  if (auto r = checkRelyingParty(authData.value(), expected); !r.ok()) return r.error();
  // The signature goes first so that a forged message cannot probe the stored counter.
  if (auto r = verifyP256Signature(publicKey, signedMessage(authDataBytes, clientDataBytes), signature); !r.ok()) {
    return r.error();
  }
  // The counter must rise strictly: with storedCount 5, a reported 5 is refused and a reported 6
  // is returned as the value to store. A stored 0 with a reported 0 is refused too.
  if (authData.value().signCount <= storedCount) return unauthorized("signature counter did not increase");
  return authData.value().signCount;
}

}  // namespace orvane::server
