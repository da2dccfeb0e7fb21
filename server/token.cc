// SPDX-License-Identifier: Apache-2.0
#include "token.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "crypto.h"
#include "encoding/base64url.h"
#include "refusal.h"

namespace orvane::server {
namespace {

const char kHeader[] = R"({"alg":"HS256","typ":"JWT"})";

std::string encodedText(std::string_view text) { return base64urlEncodedString(bytesOf(text)); }

// Only the URL-safe alphabet without padding, as JWS requires; the shared decoder is
// more forgiving than a token format should be.
bool isBase64url(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

std::string signToken(const TokenClaims& claims, ByteSpan secret) {
  const nlohmann::json payload = {{"iss", claims.issuer}, {"sub", claims.subject},  {"uid", claims.uid},
                                  {"via", claims.via},    {"iat", claims.issuedAt}, {"exp", claims.expiresAt},
                                  {"jti", claims.id}};
  const std::string signingInput = encodedText(kHeader) + "." + encodedText(payload.dump());
  const Digest mac = hmacSha256(secret, bytesOf(signingInput));
  return signingInput + "." + base64urlEncodedString(mac);
}

Result<TokenClaims> verifyToken(std::string_view token, std::string_view issuer, ByteSpan secret, int64_t now) {
  const size_t firstDot = token.find('.');
  const size_t secondDot = firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos || !isBase64url(token.substr(0, firstDot)) ||
      !isBase64url(token.substr(firstDot + 1, secondDot - firstDot - 1)) || !isBase64url(token.substr(secondDot + 1))) {
    return unauthorized("token is malformed");
  }
  const auto header = base64urlDecoded(token.substr(0, firstDot));
  const auto payload = base64urlDecoded(token.substr(firstDot + 1, secondDot - firstDot - 1));
  const auto mac = base64urlDecoded(token.substr(secondDot + 1));
  if (!header || !payload || !mac) return unauthorized("token is malformed");
  // The algorithm is fixed here rather than read from the header, so "none" or a public-key
  // algorithm can never be smuggled in.
  if (textOf(*header) != kHeader) return unauthorized("token is malformed");
  const Digest expected = hmacSha256(secret, bytesOf(token.substr(0, secondDot)));
  if (!equalSecrets(*mac, expected)) return unauthorized("token signature is invalid");

  const auto json = nlohmann::json::parse(payload->begin(), payload->end(), nullptr, false);
  if (!json.is_object()) return unauthorized("token is malformed");
  TokenClaims claims;
  const auto text = [&json](const char* key, std::string& out) {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  const auto number = [&json](const char* key, int64_t& out) {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  if (!text("iss", claims.issuer) || !text("sub", claims.subject) || !text("uid", claims.uid) ||
      !text("via", claims.via) || !text("jti", claims.id) || !number("iat", claims.issuedAt) ||
      !number("exp", claims.expiresAt)) {
    return unauthorized("token is malformed");
  }
  if (claims.issuer != issuer) return unauthorized("token issuer is wrong");
  if (now >= claims.expiresAt) return unauthorized("token has expired");
  return claims;
}

}  // namespace orvane::server
