// SPDX-License-Identifier: Apache-2.0
#pragma once
// The byte structures an authenticator produces: client data (JSON), authenticator data,
// the public key as a COSE key, the attestation object, and SHA-256. Pure functions of
// their arguments; safe from any thread.
//
// Authenticator data, all integers big-endian:
//   offset  size  field
//   0       32    rpIdHash            SHA-256 of the UTF-8 relying-party identifier
//   32      1     flags               0x41 for "webauthn.create" (UP | AT), else 0x01 (UP)
//   33      4     signCount
//   --- "webauthn.create" only ---
//   37      16    aaguid              zeros
//   53      2     credentialIdLength  L, the UTF-8 length of the key handle
//   55      L     credentialId        the key handle's UTF-8 bytes
//   55+L    77    credentialPublicKey the COSE key
// So 37 bytes for an assertion and 132 + L for a registration (168 for a UUID handle).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/bytes.h"
#include "orvane/error.h"

namespace orvane {

namespace fido {
inline constexpr std::string_view kTypeCreate = "webauthn.create";
inline constexpr std::string_view kTypeGet = "webauthn.get";
inline constexpr uint8_t kFlagUserPresent = 0x01;
inline constexpr uint8_t kFlagAttestedData = 0x40;
inline constexpr uint8_t kFlagExtensions = 0x80;
inline constexpr uint8_t kFlagsCreate = kFlagUserPresent | kFlagAttestedData;
inline constexpr uint8_t kFlagsGet = kFlagUserPresent;
inline constexpr size_t kRpIdHashSize = 32;
inline constexpr size_t kAssertionAuthDataSize = 37;  // rpIdHash 32, flags 1, counter 4
inline constexpr size_t kAaguidSize = 16;
inline constexpr size_t kAnsiKeySize = 65;
inline constexpr size_t kCoseKeySize = 77;
inline constexpr int64_t kAlgES256 = -7;
}  // namespace fido

// The structures, as free functions of their arguments.
namespace formats {

Digest sha256(ByteSpan data);

// {"type": type, "challenge": challenge, "origin": origin} as compact UTF-8 JSON. These
// exact bytes are both hashed into the signature and sent to the server. Fails when a
// text is not valid UTF-8 (the JSON writer cannot represent it).
Result<Bytes> buildClientData(std::string_view type, std::string_view challenge, std::string_view origin);

// The layout above. Fails for "webauthn.create" when the public key is not 65 bytes
// ("expected length of 65 for ansikey") or the key handle is 65536 bytes or longer.
Result<Bytes> packedAuthData(std::string_view type, std::string_view rpId, std::string_view publicKeyHandle,
                             ByteSpan publicKey, uint32_t counter);

// A 65-byte X9.63 point (04 || X || Y; the first byte is not checked) as the 77-byte COSE
// key {1: 2, 3: -7, -1: 1, -2: X, -3: Y}, pairs in that order. Other lengths fail with
// {"coseEncoding", 1, "expected length of 65 for ansikey"}.
Result<Bytes> createCosePublicKey(ByteSpan ansiKey);

// {"fmt": "none", "attStmt": {"alg": -7, "sig": signature}, "authData": authData} with
// its keys in encoded-key order. Absent (after logging "error in build AttestationObject
// <reason>") if the encoder refuses.
std::optional<Bytes> buildAttestationObject(ByteSpan authData, ByteSpan signature);

}  // namespace formats

}  // namespace orvane
