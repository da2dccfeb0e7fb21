// SPDX-License-Identifier: Apache-2.0
// Push: a device obtains a device token with its own access token (POST /push/token), opens
// its push stream with it (GET /push/stream, push_service.h), and names it as the token its
// pushes go to.
//   /registerDevice  {uid, devicetoken, devicename?}   -> {}
#include "server/auth_service.h"
#include "server/handlers/handler.h"
#include "server/refusal.h"

namespace orvane::server::handlers {

using nlohmann::json;

namespace {

// Device tokens kept per credential; minting another retires the oldest.
constexpr int kMaxDeviceTokens = 5;

}  // namespace

Result<json> registerDevice(AuthService& service, const Request& request) {
  const auto uid = request.text("uid");
  if (!uid.ok()) return uid.error();
  const auto token = request.text("devicetoken");
  if (!token.ok()) return token.error();
  const auto name = request.optionalText("devicename");
  if (!name.ok()) return name.error();
  const auto cred = service.credential(uid.value());
  if (!cred.ok()) return cred.error();
  // Only a token this server minted for this credential: otherwise anyone who knows a
  // credential id (the "uid" of every access token) could route its pushes elsewhere.
  const auto owner = service.store().pushTokenOwner(token.value());
  if (!owner.ok()) return owner.error();
  if (!owner.value()) return unauthorized("unknown device token");
  if (*owner.value() != uid.value()) return unauthorized("device token was not issued for this credential");
  if (auto r = service.store().setDeviceToken(uid.value(), token.value(), name.value(), service.now()); !r.ok())
    return r.error();
  return json::object();
}

Result<std::string> issueDeviceToken(AuthService& service, const TokenClaims& claims) {
  // A token from a sign-in at the web page names the approving device, but the holder is
  // the browser: only a device's own sign-in may take its pushes.
  if (claims.via != "device") return unauthorized("only a device's own access token can obtain a device token");
  const auto cred = service.credential(claims.uid);
  if (!cred.ok()) return cred.error();
  auto token = randomId(32);
  if (!token.ok()) return token.error();
  if (auto r = service.store().addPushToken(token.value(), cred.value().uid, service.now(), kMaxDeviceTokens);
      !r.ok()) {
    return r.error();
  }
  return token;
}

Result<bool> isDeviceToken(AuthService& service, const std::string& token) {
  const auto owner = service.store().pushTokenOwner(token);
  if (!owner.ok()) return owner.error();
  return owner.value().has_value();
}

}  // namespace orvane::server::handlers
