// SPDX-License-Identifier: Apache-2.0
#include "webauthn/errors.h"

namespace orvane::webauthn {

// Failure::unknown, and any value outside the enum, falls through to "UnknownError".
std::string_view nameOf(Failure failure) {
  switch (failure) {
    case Failure::notAllowed:
      return "NotAllowedError";
    case Failure::invalidState:
      return "InvalidStateError";
    case Failure::notSupported:
      return "NotSupportedError";
    case Failure::security:
      return "SecurityError";
    case Failure::abort:
      return "AbortError";
    case Failure::type:
      return "TypeError";
    case Failure::encoding:
      return "EncodingError";
    case Failure::unknown:
      break;
  }
  return "UnknownError";
}

// Failure::unknown, and any value outside the enum, reaches the storage kind after the switch.
ErrorKind kindOf(Failure failure) {
  switch (failure) {
    case Failure::notAllowed:
      return ErrorKind::userCancelled;
    case Failure::abort:
      return ErrorKind::cancelled;
    case Failure::invalidState:
    case Failure::notSupported:
    case Failure::security:
    case Failure::type:
    case Failure::encoding:
      return ErrorKind::invalidArgument;
    case Failure::unknown:
      break;
  }
  return ErrorKind::storage;
}

Error failure(Failure failure, std::string message) {
  // The code is the enum's integer, 1 to 8, which failureOf reads back.
  return Error{kErrorDomain, static_cast<int>(failure), std::move(message), kindOf(failure)};
}

// Only the error's kind picks the failure: userCancelled, userCheckUnavailable and timeout become
// notAllowed, cancelled becomes abort, and any other kind becomes unknown.
Error asFailure(const Error& error) {
  if (error.domain == kErrorDomain) return error;
  Failure which = Failure::unknown;
  switch (error.kind) {
    case ErrorKind::userCancelled:
    case ErrorKind::userCheckUnavailable:
    case ErrorKind::timeout:
      which = Failure::notAllowed;
      break;
    case ErrorKind::cancelled:
      which = Failure::abort;
      break;
    default:
      break;
  }
  Error mapped = failure(which, error.message);
  // The lower layer's detail is carried over unchanged, along with its message.
  mapped.detail = error.detail;
  // A key or store fault keeps its own kind (key_unavailable, storage), for the exit status.
  if (which == Failure::unknown && error.kind != ErrorKind::none) mapped.kind = error.kind;
  return mapped;
}

Failure failureOf(const Error& error) {
  // A code outside 1 to 8, such as 0 or 9, reads as unknown, so no integer is ever cast to a value
  // the enum does not declare.
  if (error.domain != kErrorDomain || error.code < 1 || error.code > static_cast<int>(Failure::unknown)) {
    return Failure::unknown;
  }
  return static_cast<Failure>(error.code);
}

}  // namespace orvane::webauthn
