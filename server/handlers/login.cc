// SPDX-License-Identifier: Apache-2.0
// Login: a registered device signs a challenge issued for it and gets an access token.
//   /verifyRequest  {uid}                                                -> {challenge, rpId}
//   /verifySign     {uid, challenge, keyHandle, clientData, authData, signData}
//                                                                        -> {jwt, username, uid}
#include "server/auth_service.h"
#include "server/handlers/handler.h"

namespace orvane::server::handlers {

using nlohmann::json;

Result<json> verifyRequest(AuthService& service, const Request& request) {
  return assertionChallenge(service, request, kPurposeLogin);
}

Result<json> verifySign(AuthService& service, const Request& request) {
  const auto cred = service.checkAssertion(request, kPurposeLogin, std::nullopt);
  if (!cred.ok()) return cred.error();
  return service.signIn(cred.value(), "device");
}

}  // namespace orvane::server::handlers
