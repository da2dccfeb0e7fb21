// SPDX-License-Identifier: Apache-2.0
#pragma once
// The few encodings the test kit needs of its own: the kit is built on the library's public
// API alone, and these are not part of it.

#include <optional>
#include <string>
#include <string_view>

#include "orvane/bytes.h"

namespace orvane::testing::kit {

// Unpadded base64url, as the protocol sends bytes.
std::string base64url(ByteSpan bytes);
// Absent for a character outside the alphabet or an impossible length; padding is accepted.
std::optional<Bytes> base64urlDecode(std::string_view text);

Digest sha256(ByteSpan data);

}  // namespace orvane::testing::kit
