// SPDX-License-Identifier: Apache-2.0
#pragma once
// Text that came from elsewhere (a server's message, an access code), made safe to put on a
// terminal: every control character (C0, DEL, C1) and every byte that is not part of valid
// UTF-8 becomes U+FFFD, so no escape sequence, carriage return or 8-bit CSI survives.
// Printable UTF-8, including non-Latin scripts, passes unchanged.

#include <string>
#include <string_view>

#include "orvane/export.h"

namespace orvane {

// `text` with every control character and every byte that is not valid UTF-8 replaced by
// U+FFFD; printable text passes unchanged.
ORVANE_EXPORT std::string printableText(std::string_view text);

}  // namespace orvane
