// SPDX-License-Identifier: Apache-2.0
#pragma once
// How the server says no. The Error's code is the HTTP status the reply carries and its
// message becomes the reply's {"message": ...}, so it names what failed.

#include <string>

#include "orvane/error.h"

namespace orvane::server {

inline constexpr const char* kServerDomain = "orvaneServer";

inline Error refusal(int status, std::string message) { return Error{kServerDomain, status, std::move(message)}; }
inline Error badRequest(std::string message) { return refusal(400, std::move(message)); }
inline Error unauthorized(std::string message) { return refusal(401, std::move(message)); }
inline Error notFound(std::string message) { return refusal(404, std::move(message)); }
inline Error conflict(std::string message) { return refusal(409, std::move(message)); }

}  // namespace orvane::server
