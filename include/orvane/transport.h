// SPDX-License-Identifier: Apache-2.0
#pragma once
// How the library talks to the authentication server: whom it trusts and what it refuses.

#include <string>

namespace orvane {

// TLS is always verified (certificate chain and host name) and at least TLS 1.2; nothing
// here turns that off.
struct TransportSecurity {
  // A PEM file of certificate authorities to trust instead of the system's, for a server
  // whose certificate a private authority issued. Empty: the system's store.
  std::string caFile = {};
  // A folder of certificate authorities in OpenSSL's hashed layout, likewise.
  std::string caPath = {};
  // The server's public key, pinned: "sha256//<base64 of the SHA-256 of its DER
  // SubjectPublicKeyInfo>", several separated by ";". A server whose key does not match is
  // refused (kind network), even with a certificate the store trusts. Empty: no pin.
  std::string pinnedPublicKey = {};
  // Plain http:// is refused unless the host is loopback (127.0.0.0/8, ::1, localhost), as
  // the platforms refuse cleartext by default; set this to allow it to any host.
  bool allowInsecureHttp = false;
};

}  // namespace orvane
