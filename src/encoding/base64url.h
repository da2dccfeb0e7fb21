#pragma once
// Base64url text for the byte values of JSON bodies, lowercase hexadecimal text, and
// readers of a leading little-endian number. Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/bytes.h"

namespace orvane {

// Base64url (RFC 4648 section 5) without padding: 4n, 4n + 2 or 4n + 3 characters.
std::string base64urlEncodedString(ByteSpan data);

// Decodes base64url or standard base64, padded or not. Absent when the text is not base64
// once padded to a multiple of four: a character outside both alphabets (line breaks and
// spaces included), a length of 4n + 1, or "=" anywhere but at the end.
std::optional<Bytes> base64urlDecoded(std::string_view text);

// Two lowercase hexadecimal digits per byte, no separator.
std::string hexEncodedString(ByteSpan data);

// The first 1, 2 or 4 bytes as a number, the first byte least significant. Nothing is
// consumed. Absent when the buffer is shorter than the width.
std::optional<uint8_t> uint8(ByteSpan data);
std::optional<uint16_t> uint16(ByteSpan data);
std::optional<uint32_t> uint32(ByteSpan data);

}  // namespace orvane
