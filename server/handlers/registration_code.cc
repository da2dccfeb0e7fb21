// SPDX-License-Identifier: Apache-2.0
// Registration codes: a signed-in device asks for a code with which another device joins
// its account (registration.cc spends it).
//   /registrationCodeRequest  {uid}                                      -> {challenge, rpId}
//   /registrationCodeSign     {uid, challenge, keyHandle, clientData, authData, signData}
//                                                                        -> {code}
#include "server/auth_service.h"
#include "server/handlers/handler.h"

namespace orvane::server::handlers {

using nlohmann::json;

Result<json> registrationCodeRequest(AuthService& service, const Request& request) {
  return assertionChallenge(service, request, kPurposeRegistrationCode);
}

Result<json> registrationCodeSign(AuthService& service, const Request& request) {
  const auto cred = service.checkAssertion(request, kPurposeRegistrationCode, std::nullopt);
  if (!cred.ok()) return cred.error();
  auto code = randomDigits(10);
  if (!code.ok()) return code.error();
  if (auto r = service.store().addRegistrationCode(code.value(), cred.value().userId,
                                                   service.now() + service.options().codeLifetime.count());
      !r.ok()) {
    return r.error();
  }
  return json{{"code", code.value()}};
}

}  // namespace orvane::server::handlers
