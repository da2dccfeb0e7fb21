// SPDX-License-Identifier: Apache-2.0
// libFuzzer target for what the server reads from the network. The first byte picks the
// reader; the rest is its input:
//   0 authenticator data, 1 attestation object, 2 COSE key, 3 client data, 4 access token,
//   5.. a JSON body for one of the endpoints of an in-memory server.
// Any input must give a value or a refusal with a 4xx status, never a crash.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "auth_service.h"
#include "token.h"
#include "webauthn.h"

namespace {

using namespace orvane;
using namespace orvane::server;

void expectRefusal(const Error& error) {
  if (error.code < 400 || error.code > 499) std::abort();
}

AuthService& service() {
  static const std::unique_ptr<AuthService> instance = [] {
    AuthServer::Options options;
    options.database = ":memory:";
    options.origin = "https://127.0.0.1";
    options.rpId = "127.0.0.1";
    return std::move(AuthService::open(options)).value();
  }();
  return *instance;
}

const char* const kPaths[] = {
    "/registerRequest",     "/registerAttest",   "/verifyRequest",           "/verifySign",
    "/remoteVerifyRequest", "/remoteVerifySign", "/registrationCodeRequest", "/registrationCodeSign",
    "/registerDevice",      "/remoteLoginStart", "/remoteLoginFinish"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteSpan input(data + 1, size - 1);
  switch (data[0] % 16) {
    case 0: {
      const auto r = parseAuthenticatorData(input);
      if (!r.ok())
        expectRefusal(r.error());
      else if (r.value().attested && r.value().attested->publicKey.size() != 65)
        std::abort();
      break;
    }
    case 1: {
      const auto r = parseAttestationObject(input);
      if (!r.ok()) expectRefusal(r.error());
      break;
    }
    case 2: {
      const auto r = publicKeyFromCOSE(input);
      if (!r.ok()) expectRefusal(r.error());
      break;
    }
    case 3: {
      const auto r = parseClientData(input);
      if (!r.ok()) expectRefusal(r.error());
      break;
    }
    case 4: {
      const Bytes secret(32, 7);
      const auto r = verifyToken(textOf(input), "https://127.0.0.1", secret, 0);
      if (!r.ok()) expectRefusal(r.error());
      break;
    }
    default: {
      const auto body = nlohmann::json::parse(input.begin(), input.end(), nullptr, false);
      if (body.is_discarded()) break;
      const auto r = service().handle(kPaths[data[0] % std::size(kPaths)], body);
      if (!r.ok()) expectRefusal(r.error());
      break;
    }
  }
  return 0;
}
