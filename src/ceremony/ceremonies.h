#pragma once
// The four server-challenged operations: registration, login, remote-login approval and the
// registration-code request. Each is a chain of small links (request a challenge, find or
// make the key, sign, send the signature, store the reply) that ends in exactly one call of
// its completion. Nothing waits in members between links: each link captures by value what
// the next one needs.
//
// Threads: a completion runs on the caller's thread, before the operation returns, when the
// operation fails before any request (no account, no key handle, no base URL); otherwise on
// the HTTP client's thread or on the worker that signed. Never on the main queue.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvane/dispatch.h"
#include "orvane/platform.h"
#include "orvane/responses.h"

namespace orvane {

class OrvaneHttpClient;

struct CeremonyContext {
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<KeyLayer> keys;
  // Weak: a chain still waiting on the owner's check when the client is destroyed (at
  // process exit) finds it gone and ends with "request cancelled" instead of using it.
  std::weak_ptr<const OrvaneHttpClient> http;
  std::function<std::string()> origin;     // read when the challenge is signed
  DispatchQueue* signingQueue = nullptr;   // globalQueue() when null
};

void registerCeremony(const CeremonyContext& context, std::optional<std::string> code,
                      std::optional<std::string> username, std::function<void(RegisterResponse)> completion);
void loginCeremony(const CeremonyContext& context, std::function<void(LoginResponse)> completion);
void remoteLoginCeremony(const CeremonyContext& context, const std::string& session,
                         std::function<void(RemoteLoginResponse)> completion);
void registrationCodeCeremony(const CeremonyContext& context,
                              std::function<void(RegistrationCodeResponse)> completion);

}  // namespace orvane
