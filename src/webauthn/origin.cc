// SPDX-License-Identifier: Apache-2.0
#include "webauthn/origin.h"

#include <libpsl.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "webauthn/errors.h"

namespace orvane::webauthn {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// An ASCII domain name: labels of letters, digits and hyphens, none empty or longer than 63,
// none starting or ending with a hyphen. Names in other scripts come in their A-label form.
bool isDomain(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  // The loop runs once per label: after the last one start becomes size + 1 and it stops. A
  // trailing dot leaves an empty last label, so "example.com." fails, as does "example..com".
  while (start <= name.size()) {
    const size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    }
    start = dot + 1;
  }
  return true;
}

// The suffix includes the dot, so "mylocalhost" is not localhost.
bool isLocalhost(std::string_view host) { return host == "localhost" || host.ends_with(".localhost"); }

Error refused(std::string message) { return failure(Failure::security, std::move(message)); }

}  // namespace

Result<Origin> parseOrigin(std::string_view text) {
  const size_t colon = text.find("://");
  if (colon == std::string_view::npos) return refused("the origin must be scheme://host[:port]");
  Origin origin;
  origin.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  if (rest.find_first_of("/?#@\\") != std::string_view::npos) {
    return refused("the origin must be scheme://host[:port], without a path, query or user");
  }
  std::string_view port;
  // The last colon starts the port; a bracketed IPv6 host such as "[::1]" then fails isDomain.
  if (const size_t portColon = rest.rfind(':'); portColon != std::string_view::npos) {
    port = rest.substr(portColon + 1);
    rest = rest.substr(0, portColon);
  }
  origin.host = lower(rest);
  if (!isDomain(origin.host)) return refused("the origin's host must be a domain name");
  if (origin.scheme != "https" && !(origin.scheme == "http" && isLocalhost(origin.host))) {
    return refused("the origin must be https, or http on localhost");
  }
  std::string serialized = origin.scheme + "://" + origin.host;
  if (!port.empty() || text.substr(colon + 3).ends_with(':')) {
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // A leading zero is refused ("08443"), and more than five digits is refused before the range
    // test; from_chars flags overflow through ec.
    if (port.empty() || port.size() > 5 || ec != std::errc() || end != port.data() + port.size() || number == 0 ||
        number > 65535 || port.front() == '0') {
      return refused("the origin's port must be a number from 1 to 65535");
    }
    const unsigned defaultPort = origin.scheme == "https" ? 443 : 80;
    if (number != defaultPort) serialized += ":" + std::to_string(number);
  }
  origin.serialized = std::move(serialized);
  return origin;
}

Result<std::string> relyingPartyId(const Origin& origin, const std::string* rpId) {
  // Only the supplied id needs lower-casing; parseOrigin has already lower-cased the host.
  std::string id = rpId ? lower(*rpId) : origin.host;
  if (!isDomain(id)) return refused("the relying party's id must be a domain name");
  // The suffix test includes the dot, so "ample.com" is not a suffix of "login.example.com"; an
  // empty or dot-led id has already failed isDomain.
  if (id != origin.host && !origin.host.ends_with("." + id)) {
    return refused("the relying party's id \"" + id + "\" is not the origin's host or a suffix of it");
  }
  // Without the implicit "*" rule, a name the list does not know (localhost, a private
  // domain) is not a suffix; with every listed section, suffixes such as github.io are.
  const psl_ctx_t* list = psl_builtin();
  // psl_builtin gives null when libpsl was built without a list, and the check then fails instead
  // of passing.
  if (list == nullptr) return failure(Failure::unknown, "the public-suffix list is not available");
  if (psl_is_public_suffix2(list, id.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0) {
    return refused("the relying party's id \"" + id + "\" is a public suffix");
  }
  return id;
}

}  // namespace orvane::webauthn
