// SPDX-License-Identifier: Apache-2.0
#include "webauthn/origin.h"

#include <gtest/gtest.h>

#include "webauthn/errors.h"

namespace orvane::webauthn {
namespace {

// Each case either parses to the given serialized form or is refused with SecurityError.
TEST(OriginTest, KeepsSchemeHostAndAPortThatIsNotTheDefault) {
  struct Case {
    const char* given;
    const char* serialized;  // nullptr: refused with SecurityError
  };
  const Case cases[] = {
      {"https://example.com", "https://example.com"},
      {"https://Login.Example.COM", "https://login.example.com"},
      {"https://login.example.com:8443", "https://login.example.com:8443"},
      {"https://example.com:443", "https://example.com"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"http://localhost:80", "http://localhost"},
      {"http://app.localhost", "http://app.localhost"},
      {"http://example.com", nullptr},
      {"ftp://example.com", nullptr},
      {"https://example.com/", nullptr},
      {"https://example.com/path", nullptr},
      {"https://user@example.com", nullptr},
      {"https://example.com?q", nullptr},
      {"https://example.com:0", nullptr},
      {"https://example.com:65536", nullptr},
      {"https://example.com:", nullptr},
      {"https://example.com:08443", nullptr},
      {"https://exa mple.com", nullptr},
      {"https://-example.com", nullptr},
      {"https://example..com", nullptr},
      {"https://", nullptr},
      {"example.com", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    Result<Origin> origin = parseOrigin(c.given);
    if (!c.serialized) {
      // The streamed value() is evaluated only when the assertion fails, that is when parsing
      // wrongly succeeded, so it never reads the value of a failed result.
      ASSERT_FALSE(origin.ok()) << origin.value().serialized;
      // failureOf checks the domain as well as the code, so an error from another layer reads as
      // unknown and fails here.
      EXPECT_EQ(failureOf(origin.error()), Failure::security);
      continue;
    }
    // The error message is streamed only when the assertion fails, so it is read only from a
    // failed result.
    ASSERT_TRUE(origin.ok()) << origin.error().message;
    EXPECT_EQ(origin.value().serialized, c.serialized);
  }
}

TEST(OriginTest, TheRelyingPartyIsTheHostOrARegistrableSuffixNeverAPublicOne) {
  struct Case {
    const char* origin;
    const char* rpId;      // nullptr: absent
    const char* expected;  // nullptr: refused with SecurityError
  };
  // "example.co.uk" passes because the list does not name it; "co.uk" and "github.io" are refused
  // by the list; "localhost" passes because the implicit "*" rule is off.
  const Case cases[] = {
      {"https://login.example.com", nullptr, "login.example.com"},
      {"https://login.example.com", "example.com", "example.com"},
      {"https://login.example.com", "Example.COM", "example.com"},
      {"https://login.example.com", "login.example.com", "login.example.com"},
      {"https://a.b.example.co.uk", "example.co.uk", "example.co.uk"},
      {"http://localhost:8080", nullptr, "localhost"},
      {"https://login.example.com", "other.com", nullptr},
      {"https://login.example.com", "ample.com", nullptr},
      {"https://example.com", "login.example.com", nullptr},
      {"https://login.example.com", "com", nullptr},
      {"https://example.co.uk", "co.uk", nullptr},
      {"https://ann.github.io", "github.io", nullptr},
      {"https://login.example.com", "", nullptr},
      {"https://login.example.com", ".example.com", nullptr},
  };
  for (const Case& c : cases) {
    // The trace names the origin and the id, with "(none)" when the id is absent, so a failing row
    // can be found.
    SCOPED_TRACE(std::string(c.origin) + " " + (c.rpId ? c.rpId : "(none)"));
    Result<Origin> origin = parseOrigin(c.origin);
    ASSERT_TRUE(origin.ok()) << origin.error().message;
    // An empty string is kept apart from an absent id: the "" case passes a pointer to it and must
    // be refused, not treated as the host.
    const std::string rpId = c.rpId ? c.rpId : "";
    Result<std::string> id = relyingPartyId(origin.value(), c.rpId ? &rpId : nullptr);
    if (!c.expected) {
      // The streamed id is read only when the assertion fails, that is when an id expected to be
      // refused was accepted.
      ASSERT_FALSE(id.ok()) << id.value();
      EXPECT_EQ(failureOf(id.error()), Failure::security);
      continue;
    }
    ASSERT_TRUE(id.ok()) << id.error().message;
    EXPECT_EQ(id.value(), c.expected);
  }
}

}  // namespace
}  // namespace orvane::webauthn
