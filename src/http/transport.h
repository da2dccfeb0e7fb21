// SPDX-License-Identifier: Apache-2.0
#pragma once
// The library's own helpers around the transport seam (<orvane/transport.h>).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/error.h"
#include "orvane/platform.h"
#include "orvane/transport.h"

namespace orvane {

// The message for plain http:// to a host that is not loopback, when not allowed.
inline constexpr const char* kInsecureHttpRefused =
    "plain http:// is refused for a server that is not on this machine; use https:// or allow insecure HTTP";

// Writes a diagnostic line where the call's context sends them.
void logTo(const CallContext& context, LogLevel level, std::string_view line);

// How long the exchange may still take: the shorter of `timeout` and what is left before the
// context's deadline; zero or less once the deadline has passed.
std::chrono::milliseconds remainingTime(const CallContext& context, std::chrono::milliseconds timeout);

// `url` as a failure's detail may show it: scheme, host, port and path. Never the user
// information, the query or the fragment, which may carry a password or a token. The port
// appears when the URL names one, or always with `withPort` (a connection goes to a port).
// "an unparsable URL" when it does not parse.
std::string shownURL(std::string_view url, bool withPort = false);

// "1500 ms", or "30 s" for a whole number of seconds.
std::string shownDuration(std::chrono::milliseconds duration);

// The seconds of a Retry-After field's value; absent for an HTTP date or anything else.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value);

}  // namespace orvane
