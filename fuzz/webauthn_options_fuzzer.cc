// SPDX-License-Identifier: Apache-2.0
// Feeds any bytes to the standard mode's readers of a relying party's options, creation and
// request, as JSON from an origin: each must answer, read or refused, and what it reads must
// hold what the readers promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webauthn/ceremonies.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkCommon(const orvane::webauthn::Common& c) {
  // The RP id is the origin's host or a registrable suffix of it: never the public suffix.
  check(c.rpId == "login.example.com" || c.rpId == "example.com");
  check(!c.challenge.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kOrigin = "https://login.example.com";
  if (const auto created = orvane::webauthn::readCreationOptions(kOrigin, json); created.ok()) {
    checkCommon(created.value());
    check(created.value().origin == kOrigin);
    check(size <= orvane::webauthn::kMaxOptionsSize);
  }
  if (const auto requested = orvane::webauthn::readRequestOptions(kOrigin, json); requested.ok()) {
    checkCommon(requested.value());
    check(requested.value().origin == kOrigin);
    check(size <= orvane::webauthn::kMaxOptionsSize);
  }
  return 0;
}
