// SPDX-License-Identifier: Apache-2.0
#pragma once
// The four server-challenged operations: registration, login, remote-login approval and the
// registration-code request. Each is a chain of small links (request a challenge, find or
// make the key, sign, send the signature, store the reply) that ends in exactly one call of
// its completion. Nothing waits in members between links: each link captures by value what
// the next one needs.
//
// One account, one ceremony at a time: with an account lock in the context, a ceremony
// waits for its turn before it reads the account, and holds the lock until its reply is
// stored, so the signature counters reach the server in the order they were taken. A
// second call while one runs waits its turn; it is never refused for it.
//
// Every failure leaves the account as it was: a registration makes its key under a new
// handle and commits it with the server's reply in one transaction, or deletes it.
//
// Threads: the links that touch the disk (reading the account, finding or making the key,
// storing the reply) run on the worker queue, never on the HTTP thread. On the global
// queue, whose threads may block, a ceremony's exchanges run on its worker too, so that a
// login crosses no thread between its first link and its last. A completion runs on a
// worker, never on the caller's thread before the operation returns, and never on the
// main queue.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "keystore/account_state.h"
#include "orvane/dispatch.h"
#include "orvane/keys.h"
#include "orvane/platform.h"
#include "orvane/responses.h"
#include "platform/account_lock.h"

namespace orvane {

class OrvaneHttpClient;
class OperationControl;

struct CeremonyContext {
  // The account's view of the state store (AccountDirectory::scope()).
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<KeyBackend> keys;
  // Weak: a chain still waiting on the owner's check when the client is destroyed (at
  // process exit) finds it gone and ends with "request cancelled" instead of using it.
  std::weak_ptr<const OrvaneHttpClient> http;
  std::function<std::string()> origin;     // read when the challenge is signed
  DispatchQueue* signingQueue = nullptr;   // globalQueue() when null; every link runs here
  std::shared_ptr<AccountLock> lock = {};  // none: ceremonies of this context may overlap
  // None: the ceremony cannot be stopped. Otherwise a stop (cancel or deadline) ends it with
  // the control's error at once, aborts its request in flight, stops its user check, and
  // keeps it from signing, sending or storing anything after.
  std::shared_ptr<OperationControl> control = {};
  // The key handles of the folder's other accounts, which a sweep must keep; none: the
  // account is the folder's only one.
  AccountState::KeptKeys keptKeys = {};
  LogHandler log = {};  // where the exchanges' diagnostic lines go; empty: the process's
};

void registerCeremony(const CeremonyContext& context, std::optional<std::string> code,
                      std::optional<std::string> username, std::function<void(RegisterResponse)> completion);
void loginCeremony(const CeremonyContext& context, std::function<void(LoginResponse)> completion);
void remoteLoginCeremony(const CeremonyContext& context, const std::string& session,
                         std::function<void(RemoteLoginResponse)> completion);
void registrationCodeCeremony(const CeremonyContext& context, std::function<void(RegistrationCodeResponse)> completion);

}  // namespace orvane
