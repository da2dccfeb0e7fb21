// SPDX-License-Identifier: Apache-2.0
#include "orvane/client.h"

#include "ceremony/operation_control.h"
#include "facade/client_core.h"
#include "orvane/dispatch.h"
#include "platform/url.h"
#include "platform/user_check.h"
#include "platform/worker_threads.h"

namespace orvane {

// Everything is fixed at construction: an instance's settings never change under an
// operation, so it needs no lock and reads no process-wide state.
class Client::Impl {
 public:
  // setup_ is declared before core_, so it is built first. The core's source returns a copy of it
  // on every call.
  explicit Impl(ClientConfig config) : setup_(setupOf(std::move(config))), core_([this] { return setup_; }) {}

  // Every Client method reaches the core through this accessor.
  const ClientCore& core() const { return core_; }

 private:
  // Fills each unset field with a default. Files that are made here live under the chosen state
  // directory, so that directory is resolved first.
  static Setup setupOf(ClientConfig config) {
    Setup s;
    s.stateDirectory = config.stateDirectory.empty() ? Platform::defaultStateDirectory() : config.stateDirectory;
    s.settings = config.settings ? config.settings : makeSqliteSettingsStore(s.stateDirectory / "settings.sqlite3");
    // Set before the key backend is made, because the software backend is handed it. A supplied
    // backend never sees this default.
    if (!config.userCheck) config.userCheck = makeRefusingUserCheck();
    s.keys = config.keys ? config.keys : makeSoftwareKeyBackend(s.stateDirectory / "keys.sqlite3", config.userCheck);
    // An empty base URL leaves baseURL absent. ClientCore::scope then uses the base URL and client
    // id the account remembers.
    if (!config.baseURL.empty()) s.baseURL = config.baseURL;
    // With a base URL, clientId is set even when empty, so an explicit server never takes the
    // remembered client id. With neither given, it stays absent.
    if (!config.clientId.empty() || s.baseURL) s.clientId = config.clientId;
    std::string origin = config.origin;
    if (origin.empty()) {
      if (const auto host = urlHost(config.baseURL)) origin = "https://" + *host;
    }
    // None: the origin of the account's remembered server (ClientCore).
    if (!origin.empty()) s.origin = [origin] { return origin; };
    s.security = std::move(config.security);
    // Without a supplied transport, each instance makes its own curl transport.
    s.transport = config.transport ? config.transport : makeCurlTransport();
    s.log = std::move(config.log);
    s.username = std::move(config.username);
    return s;
  }

  // Both members are const, and setup_ must stay declared before core_, whose source reads it.
  const Setup setup_;
  const ClientCore core_;
};

Client::Client(ClientConfig config) : impl_(std::make_shared<const Impl>(std::move(config))) {}
Client::~Client() = default;

// A failed read passes its error through. Otherwise each record becomes one AccountInfo, in the
// same order, and no accounts gives an empty vector.
Result<std::vector<AccountInfo>> Client::accounts() const {
  Result<std::vector<AccountRecord>> records = impl_->core().accounts();
  if (!records.ok()) return records.error();
  std::vector<AccountInfo> infos;
  infos.reserve(records.value().size());
  for (const auto& record : records.value()) infos.push_back(ClientCore::infoOf(record));
  return infos;
}

// Three outcomes: the error, an empty optional when no account is chosen, or its info.
Result<std::optional<AccountInfo>> Client::account() const {
  Result<std::optional<AccountRecord>> record = impl_->core().account();
  if (!record.ok()) return record.error();
  if (!record.value()) return std::optional<AccountInfo>();
  return std::optional<AccountInfo>(ClientCore::infoOf(*record.value()));
}

Result<void> Client::selectAccount(const std::string& username, const std::string& origin) {
  return impl_->core().selectAccount(username, origin);
}

// Reads the account state afresh on every call; nothing is cached.
Result<OrvaneAPI::AccountStatus> Client::accountStatus() const {
  const Result<Account> account = impl_->core().readAccount();
  if (!account.ok()) return account.error();
  return OrvaneAPI::AccountStatus{account.value().hasCredential, account.value().hasToken, account.value().username};
}

// A read failure and a missing token both give nullopt, so callers cannot tell them apart.
std::optional<std::string> Client::accessToken() const {
  const Result<Account> account = impl_->core().readAccount();
  return account.ok() ? account.value().accessToken : std::nullopt;
}

Result<void> Client::logout() { return impl_->core().logout(); }
Result<void> Client::deleteAccount() { return impl_->core().deleteAccount(); }

// Overloads without a completion forward a null one. The result is then only reached through the
// returned handle.
OperationFor<RegisterResponse> Client::registerUser(const RegisterOptions& registration, OperationOptions options) {
  return registerUser(registration, nullptr, options);
}
OperationFor<RegisterResponse> Client::registerUser(const RegisterOptions& registration,
                                                    std::function<void(RegisterResponse)> onComplete,
                                                    OperationOptions options) {
  // Registration is built with replace false, so an existing account for the same user fails
  // rather than being overwritten.
  return impl_->core().registerUser({registration.username, registration.code, false}, std::move(onComplete), options);
}

OperationFor<ReplaceResponse> Client::replaceAccount(const RegisterOptions& registration, OperationOptions options) {
  return replaceAccount(registration, nullptr, options);
}
OperationFor<ReplaceResponse> Client::replaceAccount(const RegisterOptions& registration,
                                                     std::function<void(ReplaceResponse)> onComplete,
                                                     OperationOptions options) {
  // The same fields with replace set, which ClientCore::replaceAccount sets again itself.
  return impl_->core().replaceAccount({registration.username, registration.code, true}, std::move(onComplete), options);
}

OperationFor<LoginResponse> Client::login(OperationOptions options) { return login(nullptr, options); }
OperationFor<LoginResponse> Client::login(std::function<void(LoginResponse)> onComplete, OperationOptions options) {
  return impl_->core().login(std::move(onComplete), options);
}

OperationFor<RemoteLoginResponse> Client::remoteLogin(const std::string& session, OperationOptions options) {
  return remoteLogin(session, nullptr, options);
}
OperationFor<RemoteLoginResponse> Client::remoteLogin(const std::string& session,
                                                      std::function<void(RemoteLoginResponse)> onComplete,
                                                      OperationOptions options) {
  return impl_->core().remoteLogin(session, std::move(onComplete), options);
}

OperationFor<RemoteLoginResponse> Client::approveRemoteLogin(const UserInfo& payload, OperationOptions options) {
  return approveRemoteLogin(payload, nullptr, options);
}
OperationFor<RemoteLoginResponse> Client::approveRemoteLogin(const UserInfo& payload,
                                                             std::function<void(RemoteLoginResponse)> onComplete,
                                                             OperationOptions options) {
  // The session must be stored as a std::string. The pointer form of any_cast gives null for any
  // other type, which is treated like a missing entry.
  const auto found = payload.find("session");
  const auto* session = found == payload.end() ? nullptr : std::any_cast<std::string>(&found->second);
  if (session == nullptr || session->empty()) {
    // With no control, as no ceremony runs for this failure.
    auto [handle, done] = attachResult(nullptr, std::move(onComplete));
    // The failure is posted, not called inline, so onComplete never runs on the caller's thread.
    // CompletionScope marks the thread as inside a completion, which deleteAccount() checks.
    globalQueue().async([done = std::move(done)] {
      const CompletionScope scope;
      done(RemoteLoginResponse::buildFailure(
          Error{"OrvaneAPI", 1, "the push payload carries no session", ErrorKind::invalidArgument}));
    });
    return handle;
  }
  // A usable session makes this call exactly remoteLogin() with the same completion and options.
  return remoteLogin(*session, std::move(onComplete), options);
}

OperationFor<RegistrationCodeResponse> Client::registrationCodeRequest(OperationOptions options) {
  return registrationCodeRequest(nullptr, options);
}
OperationFor<RegistrationCodeResponse> Client::registrationCodeRequest(
    std::function<void(RegistrationCodeResponse)> onComplete, OperationOptions options) {
  return impl_->core().registrationCode(std::move(onComplete), options);
}

// No handle is returned. Errors, including having no credential on the device, arrive later
// through onComplete.
void Client::updateDeviceToken(const std::string& token, std::function<void(std::optional<Error>)> onComplete) {
  impl_->core().updateDeviceToken(token, std::move(onComplete));
}

void Client::requestPushDeviceToken(std::function<void(Result<std::string>)> onComplete) {
  impl_->core().requestPushDeviceToken(std::move(onComplete));
}

}  // namespace orvane
