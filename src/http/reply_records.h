// SPDX-License-Identifier: Apache-2.0
#pragma once
// The typed replies of the server's request and signature steps. Each is filled by its
// reading function (OrvaneHttpClient::parseVerifyRequest and friends) from a reply dictionary
// and lives only along the ceremony chain that asked for it.
//
// A `challenge` field holds the UTF-8 bytes of the server's challenge text as it was sent,
// not a decoding of it: the ceremonies sign those bytes and send them back as the same text.

#include <string>

#include "orvane/bytes.h"

namespace orvane {

// Reply of "/registerRequest". The relying party comes nested as "rp" then "id".
struct RegisterRequestResponse {
  std::string uid;
  std::string rpId;
  Bytes challenge;
};

// Reply of "/registerAttest": `token` is the access token ("jwt") and `credId` the
// credential identifier ("uid").
struct RegisterAttestResponse {
  std::string token;
  std::string username;
  std::string credId;
};

// Reply of "/verifyRequest".
struct VerifyRequestResponse {
  std::string rpId;
  Bytes challenge;
};

// Reply of "/verifySign", read like RegisterAttestResponse.
struct VerifySignResponse {
  std::string token;
  std::string username;
  std::string credId;
};

// Reply of "/remoteVerifyRequest".
struct RemoteRequestResponse {
  std::string rpId;
  Bytes challenge;
};

// Reply of "/remoteVerifySign": the access code the user types where the sign-in began.
struct RemoteSignResponse {
  std::string code;
};

// Reply of "/registrationCodeRequest".
struct RegistrationCodeRequestResponse {
  std::string rpId;
  Bytes challenge;
};

// Reply of "/registrationCodeSign": the code that registers another device.
struct RegistrationCodeSignResponse {
  std::string code;
};

}  // namespace orvane
