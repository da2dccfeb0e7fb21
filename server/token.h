// SPDX-License-Identifier: Apache-2.0
#pragma once
// Access tokens: compact JWS (RFC 7515/7519) with HS256 under a server-held secret.
//   header  {"alg":"HS256","typ":"JWT","kid":KEY ID}, the key id naming the secret that
//           signed (store.h tokenKeyId), so that secrets can be rotated; tokens signed before
//           key ids have {"alg":"HS256","typ":"JWT"}
//   claims  {"iss": origin, "sub": user name, "uid": credential id, "via": "device" | "remote",
//            "iat": seconds, "exp": seconds, "jti": random id}

#include <cstdint>
#include <string>
#include <string_view>

#include "orvane/bytes.h"
#include "orvane/error.h"

namespace orvane::server {

struct TokenClaims {
  std::string issuer;
  std::string subject;   // the user name
  std::string uid;       // the credential that signed in (for "remote", the approving device)
  std::string via;       // "device" or "remote"
  int64_t issuedAt = 0;  // seconds since the epoch
  int64_t expiresAt = 0;
  std::string id;
};

// `keyId` empty: the header without one. 500 when the MAC cannot be computed.
Result<std::string> signToken(const TokenClaims& claims, ByteSpan secret, std::string_view keyId = "");

// The key id the token's header names: "" for a header without one; 401 "token is malformed"
// for a header that is neither of the two above. Says nothing of the signature.
Result<std::string> tokenKeyIdOf(std::string_view token);

// Checks shape, algorithm, MAC (in constant time), issuer and expiry against `now`. The
// caller chooses the secret by the key id (tokenKeyIdOf()).
// 401 "token is malformed", "token signature is invalid", "token issuer is wrong",
// "token has expired".
Result<TokenClaims> verifyToken(std::string_view token, std::string_view issuer, ByteSpan secret, int64_t now);

}  // namespace orvane::server
