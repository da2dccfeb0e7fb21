// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the server checks in a device's signed messages: the client data JSON, the
// authenticator data, the attestation object of a registration and the COSE key inside it.
//
// Every parser takes untrusted bytes and answers with a value or a refusal (an Error whose
// code is an HTTP status, see refusal.h); none of them throws or reads out of bounds.
// What is refused, and why:
//   - authenticator data with the extension flag: no client of ours writes extensions, and
//     without them the credential key is the whole remainder, so nothing is left ambiguous;
//   - assertion data with attested credential data or any byte after the counter;
//   - an attestation format other than "none", or a statement algorithm other than -7;
//   - a COSE key other than EC2 / ES256 / P-256 with 32-byte coordinates on the curve;
//   - an attestation object or COSE key that the codec's strict mode refuses (a repeated
//     map key, a head not in its shortest form, an indefinite length, a `break` as a value,
//     a byte after the item): a verifier accepts one spelling of each message.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "formats/authenticator_formats.h"
#include "orvane/bytes.h"
#include "orvane/error.h"

namespace orvane::server {

// The client writes authenticator data with these; the server reads it with the same.
using fido::kAssertionAuthDataSize;
using fido::kFlagAttestedData;
using fido::kFlagExtensions;
using fido::kFlagUserPresent;
inline constexpr const char* kTypeCreate = "webauthn.create";
inline constexpr const char* kTypeGet = "webauthn.get";

struct ClientData {
  std::string type;
  std::string challenge;
  std::string origin;
};

struct AttestedCredential {
  std::array<uint8_t, 16> aaguid{};
  Bytes credentialId;
  Bytes publicKey;  // 65-byte uncompressed P-256 point, taken from the COSE key
};

struct AuthenticatorData {
  Digest rpIdHash{};
  uint8_t flags = 0;
  uint32_t signCount = 0;
  std::optional<AttestedCredential> attested;
};

struct AttestationObject {
  std::string fmt;
  int64_t alg = 0;
  Bytes signature;
  Bytes authData;
};

// 400 "client data is not a JSON object with string members type, challenge and origin".
Result<ClientData> parseClientData(ByteSpan bytes);

// 400 "authenticator data is too short", "authenticator data extensions are not supported",
// "authenticator data has trailing bytes", or a COSE key refusal.
Result<AuthenticatorData> parseAuthenticatorData(ByteSpan bytes);

// 400 "attestation object is not valid CBOR", "attestation object lacks fmt, attStmt or
// authData", "attestation statement lacks alg or sig"; 401 "attestation format is not none",
// "attestation algorithm is not ES256 (-7)".
Result<AttestationObject> parseAttestationObject(ByteSpan bytes);

// The 65-byte point of a COSE EC2 key. 400 "COSE key is not valid CBOR",
// "COSE key is not an ES256 P-256 key", "COSE key is not a point on P-256".
Result<Bytes> publicKeyFromCOSE(ByteSpan bytes);

// What a ceremony must show: the type, the challenge this server issued, the origin and
// relying party it serves.
struct Expectation {
  std::string type;
  std::string challenge;
  std::string origin;
  std::string rpId;
};

struct VerifiedRegistration {
  Bytes credentialId;
  Bytes publicKey;
  uint32_t signCount = 0;
};

// Checks a registration: client data against `expected`, the attestation object, that
// its credential id equals `keyHandle`, and its signature with the key it attests.
Result<VerifiedRegistration> verifyRegistration(const Expectation& expected, ByteSpan clientData,
                                                ByteSpan attestationObject, ByteSpan keyHandle);

// Checks an assertion with a stored credential key and returns the new signature counter,
// which must be above `storedCount` (401 "signature counter did not increase").
Result<uint32_t> verifyAssertion(const Expectation& expected, ByteSpan clientData, ByteSpan authData,
                                 ByteSpan signature, ByteSpan publicKey, uint32_t storedCount);

}  // namespace orvane::server
