// SPDX-License-Identifier: Apache-2.0
#pragma once
// Base64url text for the byte values of JSON bodies, and lowercase hexadecimal text. Pure
// functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/bytes.h"
#include "orvane/export.h"

namespace orvane {

// Base64url (RFC 4648 section 5) without padding: 4n, 4n + 2 or 4n + 3 characters.
// Exported for the screen library, which embeds images in its drawings.
ORVANE_EXPORT std::string base64urlEncodedString(ByteSpan data);

// Decodes base64url or standard base64, padded or not. Absent when the text is not base64
// once padded to a multiple of four: a character outside both alphabets (line breaks and
// spaces included), a length of 4n + 1, or "=" anywhere but at the end.
std::optional<Bytes> base64urlDecoded(std::string_view text);

// Two lowercase hexadecimal digits per byte, no separator.
std::string hexEncodedString(ByteSpan data);

}  // namespace orvane
