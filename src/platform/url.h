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

}  // namespace orvane
