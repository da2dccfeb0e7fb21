// SPDX-License-Identifier: Apache-2.0
#include "token.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "crypto.h"
#include "encoding/base64url.h"
#include "refusal.h"

namespace orvane::server {
namespace {

// Headers are compared as exact text, so only these byte-for-byte forms are accepted; spacing or
// key order other than this is refused.
const char kHeader[] = R"({"alg":"HS256","typ":"JWT"})";
// The header with a key id: kHeaderWithKey, the id, then kHeaderEnd.
const char kHeaderWithKey[] = R"({"alg":"HS256","typ":"JWT","kid":")";
const char kHeaderEnd[] = R"("})";
// Longest key id accepted in a header.
constexpr size_t kMaxKeyId = 64;

std::string encodedText(std::string_view text) { return base64urlEncodedString(bytesOf(text)); }

// Only the URL-safe alphabet without padding, as JWS requires; the shared decoder is
// more forgiving than a token format should be.
bool isBase64url(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The key id of a header that is one of ours, "" for the header without one.
std::optional<std::string> keyIdOfHeader(std::string_view header) {
  if (header == kHeader) return std::string();
  const std::string_view start = kHeaderWithKey;
  const std::string_view end = kHeaderEnd;
  // Using <= requires at least one character between the two parts; e.g.
  // {"alg":"HS256","typ":"JWT","kid":"k1"} gives "k1".
  if (header.size() <= start.size() + end.size() || !header.starts_with(start) || !header.ends_with(end)) {
    return std::nullopt;
  }
  const std::string_view id = header.substr(start.size(), header.size() - start.size() - end.size());
  if (id.size() > kMaxKeyId || !isBase64url(id)) return std::nullopt;
  return std::string(id);
}

// The header of `token` decoded; nullopt when the token is not three base64url parts.
std::optional<std::string> headerOf(std::string_view token) {
  // Only the first part is examined here; the rest of the token is not checked.
  const size_t firstDot = token.find('.');
  if (firstDot == std::string_view::npos || !isBase64url(token.substr(0, firstDot))) return std::nullopt;
  const auto header = base64urlDecoded(token.substr(0, firstDot));
  if (!header) return std::nullopt;
  return std::string(textOf(*header));
}

}  // namespace

// Reads the key id without checking the signature; verifyToken does that.
Result<std::string> tokenKeyIdOf(std::string_view token) {
  const auto header = headerOf(token);
  if (!header) return unauthorized("token is malformed");
  auto id = keyIdOfHeader(*header);
  if (!id) return unauthorized("token is malformed");
  return std::move(*id);
}

Result<std::string> signToken(const TokenClaims& claims, ByteSpan secret, std::string_view keyId) {
  // The object dumps its keys in alphabetical order, compactly, and that text is what the MAC
  // covers.
  const nlohmann::json payload = {{"iss", claims.issuer}, {"sub", claims.subject},  {"uid", claims.uid},
                                  {"via", claims.via},    {"iat", claims.issuedAt}, {"exp", claims.expiresAt},
                                  {"jti", claims.id}};
  const std::string header =
      keyId.empty() ? std::string(kHeader) : std::string(kHeaderWithKey) + std::string(keyId) + kHeaderEnd;
  const std::string signingInput = encodedText(header) + "." + encodedText(payload.dump());
  const auto mac = hmacSha256(secret, bytesOf(signingInput));
  if (!mac) return refusal(500, "the access token could not be signed");
  return signingInput + "." + base64urlEncodedString(*mac);
}

Result<TokenClaims> verifyToken(std::string_view token, std::string_view issuer, ByteSpan secret, int64_t now) {
  const size_t firstDot = token.find('.');
  // When the first dot is missing, secondDot stays npos and the check below refuses the token.
  const size_t secondDot = firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
  // A third dot lands in the signature part, where '.' is outside the alphabet, so tokens with
  // more than three parts are refused.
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
  if (!keyIdOfHeader(textOf(*header))) return unauthorized("token is malformed");
  // The MAC is recomputed over the token's own text up to the second dot, not over re-encoded
  // parts, so exactly the bytes that were received are checked.
  const auto expected = hmacSha256(secret, bytesOf(token.substr(0, secondDot)));
  if (!expected) return refusal(500, "the access token's signature could not be checked");
  if (!equalSecrets(*mac, *expected)) return unauthorized("token signature is invalid");

  // With exceptions off, a parse error gives a discarded value, which is not an object and so is
  // reported as malformed.
  const auto json = nlohmann::json::parse(payload->begin(), payload->end(), nullptr, false);
  if (!json.is_object()) return unauthorized("token is malformed");
  TokenClaims claims;
  const auto text = [&json](const char* key, std::string& out) {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // Only integer JSON numbers are taken; a value such as 1.5 or "1700" fails the check.
  const auto number = [&json](const char* key, int64_t& out) {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  // All seven claims must be present with the right types; any other claims are ignored.
  if (!text("iss", claims.issuer) || !text("sub", claims.subject) || !text("uid", claims.uid) ||
      !text("via", claims.via) || !text("jti", claims.id) || !number("iat", claims.issuedAt) ||
      !number("exp", claims.expiresAt)) {
    return unauthorized("token is malformed");
  }
  if (claims.issuer != issuer) return unauthorized("token issuer is wrong");
  // A token is valid only while now is before exp; with exp 1000, now 1000 is already expired. iat
  // is not compared with now.
  if (now >= claims.expiresAt) return unauthorized("token has expired");
  return claims;
}

}  // namespace orvane::server
