// SPDX-License-Identifier: Apache-2.0
#include "facade/client_core.h"

#include <mutex>

#include "ceremony/ceremonies.h"
#include "ceremony/operation_control.h"
#include "http/http_client.h"
#include "orvane/dispatch.h"
#include "orvane/orvane_api.h"
#include "orvane/printable_text.h"
#include "platform/account_lock.h"
#include "platform/log.h"
#include "platform/settings_keys.h"
#include "platform/url.h"
#include "platform/worker_threads.h"

namespace orvane {
namespace {

// The stores brought to the current schema in this process. Never destroyed, like every
// process-wide object of the library.
struct Opened {
  std::mutex mutex;
  std::vector<std::weak_ptr<SettingsStore>> stores;  // guarded by mutex
};
Opened& opened() {
  static Opened& registry = *new Opened;
  return registry;
}

bool sameStore(const std::weak_ptr<SettingsStore>& a, const std::weak_ptr<SettingsStore>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

bool isOpened(const std::shared_ptr<SettingsStore>& store) {
  Opened& registry = opened();
  const std::lock_guard lock(registry.mutex);
  std::erase_if(registry.stores, [](const auto& seen) { return seen.expired(); });
  const std::weak_ptr<SettingsStore> weak = store;
  return std::any_of(registry.stores.begin(), registry.stores.end(),
                     [&](const auto& seen) { return sameStore(seen, weak); });
}

void markOpened(const std::shared_ptr<SettingsStore>& store) {
  Opened& registry = opened();
  const std::lock_guard lock(registry.mutex);
  registry.stores.push_back(store);
}

Error accountExists(const std::string& username, const std::string& origin) {
  return Error{"Accounts", 6,
               "an account for " + username + (origin.empty() ? std::string() : " at " + origin) +
                   " is on this device already; replace it to register again",
               ErrorKind::invalidArgument};
}

// Fails an operation that never started, on a library thread like every other answer.
template <typename Record>
OperationFor<Record> failAsync(OperationFor<Record> handle, std::function<void(Record)> done, const Error& error) {
  globalQueue().async([done = std::move(done), error] {
    const CompletionScope scope;
    done(Record::buildFailure(error));
  });
  return handle;
}

// Everything an operation's ceremony is given, the HTTP client for its account's server
// among it. The completion keeps that client alive until the operation ends.
struct Started {
  CeremonyContext context;
  std::shared_ptr<OrvaneHttpClient> http;
};

Started start(const Setup& setup, const AccountScope& scope, const OperationOptions& options,
              const std::shared_ptr<OperationControl>& control) {
  control->start(options);
  auto baseURL = scope.baseURL;
  auto clientId = scope.clientId;
  auto security = setup.security;
  auto http = std::make_shared<OrvaneHttpClient>(
      HttpConfiguration{[baseURL] { return baseURL; }, [clientId] { return clientId; },
                        [security = std::move(security)] { return security; }},
      OrvaneHttpClient::kDefaultTimeout, setup.transport);
  // The folder was opened when the account was chosen.
  AccountState::KeptKeys kept = [directory = AccountDirectory(setup.settings)] { return directory.keyHandles(); };
  std::function<std::string()> origin = setup.origin;
  if (!origin) {
    // An instance given no server signs for the server the account remembers.
    const auto host = baseURL ? urlHost(*baseURL) : std::nullopt;
    origin = [o = host ? "https://" + *host : std::string(OrvaneAPI::kDefaultOriginHost)] { return o; };
  }
  CeremonyContext context{scope.settings,    setup.keys,      http,
                          std::move(origin), nullptr,         AccountLock::forDirectory(setup.stateDirectory),
                          control,           std::move(kept), setup.log};
  return Started{std::move(context), std::move(http)};
}

template <typename Record>
std::function<void(Record)> keeping(std::shared_ptr<OrvaneHttpClient> http, std::function<void(Record)> onComplete) {
  return [http = std::move(http), onComplete = std::move(onComplete)](Record record) {
    if (onComplete) onComplete(std::move(record));
  };
}

}  // namespace

ClientCore::ClientCore(std::function<Setup()> setup) : setup_(std::move(setup)) {}

std::string ClientCore::serverOrigin(const std::optional<std::string>& baseURL) {
  if (!baseURL) return {};
  return urlOrigin(*baseURL).value_or("");
}

Result<AccountDirectory> ClientCore::open(const Setup& setup) const {
  AccountDirectory directory(setup.settings);
  if (isOpened(setup.settings)) return directory;
  // Under the folder's lock, so no ceremony of another process is half-way through an
  // account while the step runs. It never waits for it: the folder reads the same before
  // the step and after (slot 0 stays under the bare keys), so when the lock is busy, or the
  // store will not take the step, the call goes on and a later one takes it.
  const AccountLock::HoldRef hold = AccountLock::forDirectory(setup.stateDirectory)->tryAcquire();
  if (!hold) return directory;
  const Result<void> upgraded = directory.upgrade();
  if (upgraded.ok()) {
    markOpened(setup.settings);
  } else if (upgraded.error().code == AccountDirectory::kLaterSchema) {
    return upgraded.error();
  }
  return directory;
}

Result<AccountScope> ClientCore::scope(const Setup& setup) const {
  Result<AccountDirectory> directory = open(setup);
  if (!directory.ok()) return directory.error();
  const std::string origin = serverOrigin(setup.baseURL);
  Result<std::optional<AccountRecord>> found = directory.value().resolve(origin, setup.username);
  if (!found.ok()) return found.error();
  AccountScope scope;
  scope.baseURL = setup.baseURL;
  scope.clientId = setup.clientId;
  if (!found.value()) {
    // No account: the ceremonies find no credential in an empty slot and say so.
    scope.settings = directory.value().scope("none");
    return scope;
  }
  AccountRecord record = *found.value();
  if (!scope.baseURL && !record.baseURL.empty()) {
    scope.baseURL = record.baseURL;
    scope.clientId = record.clientId;
  }
  if (record.origin.empty() && !origin.empty()) {
    // An account kept before accounts were recorded belongs to the server it is used with.
    const Result<void> remembered =
        directory.value().remember(record.slot, AccountListing{origin, *setup.baseURL, setup.clientId.value_or("")});
    if (remembered.ok()) record.origin = origin;
  }
  scope.settings = directory.value().scope(record.slot);
  scope.record = std::move(record);
  return scope;
}

Result<std::vector<AccountRecord>> ClientCore::accounts() const {
  const Setup s = setup();
  Result<AccountDirectory> directory = open(s);
  if (!directory.ok()) return directory.error();
  return directory.value().list();
}

Result<std::optional<AccountRecord>> ClientCore::account() const {
  Result<AccountScope> found = scope(setup());
  if (!found.ok()) return found.error();
  return found.value().record;
}

Result<void> ClientCore::selectAccount(const std::string& username, const std::string& origin) const {
  Setup s = setup();
  Result<AccountDirectory> directory = open(s);
  if (!directory.ok()) return directory.error();
  const std::string where = origin.empty() ? serverOrigin(s.baseURL) : origin;
  Result<std::optional<AccountRecord>> found = directory.value().resolve(where, username);
  if (!found.ok()) return found.error();
  if (!found.value()) {
    return Error{"Accounts", 7, "no account for " + username + " on this device", ErrorKind::invalidArgument};
  }
  return directory.value().select(found.value()->slot);
}

Result<Account> ClientCore::readAccount() const {
  const Setup s = setup();
  Result<AccountScope> found = scope(s);
  if (!found.ok()) return found.error();
  return AccountState(found.value().settings, s.keys).read();
}

Result<void> ClientCore::logout() const {
  const Setup s = setup();
  Result<AccountScope> found = scope(s);
  if (!found.ok()) return found.error();
  return AccountState(found.value().settings, s.keys).clearToken();
}

namespace {
// Threads an operation in flight may need before it can end: the global queue's, where the
// ceremonies and the completions run; any thread inside a completion; and the thread that
// drains the main queue, which an application's user check or screen may wait for.
bool mayBeNeededByAnOperation() { return onGlobalQueue() || CompletionScope::active() || mainQueue().isCurrent(); }
}  // namespace

Result<void> ClientCore::deleteAccount() const {
  const Setup s = setup();
  const std::shared_ptr<AccountLock> lock = AccountLock::forDirectory(s.stateDirectory);
  Result<AccountScope> found = scope(s);
  if (!found.ok()) return found.error();
  AccountLock::HoldRef turn = lock->tryAcquire();
  if (!turn) {
    // Waiting here for the operation in flight could wait for this very thread.
    if (mayBeNeededByAnOperation()) {
      return Error{"OrvaneAPI", 2,
                   "deleteAccount() cannot wait for the operation in flight on a thread of the library or the main "
                   "queue; call it once that operation has completed, or from a thread of the application",
                   ErrorKind::invalidArgument};
    }
    turn = lock->acquireNow();
  }
  return AccountState(found.value().settings, s.keys).clear();
}

OperationFor<RegisterResponse> ClientCore::registerUser(const Registration& registration,
                                                        std::function<void(RegisterResponse)> onComplete,
                                                        const OperationOptions& options,
                                                        const std::shared_ptr<std::optional<std::string>>& replaced,
                                                        std::shared_ptr<OperationControl> control) const {
  if (!control) control = std::make_shared<OperationControl>();
  auto [handle, done] = attachResult(control, std::move(onComplete));
  const Setup s = setup();
  Result<AccountDirectory> directory = open(s);
  if (!directory.ok()) return failAsync(handle, done, directory.error());
  const std::string origin = serverOrigin(s.baseURL);

  AccountListing listing{origin, s.baseURL.value_or(""), s.clientId.value_or("")};
  if (registration.username) {
    Result<std::optional<AccountRecord>> existing = directory.value().resolve(origin, *registration.username);
    if (!existing.ok()) return failAsync(handle, done, existing.error());
    const auto& record = existing.value();
    if (record && record->username == *registration.username) {
      if (!registration.replace) return failAsync(handle, done, accountExists(record->username, origin));
      listing.replaces = record->slot;
      if (replaced) {
        const Result<Account> old = AccountState(directory.value().scope(record->slot), s.keys).read();
        if (old.ok()) *replaced = old.value().credentialId;
      }
    }
  }
  AccountScope scope{directory.value().newAccountScope(listing), std::nullopt, s.baseURL, s.clientId};
  Started run = start(s, scope, options, control);
  registerCeremony(run.context, registration.code, registration.username, keeping(std::move(run.http), done));
  return handle;
}

OperationFor<ReplaceResponse> ClientCore::replaceAccount(const Registration& registration,
                                                         std::function<void(ReplaceResponse)> onComplete,
                                                         const OperationOptions& options) const {
  auto control = std::make_shared<OperationControl>();
  auto [handle, done] = attachResult(control, std::move(onComplete));
  auto replaced = std::make_shared<std::optional<std::string>>();
  const Setup s = setup();
  Registration replacing = registration;
  replacing.replace = true;
  auto finish = [replaced, s, onComplete = done](RegisterResponse registered) {
    ReplaceResponse r;
    static_cast<BaseResponse&>(r) = static_cast<const BaseResponse&>(registered);
    r.jwt = std::move(registered.jwt);
    if (!r.success) return onComplete(std::move(r));
    r.replacedCredentialId = replaced->value_or("");
    // The replaced key turned pending with the new account's commit; delete it now rather
    // than at the next operation, under the folder's lock as every sweep.
    AccountLock::forDirectory(s.stateDirectory)
        ->acquire(globalQueue(), [s, r = std::move(r), onComplete](const AccountLock::HoldRef&) mutable {
          AccountState(AccountDirectory(s.settings).scope("none"), s.keys).sweep();
          const CompletionScope scope;
          onComplete(std::move(r));
        });
  };
  // The registration's own handle is not the caller's: cancelling the caller's handle
  // cancels the registration through the control they share.
  (void)registerUser(replacing, std::move(finish), options, replaced, std::move(control));
  return handle;
}

AccountInfo ClientCore::infoOf(const AccountRecord& record) {
  return AccountInfo{record.origin, record.username, record.baseURL, record.clientId, record.selected, record.loggedIn};
}

namespace {

// The ceremonies of an existing account: its turn, its account and its server, then
// `ceremony` with the context and the completion.
template <typename Record, typename Ceremony>
OperationFor<Record> onAccount(const ClientCore& core, std::function<void(Record)> onComplete,
                               const OperationOptions& options, Ceremony ceremony) {
  auto control = std::make_shared<OperationControl>();
  auto [handle, done] = attachResult(control, std::move(onComplete));
  const Setup s = core.setup();
  Result<AccountScope> scope = core.scope(s);
  if (!scope.ok()) return failAsync(handle, done, scope.error());
  Started run = start(s, scope.value(), options, control);
  ceremony(run.context, keeping(std::move(run.http), done));
  return handle;
}

}  // namespace

OperationFor<LoginResponse> ClientCore::login(std::function<void(LoginResponse)> onComplete,
                                              const OperationOptions& options) const {
  return onAccount(*this, std::move(onComplete), options, loginCeremony);
}

OperationFor<RemoteLoginResponse> ClientCore::remoteLogin(const std::string& session,
                                                          std::function<void(RemoteLoginResponse)> onComplete,
                                                          const OperationOptions& options) const {
  return onAccount(*this, std::move(onComplete), options,
                   [&session](const CeremonyContext& context, std::function<void(RemoteLoginResponse)> done) {
                     remoteLoginCeremony(context, session, std::move(done));
                   });
}

OperationFor<RegistrationCodeResponse> ClientCore::registrationCode(
    std::function<void(RegistrationCodeResponse)> onComplete, const OperationOptions& options) const {
  return onAccount(*this, std::move(onComplete), options, registrationCodeCeremony);
}

namespace {

// The account a push call is made for and the client for its server; or the error to
// answer, on a library thread, when there is none.
struct PushCall {
  Account account;
  std::shared_ptr<OrvaneHttpClient> http;
  CallOptions call;
};

Result<PushCall> pushCall(const ClientCore& core, const Setup& s) {
  Result<AccountScope> scope = core.scope(s);
  if (!scope.ok()) return scope.error();
  Result<Account> account = AccountState(scope.value().settings, s.keys).read();
  if (!account.ok()) return account.error();
  PushCall call{std::move(account).value(),
                std::make_shared<OrvaneHttpClient>(HttpConfiguration{[u = scope.value().baseURL] { return u; },
                                                                     [c = scope.value().clientId] { return c; },
                                                                     [security = s.security] { return security; }},
                                                   OrvaneHttpClient::kDefaultTimeout, s.transport),
                {}};
  call.call.log = s.log;
  return call;
}

template <typename Answer>
void answerLater(const std::function<void(Answer)>& onComplete, Answer answer) {
  if (!onComplete) return;
  globalQueue().async([onComplete, answer = std::move(answer)] {
    const CompletionScope completing;
    onComplete(answer);
  });
}

}  // namespace

void ClientCore::updateDeviceToken(const std::string& token,
                                   std::function<void(std::optional<Error>)> onComplete) const {
  Result<PushCall> made = pushCall(*this, setup());
  if (!made.ok() || !made.value().account.credentialId) {
    return answerLater(onComplete, std::optional<Error>(made.ok() ? Error{"Account", 1, "no account on this device",
                                                                          ErrorKind::noAccount}
                                                                  : made.error()));
  }
  PushCall& push = made.value();
  push.http->registerDevice(
      *push.account.credentialId, token,
      [http = push.http, onComplete = std::move(onComplete)](bool, std::optional<Error> error) {
        logDebug(error ? printableText(error->message) : "successfully register device");
        // This runs on the transport's own thread, which other exchanges need.
        const CompletionScope scope;
        if (onComplete) onComplete(std::move(error));
      },
      push.call);
}

void ClientCore::requestPushDeviceToken(std::function<void(Result<std::string>)> onComplete) const {
  Result<PushCall> made = pushCall(*this, setup());
  if (!made.ok() || !made.value().account.accessToken) {
    return answerLater(
        onComplete, Result<std::string>(made.ok() ? Error{"Account", 1, "not logged in: no access token on this device",
                                                          ErrorKind::noAccount}
                                                  : made.error()));
  }
  PushCall& push = made.value();
  push.http->pushToken(
      *push.account.accessToken,
      [http = push.http, onComplete = std::move(onComplete)](Result<std::string> token) {
        // This runs on the transport's own thread, as updateDeviceToken()'s completion does.
        const CompletionScope scope;
        if (onComplete) onComplete(std::move(token));
      },
      push.call);
}

}  // namespace orvane
