// SPDX-License-Identifier: Apache-2.0
#pragma once
// The records handed to the application's completions, one per server-backed operation.
//
// A record made with the plain constructor has success false and empty texts. buildSuccess
// sets success and the product; buildFailure sets the message, and, given an Error, its
// kind and detail too. A failure the library hands out always carries its kind; errorCode is the
// kind's stable snake_case name ("network", "user_cancelled"), and empty on success.
// errorMessage is written for a person; code branches on kind, never on the message. The
// application owns each record it receives and may keep or change it.

#include <chrono>
#include <optional>
#include <string>

#include "orvane/error.h"
#include "orvane/export.h"

namespace orvane {

// What every record shares, so that code can read the outcome of any operation alike.
struct ORVANE_EXPORT BaseResponse {
  // True when the operation succeeded and the record's product is set.
  bool success = false;
  // The failure's kind as its stable snake_case name ("network"); empty on success.
  std::string errorCode;
  // What went wrong, written for a person; empty on success. Never branch on it.
  std::string errorMessage;
  // Why the operation failed, for code to branch on; none on success.
  ErrorKind kind = ErrorKind::none;
  int httpStatus = 0;  // the server's HTTP status when a failure was its answer; else 0
  // rateLimited and serverUnavailable: how long the server asked to wait, when it said.
  std::optional<std::chrono::seconds> retryAfter;
  // The failure's explanation beyond errorMessage (which URL, what came back, which case of
  // the user check); may be empty. For logs and developers: code branches on kind.
  std::string detail;

  // The kind as a std::error_code (orvaneErrorCategory()).
  std::error_code errorCodeValue() const { return kind; }
};

namespace detail {
// One record type per operation; Tag keeps them distinct types with their own product name.
template <typename Self>
struct FailureFactory {
  // NOLINTNEXTLINE(performance-unnecessary-value-param): moved below; the check misses it in a template
  static Self buildFailure(std::string errorMessage) {
    Self r;
    r.success = false;
    r.errorMessage = std::move(errorMessage);
    return r;
  }
  static Self buildFailure(const Error& error) {
    Self r = buildFailure(error.message);
    r.kind = error.kind;
    r.errorCode = std::string(errorKindName(error.kind));
    r.httpStatus = error.httpStatus;
    r.retryAfter = error.retryAfter;
    r.detail = error.detail;
    return r;
  }
};
}  // namespace detail

// Registration: the access token the server issued.
struct ORVANE_EXPORT RegisterResponse : BaseResponse, detail::FailureFactory<RegisterResponse> {
  // The access token the server issued; empty on failure.
  std::string jwt;
  // A successful record carrying `jwt`.
  static RegisterResponse buildSuccess(std::string jwt) {
    RegisterResponse r;
    r.success = true;
    r.jwt = std::move(jwt);
    return r;
  }
};

// Login: the access token the server issued.
struct ORVANE_EXPORT LoginResponse : BaseResponse, detail::FailureFactory<LoginResponse> {
  // The access token the server issued; empty on failure.
  std::string jwt;
  // A successful record carrying `jwt`.
  static LoginResponse buildSuccess(std::string jwt) {
    LoginResponse r;
    r.success = true;
    r.jwt = std::move(jwt);
    return r;
  }
};

// Remote-login approval: the access code to show to the user.
struct ORVANE_EXPORT RemoteLoginResponse : BaseResponse, detail::FailureFactory<RemoteLoginResponse> {
  // The code to type in where the sign-in began; empty on failure.
  std::string accessCode;
  // A successful record carrying the access code `code`.
  static RemoteLoginResponse buildSuccess(std::string code) {
    RemoteLoginResponse r;
    r.success = true;
    r.accessCode = std::move(code);
    return r;
  }
};

// Registration-code request: the code with which another device can be registered.
struct ORVANE_EXPORT RegistrationCodeResponse : BaseResponse, detail::FailureFactory<RegistrationCodeResponse> {
  // The code another device registers with (RegisterOptions::code); empty on failure.
  std::string registrationCode;
  // A successful record carrying the registration code `code`.
  static RegistrationCodeResponse buildSuccess(std::string code) {
    RegistrationCodeResponse r;
    r.success = true;
    r.registrationCode = std::move(code);
    return r;
  }
};

// Replacing an account (OrvaneAPI::replaceAccount()): the new access token, and the
// credential of the account replaced. Its key is gone from this device, but the server still
// holds the credential until it is revoked there. Empty when there was none to replace.
struct ORVANE_EXPORT ReplaceResponse : BaseResponse, detail::FailureFactory<ReplaceResponse> {
  // The access token the server issued for the new credential; empty on failure.
  std::string jwt;
  // The replaced account's credential, for revoking at the server; empty when there was none.
  std::string replacedCredentialId;
};

}  // namespace orvane
