// SPDX-License-Identifier: Apache-2.0
#include "server/handlers/handler.h"

#include "encoding/base64url.h"
#include "server/auth_service.h"
#include "server/crypto.h"
#include "server/refusal.h"

namespace orvane::server {

using nlohmann::json;

// Drawing again keeps the rest uniform.
Result<std::string> randomId(size_t bytes) {
  // The loop ends only on a randomBytes error or on an id whose first character is not '-'. A zero
  // byte count gives an empty id, which is returned at once.
  for (;;) {
    auto random = randomBytes(bytes);
    if (!random.ok()) return random.error();
    std::string id = base64urlEncodedString(random.value());
    if (id.empty() || id.front() != '-') return id;
  }
}

// Digits only, since a person types these codes; the digit is drawn by rejection so each
// is uniform.
Result<std::string> randomDigits(size_t count) {
  std::string out;
  while (out.size() < count) {
    // Each round draws `count` bytes and drops 250 to 255, so each digit has exactly 25 byte
    // values. For example, 247 gives '7', while 253 is skipped and a later round makes up the
    // shortfall.
    auto random = randomBytes(count);
    if (!random.ok()) return random.error();
    for (const uint8_t b : random.value()) {
      // The size check stops a round from adding digits past `count`.
      if (b < 250 && out.size() < count) out.push_back(static_cast<char>('0' + b % 10));
    }
  }
  return out;
}

Result<std::string> Request::text(const char* key) const {
  const auto it = body_.find(key);
  // An absent member and a present non-string member, including null, get the same badRequest.
  if (it == body_.end() || !it->is_string())
    return badRequest(std::string("member ") + key + " is missing or not a string");
  return it->get<std::string>();
}

Result<std::optional<std::string>> Request::optionalText(const char* key) const {
  const auto it = body_.find(key);
  // An absent member and a JSON null both give an empty optional. Only a present non-string member
  // is refused.
  if (it == body_.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return badRequest(std::string("member ") + key + " is not a string");
  return std::optional<std::string>(it->get<std::string>());
}

Result<Bytes> Request::bytes(const char* key) const {
  const auto encoded = text(key);
  if (!encoded.ok()) return encoded.error();
  // A missing member carries text()'s message. Only a failed decode gets the base64url message.
  auto decoded = base64urlDecoded(encoded.value());
  if (!decoded) return badRequest(std::string("member ") + key + " is not base64url");
  return std::move(*decoded);
}

Result<json> handlers::assertionChallenge(AuthService& service, const std::string& uid,
                                          const StoredCredential& credential, const char* purpose,
                                          const std::optional<std::string>& session) {
  // The challenge binds the uid, the credential's username and the optional session; the reply
  // pairs it with the rpId to sign against.
  const auto text =
      service.issueChallenge(StoredChallenge{"", purpose, uid, credential.username, std::nullopt, session, 0});
  if (!text.ok()) return text.error();
  return json{{"challenge", text.value()}, {"rpId", service.options().rpId}};
}

Result<json> handlers::assertionChallenge(AuthService& service, const Request& request, const char* purpose) {
  const auto uid = request.text("uid");
  if (!uid.ok()) return uid.error();
  // An unknown uid returns the credential lookup's error before any challenge is issued. This
  // overload never attaches a session.
  const auto cred = service.credential(uid.value());
  if (!cred.ok()) return cred.error();
  return assertionChallenge(service, uid.value(), cred.value(), purpose, std::nullopt);
}

}  // namespace orvane::server
