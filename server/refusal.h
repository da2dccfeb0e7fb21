// SPDX-License-Identifier: Apache-2.0
#pragma once
// How the server says no. The Error's code is the HTTP status the reply carries and its
// message becomes the reply's {"message": ...}, so it names what failed. A fault of the
// server's own (a 5xx, or a code that is no HTTP status) is the exception: its text (a SQLite
// message, a file name) is for the operator, so it goes to the log and the client hears only
// kInternalErrorMessage.

#include <string>

#include "orvane/error.h"

namespace orvane::server {

inline constexpr const char* kServerDomain = "orvaneServer";

inline constexpr const char* kInternalErrorMessage = "internal server error";

// A failure that may pass in a moment (ErrorKind::serverUnavailable: the database busy past
// its wait, out of reach, or out of connections) is answered 503 with this message and
// "Retry-After: kRetryAfterSeconds", so a client asks again instead of giving up; its text
// goes to the log like a fault's.
inline constexpr const char* kUnavailableMessage = "service unavailable; try again later";
inline constexpr int kRetryAfterSeconds = 3;

// The status a refusal is answered with: 503 for a failure that may pass, else its code when
// that is an HTTP error status, else 500.
inline int refusalStatus(const Error& error) {
  if (error.kind == ErrorKind::serverUnavailable) return 503;
  return error.code >= 400 && error.code <= 599 ? error.code : 500;
}
// What the client hears of a refusal of status 500 and above.
inline const char* serverErrorMessage(int status) {
  return status == 503 ? kUnavailableMessage : kInternalErrorMessage;
}

inline Error refusal(int status, std::string message) { return Error{kServerDomain, status, std::move(message)}; }
inline Error badRequest(std::string message) { return refusal(400, std::move(message)); }
inline Error unauthorized(std::string message) { return refusal(401, std::move(message)); }
inline Error notFound(std::string message) { return refusal(404, std::move(message)); }
inline Error conflict(std::string message) { return refusal(409, std::move(message)); }

}  // namespace orvane::server
