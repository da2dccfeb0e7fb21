// SPDX-License-Identifier: Apache-2.0
// Registration: a device makes a credential for a new account, or, with a registration
// code, for the account the code names.
//   /registerRequest  {udata?, registerCode?}   -> {uid, challenge, rp: {id}}
//   /registerAttest   {uid, keyHandle, challenge, clientData, attestData, registerCode?}
//                                               -> {jwt, username, uid}
#include "server/auth_service.h"
#include "server/handlers/handler.h"
#include "server/rate_limiter.h"
#include "server/refusal.h"
#include "server/user_name.h"
#include "server/webauthn.h"

namespace orvane::server::handlers {

using nlohmann::json;

namespace {

// Whether a name sent with a registration code names the code's account: compared in NFC,
// or as given where the account's name predates that and has no NFC key.
bool sameUserName(const std::string& given, const std::string& account) {
  if (given == account) return true;
  const auto a = userNameKey(given);
  const auto b = userNameKey(account);
  return a && b && *a == *b;
}

// A registration code sent to /registerRequest, and the name of the account it adds a device
// to. Every presentation counts against the code (its attempts), and every one that fails
// against the client's address too: past the address's limit nothing is looked up, so its
// guesses learn nothing more, and past the code's limit the code is done.
Result<std::string> presentRegistrationCode(AuthService& service, const std::string& client, const std::string& code,
                                            const std::optional<std::string>& udata) {
  const int64_t t = service.now();
  if (!client.empty()) {
    const auto allowed = service.limitBucket(AuthService::Bucket::codeGuesses, client, false);
    if (!allowed.ok()) return allowed.error();
    if (!allowed.value().allowed) {
      return refusal(429, "too many wrong registration codes from this address; try again in " +
                              std::to_string(allowed.value().retryAfter) + " s");
    }
  }
  // A wrong code that could not be counted is not answered as a plain wrong code: the count
  // is what makes guessing hopeless.
  const auto wrong = [&](Error error) -> Result<std::string> {
    if (client.empty()) return error;
    const auto counted = service.limitBucket(AuthService::Bucket::codeGuesses, client, true);
    if (!counted.ok()) return counted.error();
    return error;
  };
  // Guesses sent with a user's name are aimed at that account: they count against its live
  // codes, so they end with those codes.
  const auto presented = service.store().presentRegistrationCode(code, udata, t, service.options().limits.codeAttempts);
  if (!presented.ok()) return presented.error();
  switch (presented.value().outcome) {
    case CodePresentation::Outcome::unknown:
      return wrong(unauthorized("unknown registration code"));
    case CodePresentation::Outcome::alreadyUsed:
      return wrong(unauthorized("registration code already used"));
    case CodePresentation::Outcome::expired:
      return wrong(unauthorized("registration code expired"));
    case CodePresentation::Outcome::tooManyAttempts:
      return wrong(refusal(429, "registration code was tried too many times; obtain a new one"));
    case CodePresentation::Outcome::counted:
      break;
  }
  const std::string& username = presented.value().username;
  if (udata && !sameUserName(*udata, username))
    return wrong(unauthorized("user name does not match the registration code"));
  return username;
}

}  // namespace

Result<json> registerRequest(AuthService& service, const Request& request) {
  const auto udata = request.optionalText("udata");
  if (!udata.ok()) return udata.error();
  const auto code = request.optionalText("registerCode");
  if (!code.ok()) return code.error();

  StoredChallenge challenge{"", kPurposeRegister, "", "", code.value(), std::nullopt, 0};
  if (code.value()) {
    // The code names the account; the device joins it.
    auto username = presentRegistrationCode(service, request.client(), *code.value(), udata.value());
    if (!username.ok()) return username.error();
    challenge.username = std::move(username).value();
  } else if (udata.value()) {
    auto key = userNameKey(*udata.value());
    if (!key) return badRequest("user name is empty, too long or has control characters");
    // A taken name is answered as a free one: a distinct reply here would tell anyone which
    // names have accounts, which the remote sign-in start takes care never to tell. Joining an
    // existing account without a code would let anyone add a device to it, so /registerAttest
    // refuses it when the credential would be added (409 "user name already taken"), under
    // the same transaction that adds the user.
    challenge.username = std::move(*key);
  } else {
    auto suffix = randomId(6);
    if (!suffix.ok()) return suffix.error();
    challenge.username = "user-" + suffix.value();
  }
  auto uid = randomId(16);
  if (!uid.ok()) return uid.error();
  challenge.uid = uid.value();
  auto text = service.issueChallenge(challenge);
  if (!text.ok()) return text.error();
  return json{{"uid", challenge.uid}, {"challenge", text.value()}, {"rp", {{"id", service.options().rpId}}}};
}

Result<json> registerAttest(AuthService& service, const Request& request) {
  const auto uid = request.text("uid");
  if (!uid.ok()) return uid.error();
  const auto keyHandle = request.bytes("keyHandle");
  if (!keyHandle.ok()) return keyHandle.error();
  const auto challengeText = request.text("challenge");
  if (!challengeText.ok()) return challengeText.error();
  const auto clientData = request.bytes("clientData");
  if (!clientData.ok()) return clientData.error();
  const auto attestation = request.bytes("attestData");
  if (!attestation.ok()) return attestation.error();
  const auto code = request.optionalText("registerCode");
  if (!code.ok()) return code.error();

  const auto challenge = service.takeChallenge(challengeText.value(), kPurposeRegister, uid.value());
  if (!challenge.ok()) return challenge.error();
  if (code.value() != challenge.value().registrationCode) {
    return unauthorized("registration code does not match the challenge");
  }
  const Expectation expected{kTypeCreate, challengeText.value(), service.options().origin, service.options().rpId};
  const auto verified = verifyRegistration(expected, clientData.value(), attestation.value(), keyHandle.value());
  if (!verified.ok()) return verified.error();

  // The account it joins: the one its registration code names (spent by the same
  // transaction, so a failed registration leaves the code usable and two devices can never
  // both use it), or a new one under the name reserved by its challenge.
  const VerifiedRegistration& v = verified.value();
  if (!challenge.value().registrationCode) {
    // The store refuses a name kept already; an account made before names were compared in
    // NFC may be kept under the other spelling of the same name.
    const std::string& name = challenge.value().username;
    const std::string decomposed = decomposedUserName(name);
    if (decomposed != name) {
      const auto older = service.store().findUser(decomposed);
      if (!older.ok()) return older.error();
      if (older.value()) return conflict("user name already taken");
    }
  }
  const auto added =
      service.store().addCredential(NewCredential{uid.value(), v.credentialId, v.publicKey, v.signCount,
                                                  challenge.value().registrationCode, challenge.value().username},
                                    service.now());
  if (!added.ok()) return added.error();
  switch (added.value().outcome) {
    case CredentialAdded::Outcome::codeNotUsable:
      return unauthorized("registration code expired or already used");
    case CredentialAdded::Outcome::usernameTaken:
      return conflict("user name already taken");
    case CredentialAdded::Outcome::keyHandleTaken:
      return conflict("key handle already registered");
    case CredentialAdded::Outcome::added:
      break;
  }
  return service.signIn(
      StoredCredential{uid.value(), added.value().userId, challenge.value().username, v.credentialId, v.publicKey},
      "device");
}

}  // namespace orvane::server::handlers
