// SPDX-License-Identifier: Apache-2.0
// Transport security: a private certificate authority, a pinned server key, and the same
// policy for the push stream. Built by the tests (docs/CMakeLists.txt), shown in
// docs/guide/transport_security.md.

// [example]
#include <orvane/orvane.h>

#include <iostream>
#include <string>
#include <utility>

void configureTransport() {
  auto& api = orvane::OrvaneAPI::client();
  api.configure("my-client-id", "https://auth.example.com/api");
  // TLS is always verified, TLS 1.2 at least; this only says whom to trust on top of that.
  api.setTransportSecurity({
      // The authority that issued the server's certificate, instead of the system's store.
      .caFile = "/etc/myapp/auth-ca.pem",
      // The server's public key: "sha256//" and the base64 of the SHA-256 of its DER
      // SubjectPublicKeyInfo; several separated by ";" while a key is being rolled over.
      .pinnedPublicKey = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
  });
}

// The push stream takes the same policy in its options.
orvane::PushListener listen(const std::string& deviceToken, const orvane::TransportSecurity& security) {
  orvane::PushListener::Options options;
  options.baseURL = "https://auth.example.com/api";
  options.deviceToken = deviceToken;
  options.security = security;
  return orvane::PushListener(
      std::move(options),
      [](const orvane::UserInfo& payload) {
        (void)payload; /* approve, or show the screen */
      },
      [](const orvane::Error& e) { std::cerr << "push: " << e.message << "\n"; });
}

// A URL is checked before a byte of the request is sent: plain http goes only to this machine
// unless allowInsecureHttp is set.
bool wouldBeSent(const std::string& url) {
  const orvane::Result<void> allowed = orvane::transportPolicy(url, orvane::TransportSecurity{});
  if (!allowed.ok()) std::cerr << url << ": " << allowed.error().message << "\n";
  return allowed.ok();
}
// [example]
