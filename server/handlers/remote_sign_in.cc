// SPDX-License-Identifier: Apache-2.0
// Remote sign-in: a person starts a sign-in by name at the web page, approves it on their
// device, and types the access code the device shows.
//   /remoteLoginStart     {username}            -> {session, expiresIn} (the push goes to the
//                                                  user's devices; a name nobody has gets a
//                                                  decoy session, store.h RemoteStart)
//   /remoteVerifyRequest  {uid, session}        -> {challenge, rpId}
//   /remoteVerifySign     {session, uid, challenge, keyHandle, clientData, authData, signData}
//                                               -> {accesscode}
//   /remoteLoginFinish    {session, accesscode} -> {jwt, username, uid}
#include "server/auth_service.h"
#include "server/crypto.h"
#include "server/handlers/handler.h"
#include "server/refusal.h"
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

// One store operation whatever the name: a user's start and a decoy do the same durable work
// in one transaction, and the push goes out from the store's notification, after the reply,
// so that neither the reply nor its time tells whether the name has an account.
Result<json> remoteLoginStart(AuthService& service, const Request& request) {
  const auto given = request.text("username");
  if (!given.ok()) return given.error();
  // Both spellings of a name are one name, for the lookup and for the rules per name. A name
  // no account can have is looked up as given, and gets its decoy like any unknown one. An
  // account made before names were compared may be kept under the decomposed spelling: that
  // one is tried when the composed one names nobody, and whether it is tried depends on the
  // name's letters alone, never on whether it has an account.
  std::string username = userNameKey(given.value()).value_or(given.value());
  if (const std::string decomposed = decomposedUserName(username); decomposed != username) {
    const auto composed = service.store().findUser(username);
    if (!composed.ok()) return composed.error();
    if (!composed.value()) username = decomposed;
  }
  auto id = randomId(16);
  if (!id.ok()) return id.error();
  const int64_t now = service.now();
  const int64_t lifetime = service.options().remoteSessionLifetime.count();
  const RemoteStart start{username, request.client(), id.value(), json{{"session", id.value()}}.dump(),
                          now,      now + lifetime};
  const auto started = service.store().startRemoteSignIn(start, service.remoteStartRules());
  if (!started.ok()) return started.error();
  switch (started.value().outcome) {
    case RemoteStartOutcome::Outcome::tooSoon:
      return refusal(429, "a sign-in was requested moments ago: wait " + std::to_string(started.value().wait) +
                              " s before asking again");
    case RemoteStartOutcome::Outcome::tooManyOpen:
      return refusal(429, "too many sign-ins are waiting for approval: approve or let them expire first");
    case RemoteStartOutcome::Outcome::started:
      break;
  }
  return json{{"expiresIn", lifetime}, {"session", id.value()}};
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
  const auto sessionId = request.text("session");
  if (!sessionId.ok()) return sessionId.error();
  const auto accessCode = request.text("accesscode");
  if (!accessCode.ok()) return accessCode.error();
  const auto decoy = service.store().decoyExpiry(sessionId.value());
  if (!decoy.ok()) return decoy.error();
  if (decoy.value()) {
    if (service.now() >= *decoy.value()) return unauthorized("session expired");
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
