// SPDX-License-Identifier: Apache-2.0
#pragma once
// The caller's origin and the relying party's id, checked as a browser checks them before it
// lets a page use an authenticator.

#include <string>
#include <string_view>

#include "orvane/error.h"

namespace orvane::webauthn {

struct Origin {
  std::string scheme;      // "https" or "http"
  std::string host;        // lower case, no trailing dot
  std::string serialized;  // scheme://host, and :port when it is not the scheme's default
};

// https with any domain, or http on localhost (and its subdomains); no path, query, user or
// fragment. A port is kept unless it is the scheme's default. Fails with SecurityError.
Result<Origin> parseOrigin(std::string_view text);

// The relying party's id for `origin`: `rpId` lower-cased, or the origin's host when it is
// absent. It must be the host or a registrable suffix of it ("example.com" for
// "login.example.com"), and never a public suffix by the public-suffix list ("co.uk",
// "github.io"). Fails with SecurityError.
Result<std::string> relyingPartyId(const Origin& origin, const std::string* rpId);

}  // namespace orvane::webauthn
