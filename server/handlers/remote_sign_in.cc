// SPDX-License-Identifier: Apache-2.0
// Remote sign-in: a person starts a sign-in by name at the web page, approves it on their
// device, and types the access code the device shows.
//   /remoteLoginStart     {username}            -> {session, expiresIn} (the push goes to the
//                                                  user's devices; a name nobody has gets a
//                                                  decoy session, remote_sign_in_guard.h)
//   /remoteVerifyRequest  {uid, session}        -> {challenge, rpId}
//   /remoteVerifySign     {session, uid, challenge, keyHandle, clientData, authData, signData}
//                                               -> {accesscode}
//   /remoteLoginFinish    {session, accesscode} -> {jwt, username, uid}
#include "server/auth_service.h"
#include "server/crypto.h"
#include "server/handlers/handler.h"
#include "server/refusal.h"
#include "server/remote_sign_in_guard.h"
#include "server/user_name.h"

namespace orvane::server::handlers {

using nlohmann::json;

namespace {

// A wrong access code closes the session at this count, so six digits cannot be guessed.
constexpr int kMaxAccessCodeFailures = 5;

// The session `id` names; 404 "unknown session".
Result<RemoteSession> findSession(AuthService& service, const std::string& id) {
  auto found = service.store().findRemoteSession(id);
  if (!found.ok()) return found.error();
  if (!found.value()) return notFound("unknown session");
  return std::move(*found.value());
}

}  // namespace

Result<json> remoteLoginStart(AuthService& service, const Request& request) {
  RemoteSignInGuard& guard = service.remoteSignInGuard();
  const auto given = request.text("username");
  if (!given.ok()) return given.error();
  // Both spellings of a name count as one, for the lookup and for the limits per name. A
  // name no account can have is looked up as given, and gets its decoy like any unknown one.
  const std::string username = userNameKey(given.value()).value_or(given.value());
  const auto user = findUserByName(service.store(), username);
  if (!user.ok()) return user.error();
  const int64_t expires = service.now() + service.options().remoteSessionLifetime.count();
  const json reply{{"expiresIn", service.options().remoteSessionLifetime.count()}};
  auto id = randomId(16);
  if (!id.ok()) return id.error();
  if (!user.value()) {
    // An unknown name gets the same answer as a real one, through the same limits.
    if (auto admitted = guard.admit(username, 0, service.now()); !admitted.ok()) return admitted.error();
    guard.started(username, service.now());
    guard.addDecoy(id.value(), username, expires);
    json decoy = reply;
    decoy["session"] = id.value();
    return decoy;
  }
  const int64_t userId = *user.value();
  const auto pending = service.store().countOpenRemoteSessions(userId, service.now());
  if (!pending.ok()) return pending.error();
  if (auto admitted = guard.admit(username, pending.value(), service.now()); !admitted.ok()) return admitted.error();

  // The push goes to every device of the user with a token; it is recorded even when
  // there is none, so the payload can still be read back.
  const std::string payload = json{{"session", id.value()}}.dump();
  const auto deviceTokens = service.store().startRemoteSession(
      RemoteSession{id.value(), userId, RemoteSession::State::pending, "", "", 0, expires}, payload, service.now());
  if (!deviceTokens.ok()) return deviceTokens.error();
  guard.started(username, service.now());
  for (const auto& token : deviceTokens.value()) service.queuePush(token, payload);
  if (deviceTokens.value().empty()) service.queuePush("", payload);
  json started = reply;
  started["session"] = id.value();
  return started;
}

Result<json> remoteVerifyRequest(AuthService& service, const Request& request) {
  const auto uid = request.text("uid");
  if (!uid.ok()) return uid.error();
  const auto sessionId = request.text("session");
  if (!sessionId.ok()) return sessionId.error();
  const auto cred = service.credential(uid.value());
  if (!cred.ok()) return cred.error();
  const auto found = findSession(service, sessionId.value());
  if (!found.ok()) return found.error();
  if (found.value().userId != cred.value().userId) return unauthorized("session belongs to another user");
  if (found.value().state != RemoteSession::State::pending) return conflict("session is not waiting for approval");
  if (service.now() >= found.value().expires) return unauthorized("session expired");
  return assertionChallenge(service, uid.value(), cred.value(), kPurposeRemote, sessionId.value());
}

Result<json> remoteVerifySign(AuthService& service, const Request& request) {
  const auto sessionId = request.text("session");
  if (!sessionId.ok()) return sessionId.error();
  const auto cred = service.checkAssertion(request, kPurposeRemote, sessionId.value());
  if (!cred.ok()) return cred.error();
  const auto found = findSession(service, sessionId.value());
  if (!found.ok()) return found.error();
  if (found.value().userId != cred.value().userId) return unauthorized("session belongs to another user");
  if (service.now() >= found.value().expires) return unauthorized("session expired");
  auto code = randomDigits(6);
  if (!code.ok()) return code.error();
  // The session keeps the expiry it was started with: the page counts down to it.
  const auto approved = service.store().approveRemoteSession(sessionId.value(), code.value(), cred.value().uid);
  if (!approved.ok()) return approved.error();
  if (!approved.value()) return conflict("session is not waiting for approval");
  return json{{"accesscode", code.value()}};
}

Result<json> remoteLoginFinish(AuthService& service, const Request& request) {
  RemoteSignInGuard& guard = service.remoteSignInGuard();
  const auto sessionId = request.text("session");
  if (!sessionId.ok()) return sessionId.error();
  const auto accessCode = request.text("accesscode");
  if (!accessCode.ok()) return accessCode.error();
  if (const auto decoy = guard.decoyExpiry(sessionId.value())) {
    if (service.now() >= *decoy) return unauthorized("session expired");
    return conflict("session has not been approved");
  }
  const auto found = findSession(service, sessionId.value());
  if (!found.ok()) return found.error();
  const RemoteSession& s = found.value();
  using State = RemoteSession::State;
  if (s.state == State::pending && service.now() >= s.expires) return unauthorized("session expired");
  if (s.state == State::pending) return conflict("session has not been approved");
  if (s.state == State::finished) return conflict("session already finished");
  if (s.state == State::closed) return unauthorized("session closed after too many wrong access codes");
  if (service.now() >= s.expires) return unauthorized("access code expired");
  if (!equalSecrets(bytesOf(accessCode.value()), bytesOf(s.accessCode))) {
    const auto failure = service.store().countWrongAccessCode(s.id, kMaxAccessCodeFailures);
    if (!failure.ok()) return failure.error();
    return unauthorized(failure.value().closed ? "wrong access code: too many wrong codes, the session is closed"
                                               : "wrong access code");
  }
  const auto finished = service.store().finishRemoteSession(s.id);
  if (!finished.ok()) return finished.error();
  if (!finished.value()) return conflict("session already finished");
  const auto cred = service.credential(s.approvedUid);
  if (!cred.ok()) return cred.error();
  return service.signIn(cred.value(), "remote");
}

}  // namespace orvane::server::handlers
