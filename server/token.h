// SPDX-License-Identifier: Apache-2.0
#pragma once
// Access tokens: compact JWS (RFC 7515/7519) with HS256 under a server-held secret.
//   header  {"alg":"HS256","typ":"JWT"}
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

std::string signToken(const TokenClaims& claims, ByteSpan secret);

// Checks shape, algorithm, MAC (in constant time), issuer and expiry against `now`.
// 401 "token is malformed", "token signature is invalid", "token issuer is wrong",
// "token has expired".
Result<TokenClaims> verifyToken(std::string_view token, std::string_view issuer, ByteSpan secret, int64_t now);

}  // namespace orvane::server
