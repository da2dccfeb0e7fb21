// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The host part of an absolute URL, as libcurl's URL parser reads it ("http://a.example:8080/x"
// gives "a.example"; an IPv6 literal keeps its brackets). Absent when the text does not parse
// as an absolute URL (no scheme guessing: "a.example/x" is absent), or parses without a host
// ("file:///tmp"). Any scheme is accepted. Thread-safe.
std::optional<std::string> urlHost(std::string_view url);

// The origin of an absolute URL: its scheme and host in lower case, and its port when the URL
// gives one that is not the scheme's default ("https://Auth.Example:8443/api" gives
// "https://auth.example:8443"). Absent when urlHost() is.
std::optional<std::string> urlOrigin(std::string_view url);

}  // namespace orvane
