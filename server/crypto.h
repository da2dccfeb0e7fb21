// SPDX-License-Identifier: Apache-2.0
#pragma once
// The OpenSSL calls the server needs: digests, randomness, P-256 signature checks and the
// HMAC behind its access tokens. Pure functions; safe from any thread.

#include <optional>
#include <string>

#include "formats/authenticator_formats.h"
#include "orvane/bytes.h"
#include "orvane/error.h"

namespace orvane::server {

using formats::sha256;

// `count` bytes from the OpenSSL CSPRNG. An Error (HTTP status 500) when it fails.
Result<Bytes> randomBytes(size_t count);

// Checks an ECDSA P-256 / SHA-256 signature (DER, as X9.62 specifies) over `message` with
// the public key given as the 65-byte uncompressed point 04 || X || Y.
// Errors (HTTP status 401): "public key is not a P-256 point", "signature verification failed".
Result<void> verifyP256Signature(ByteSpan point, ByteSpan message, ByteSpan derSignature);

// True when `point` is a 65-byte uncompressed point on P-256.
bool isP256Point(ByteSpan point);

// HMAC-SHA-256; nothing when OpenSSL could not compute it, which no caller may take for a MAC.
std::optional<Digest> hmacSha256(ByteSpan key, ByteSpan data);

// Constant-time equality of two byte strings (lengths compared openly).
bool equalSecrets(ByteSpan a, ByteSpan b);

}  // namespace orvane::server
