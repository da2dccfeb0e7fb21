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

// The status a refusal is answered with: its code when that is an HTTP error status, else 500.
inline int refusalStatus(const Error& error) { return error.code >= 400 && error.code <= 599 ? error.code : 500; }

inline Error refusal(int status, std::string message) { return Error{kServerDomain, status, std::move(message)}; }
inline Error badRequest(std::string message) { return refusal(400, std::move(message)); }
inline Error unauthorized(std::string message) { return refusal(401, std::move(message)); }
inline Error notFound(std::string message) { return refusal(404, std::move(message)); }
inline Error conflict(std::string message) { return refusal(409, std::move(message)); }

}  // namespace orvane::server
