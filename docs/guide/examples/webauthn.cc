// SPDX-License-Identifier: Apache-2.0
// Standard WebAuthn: the device as a platform authenticator for any relying party, driven by
// the relying party's own options JSON. Built by the tests (docs/CMakeLists.txt), shown in
// docs/guide/webauthn.md.

// [example]
#include <orvane/orvane.h>
#include <orvane/webauthn.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>

// What the page's script would send to its relying party, or the WebAuthn error's name.
std::optional<std::string> signUp(orvane::webauthn::Authenticator& authenticator, const std::string& origin,
                                  const std::string& creationOptionsJson) {
  const orvane::webauthn::Response r =
      authenticator.create(origin, creationOptionsJson, {.timeout = std::chrono::minutes(2)}).wait();
  if (r.success) return r.json;  // RegistrationResponseJSON
  // NotAllowedError: the person declined, or the check could not verify as required;
  // InvalidStateError: this device is already registered with the relying party.
  std::cerr << r.errorCode << ": " << r.errorMessage << "\n";
  return std::nullopt;
}

std::optional<std::string> signIn(orvane::webauthn::Authenticator& authenticator, const std::string& origin,
                                  const std::string& requestOptionsJson) {
  const orvane::webauthn::Response r = authenticator.get(origin, requestOptionsJson).wait();
  if (r.success) return r.json;  // AuthenticationResponseJSON
  std::cerr << r.errorCode << ": " << r.errorMessage << "\n";
  return std::nullopt;
}

void example(const std::string& creationOptions, const std::string& requestOptions) {
  // The state folder's credentials; the application's own check, which says verified once it
  // has made sure who is there (a password, a fingerprint).
  orvane::webauthn::Authenticator authenticator(
      {.stateDirectory = "/var/lib/myapp/orvane", .userCheck = orvane::makeTerminalUserCheck()});
  if (signUp(authenticator, "https://login.example.com", creationOptions)) {
    (void)signIn(authenticator, "https://login.example.com", requestOptions);
  }
  if (auto all = authenticator.list("example.com"); all.ok()) {
    for (const orvane::webauthn::Credential& c : all.value()) std::cout << c.id << " " << c.signCount << "\n";
  }
}
// [example]
