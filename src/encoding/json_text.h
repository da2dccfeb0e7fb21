// SPDX-License-Identifier: Apache-2.0
#pragma once
// Text written as a JSON string by hand, for the few fixed-shape objects the library sends
// and signs on every login (request bodies, client data), where building a JSON document
// only to print it cost more than the rest of their making.

#include <string>
#include <string_view>

namespace orvane {

// Appends `text` to `out` as a JSON string, escaped exactly as nlohmann::json's dump()
// escapes it: quote, backslash, backspace, form feed, newline, carriage return and tab by
// their short escapes, the other control characters as a backslash, u and four lowercase hex
// digits, everything else (DEL and non-ASCII included) as it is. False, with `out` partly
// written, when `text` is not well-formed UTF-8 (RFC 3629), where dump() throws.
bool appendJsonString(std::string& out, std::string_view text);

}  // namespace orvane
