// SPDX-License-Identifier: Apache-2.0
#pragma once
// The endpoints' handlers, one file per ceremony:
//   registration.cc       /registerRequest, /registerAttest
//   login.cc              /verifyRequest, /verifySign
//   registration_code.cc  /registrationCodeRequest, /registrationCodeSign
//   remote_sign_in.cc     /remoteLoginStart, /remoteVerifyRequest, /remoteVerifySign,
//                         /remoteLoginFinish
//   push.cc               /registerDevice, and the checks behind /push/token and /push/stream
// A handler reads its request (below), keeps its state through the store (store/store.h),
// and uses the checks the ceremonies share through the service (auth_service.h). It runs
// under the service's lock, which it may let go for work that reads nothing of the
// service's state (a signature check), unless its route runs side by side (routes.h).

#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "orvane/bytes.h"
#include "orvane/error.h"
#include "server/token.h"

namespace orvane::server {

class AuthService;
struct StoredCredential;

// The members of one request body, read defensively: a missing member or one of the
// wrong JSON type is a 400 that names the member.
class Request {
 public:
  Request(const nlohmann::json& body, const std::string& client, std::unique_lock<std::mutex>& lock)
      : body_(body), client_(client), lock_(lock) {}

  // The client's address key (rate_limiter.h); empty for calls made in the server's process.
  const std::string& client() const { return client_; }

  // The service's lock, held when the handler is called unless its route runs side by side
  // (then it owns nothing). A handler may let a held one go for work
  // that reads nothing of the service's state (a signature check) and take it back after;
  // whatever it read before must then be read again.
  std::unique_lock<std::mutex>& lock() const { return lock_; }

  Result<std::string> text(const char* key) const;
  // Absent and null both mean "not given".
  Result<std::optional<std::string>> optionalText(const char* key) const;
  Result<Bytes> bytes(const char* key) const;

 private:
  const nlohmann::json& body_;
  const std::string& client_;
  std::unique_lock<std::mutex>& lock_;
};

using Endpoint = Result<nlohmann::json> (*)(AuthService& service, const Request& request);

// What a challenge is issued for; a challenge serves only the operation it names.
inline constexpr const char* kPurposeRegister = "register";
inline constexpr const char* kPurposeLogin = "login";
inline constexpr const char* kPurposeRemote = "remote";
inline constexpr const char* kPurposeRegistrationCode = "registrationCode";

// `bytes` random bytes in base64url, never starting with "-": a session id is given on
// command lines, where a leading dash would read as an option.
Result<std::string> randomId(size_t bytes);
// Digits only, since a person types these codes; each uniform.
Result<std::string> randomDigits(size_t count);

namespace handlers {

// The first step of a ceremony that ends in an assertion: a challenge for credential `uid`
// to sign, kept for `purpose` (and a remote sign-in's `session`), and the reply
// {challenge, rpId}.
Result<nlohmann::json> assertionChallenge(AuthService& service, const std::string& uid,
                                          const StoredCredential& credential, const char* purpose,
                                          const std::optional<std::string>& session);
// ... for the credential the request's "uid" names.
Result<nlohmann::json> assertionChallenge(AuthService& service, const Request& request, const char* purpose);

// registration.cc
Result<nlohmann::json> registerRequest(AuthService& service, const Request& request);
Result<nlohmann::json> registerAttest(AuthService& service, const Request& request);

// login.cc
Result<nlohmann::json> verifyRequest(AuthService& service, const Request& request);
Result<nlohmann::json> verifySign(AuthService& service, const Request& request);

// registration_code.cc
Result<nlohmann::json> registrationCodeRequest(AuthService& service, const Request& request);
Result<nlohmann::json> registrationCodeSign(AuthService& service, const Request& request);

// remote_sign_in.cc
Result<nlohmann::json> remoteLoginStart(AuthService& service, const Request& request);
Result<nlohmann::json> remoteVerifyRequest(AuthService& service, const Request& request);
Result<nlohmann::json> remoteVerifySign(AuthService& service, const Request& request);
Result<nlohmann::json> remoteLoginFinish(AuthService& service, const Request& request);

// push.cc
Result<nlohmann::json> registerDevice(AuthService& service, const Request& request);
// A device token for the credential a device's own access token names (its claims checked
// already). REQUIRES: the service's lock.
Result<std::string> issueDeviceToken(AuthService& service, const TokenClaims& claims);
// Whether this server minted `token` (and has not retired it).
Result<bool> isDeviceToken(AuthService& service, const std::string& token);

}  // namespace handlers

}  // namespace orvane::server
