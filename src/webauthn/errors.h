// SPDX-License-Identifier: Apache-2.0
#pragma once
// The failures of the standard mode, each with its WebAuthn error name.

#include <string>
#include <string_view>

#include "orvane/error.h"

namespace orvane::webauthn {

enum class Failure {
  notAllowed = 1,
  invalidState,
  notSupported,
  security,
  abort,
  type,
  encoding,
  unknown,
};

inline constexpr char kErrorDomain[] = "WebAuthn";

// NotAllowedError, InvalidStateError, ...
std::string_view nameOf(Failure failure);
// The error kind that the library's other records would carry for it.
ErrorKind kindOf(Failure failure);
// Error{kErrorDomain, failure, message, kindOf(failure)}.
Error failure(Failure failure, std::string message);
// The failure an error of the layers below stands for: a user check that refused or could not
// verify is NotAllowedError, a stop is AbortError (cancel) or NotAllowedError (deadline),
// the rest UnknownError. An error of this domain stays as it is.
Error asFailure(const Error& error);
// Which failure `error` (of this domain, after asFailure) is.
Failure failureOf(const Error& error);

}  // namespace orvane::webauthn
