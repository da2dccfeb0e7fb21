// SPDX-License-Identifier: Apache-2.0
#include "orvane/orvane_api.h"

#include <mutex>

#include "ceremony/ceremonies.h"
#include "ceremony/operation_control.h"
#include "facade/client_core.h"
#include "facade/configuration.h"
#include "facade/remote_login_hook.h"
#include "http/http_client.h"
#include "keystore/account_state.h"
#include "orvane/dispatch.h"
#include "orvane/platform.h"
#include "orvane/printable_text.h"
#include "platform/account_lock.h"
#include "platform/log.h"
#include "platform/settings_keys.h"
#include "platform/url.h"
#include "platform/worker_threads.h"

namespace orvane {

namespace configuration {
namespace {
// Never destroyed: operations still running while the process exits read the configuration
// after static objects were destroyed. Made on first use, so a configure() from another
// static object's constructor finds it too.
std::mutex& mutex() {
  // One mutex guards both the configuration snapshot and the selected user below. Each read copies
  // its value under that lock, so a single read is never torn, but two separate reads can see
  // different moments.
  static std::mutex& m = *new std::mutex;
  return m;
}
Snapshot& state() {
  // Nothing is configured at start: both optionals are empty, the origin is the default host and
  // the last field is value-initialized. reset() restores this same value.
  static Snapshot& s = *new Snapshot{std::nullopt, std::nullopt, OrvaneAPI::kDefaultOriginHost, {}};
  return s;
}
}  // namespace

// Returns a copy taken under the lock, so the caller can read every field afterwards without
// holding it.
Snapshot current() {
  std::lock_guard lock(mutex());
  return state();
}

void configure(const std::string& clientId, const std::string& baseURL) {
  const auto host = urlHost(baseURL);
  std::lock_guard lock(mutex());
  state().baseURL = baseURL;
  state().clientId = clientId;
  if (host) state().origin = "https://" + *host;
}

// Stored verbatim without parsing, e.g. "localhost:3000". A later configure() whose base URL has a
// host replaces it.
void setOrigin(const std::string& origin) {
  std::lock_guard lock(mutex());
  state().origin = origin;
}

void setSecurity(TransportSecurity security) {
  std::lock_guard lock(mutex());
  state().security = std::move(security);
}

namespace {
// The selected user lives apart from the Snapshot. An empty string means no user is selected.
std::string& user() {
  static std::string& u = *new std::string;
  return u;
}
}  // namespace

std::string selectedUser() {
  std::lock_guard lock(mutex());
  return user();
}

// nullopt and "" both end up as the empty string, so they cannot be told apart afterwards.
void selectUser(const std::optional<std::string>& username) {
  std::lock_guard lock(mutex());
  user() = username.value_or("");
}

// Clears the configuration and the selected user under one lock. The routed transport is not part
// of this reset.
void reset() {
  std::lock_guard lock(mutex());
  state() = Snapshot{std::nullopt, std::nullopt, OrvaneAPI::kDefaultOriginHost, {}};
  user().clear();
}
}  // namespace configuration

namespace {

// The shared instance's settings: the process's configuration and installed Platform, read
// at each call, and one libcurl transport for the process.
// The application's own transport (setTransport()); null: the library's. Never destroyed, as
// the configuration.
std::mutex& routedMutex() {
  // Has its own mutex, separate from the configuration's, and guards only routed().
  static std::mutex& m = *new std::mutex;
  return m;
}
std::shared_ptr<Transport>& routed() {
  static std::shared_ptr<Transport>& t = *new std::shared_ptr<Transport>;
  return t;
}

Setup sharedSetup() {
  // The library's own transport is made once, on the first sharedSetup() call, and is never
  // destroyed. It is used whenever no application transport is installed.
  static const std::shared_ptr<Transport>& curl = *new std::shared_ptr<Transport>(makeCurlTransport());
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(routedMutex());
    // The shared_ptr is copied under the lock. An operation keeps the transport it got even if
    // setTransport() replaces or clears it afterwards.
    transport = routed() ? routed() : curl;
  }
  const Platform platform = Platform::current();
  const configuration::Snapshot config = configuration::current();
  // Nothing configured: the core signs for the server the account remembers.
  std::function<std::string()> origin;
  // An origin function is supplied only when a base URL was configured or the origin was moved off
  // the default. For example, after reset() alone it stays empty, but after
  // setDevOrigin("localhost:3000") alone it is set. The lambda rereads the configuration on every
  // call, so a later setDevOrigin() also reaches a Setup built earlier.
  if (config.baseURL || config.origin != OrvaneAPI::kDefaultOriginHost) {
    origin = [] { return configuration::current().origin; };
  }
  // The selected user is read under a separate lock, so it may come from a later moment than the
  // config snapshot above.
  return Setup{platform.settings,
               keyBackendOf(platform.keys),
               platform.stateDirectory,
               config.clientId,
               config.baseURL,
               std::move(origin),
               config.security,
               transport,
               {},
               configuration::selectedUser()};
}

const ClientCore& core() {
  // ClientCore gets the function sharedSetup, not a Setup value, so it can read the current
  // platform, configuration and transport each time. It is built once and never destroyed.
  static const ClientCore& shared = *new ClientCore(sharedSetup);
  return shared;
}

}  // namespace

// Never destroyed, like the rest of the library's process-wide state (orvane_api.h).
OrvaneAPI& OrvaneAPI::client() {
  // Function-local static initialization is thread-safe, so concurrent first calls all get the
  // same instance.
  static OrvaneAPI& instance = *new OrvaneAPI;
  return instance;
}

OrvaneAPI::OrvaneAPI() = default;
OrvaneAPI::~OrvaneAPI() = default;

void OrvaneAPI::configure(const std::string& clientId, const std::string& baseURL) {
  configuration::configure(clientId, baseURL);
}

void OrvaneAPI::setDevOrigin(const std::string& origin) { configuration::setOrigin(origin); }

void OrvaneAPI::setTransportSecurity(TransportSecurity security) { configuration::setSecurity(std::move(security)); }

// Passing nullptr routes requests back to the library's own transport.
void OrvaneAPI::setTransport(std::shared_ptr<Transport> transport) {
  std::lock_guard lock(routedMutex());
  routed() = std::move(transport);
}

// Reads the same process-wide value as the static baseURL().
std::optional<std::string> OrvaneAPI::getBaseURL() const { return configuration::current().baseURL; }
std::optional<std::string> OrvaneAPI::clientId() { return configuration::current().clientId; }
std::optional<std::string> OrvaneAPI::baseURL() { return configuration::current().baseURL; }
std::string OrvaneAPI::origin() { return configuration::current().origin; }

// Each account query reads the store anew. A read failure answers false or nullopt here, while
// accountStatus() reports the error itself. A token stored as an empty string still counts as
// logged in.
bool OrvaneAPI::isLoggedIn() const {
  const Result<Account> account = core().readAccount();
  return account.ok() && account.value().hasToken;
}

bool OrvaneAPI::hasAccount() const {
  const Result<Account> account = core().readAccount();
  return account.ok() && account.value().hasCredential;
}

std::optional<std::string> OrvaneAPI::getCurrentUsername() const {
  const Result<Account> account = core().readAccount();
  return account.ok() ? account.value().username : std::nullopt;
}

// Only text is ever stored under the token; anything else is not a token we can hand out.
std::optional<std::string> OrvaneAPI::getCurrentAccessToken() const {
  const Result<Account> account = core().readAccount();
  return account.ok() ? account.value().accessToken : std::nullopt;
}

Result<OrvaneAPI::AccountStatus> OrvaneAPI::accountStatus() const {
  const Result<Account> account = core().readAccount();
  // Converts the store's error into the AccountStatus result unchanged.
  if (!account.ok()) return account.error();
  return AccountStatus{account.value().hasCredential, account.value().hasToken, account.value().username};
}

Result<void> OrvaneAPI::logout() { return core().logout(); }

Result<void> OrvaneAPI::deleteAccount() { return core().deleteAccount(); }

// Keeps the store's order and maps each record through ClientCore::infoOf. A failure to list the
// accounts is returned as is.
Result<std::vector<AccountInfo>> OrvaneAPI::accounts() const {
  Result<std::vector<AccountRecord>> records = core().accounts();
  if (!records.ok()) return records.error();
  std::vector<AccountInfo> infos;
  for (const auto& record : records.value()) infos.push_back(ClientCore::infoOf(record));
  return infos;
}

// Goes through the core with default options. useAccount() below only sets the in-process
// selection, which the next sharedSetup() call reads.
Result<void> OrvaneAPI::selectAccount(const std::string& username) { return core().selectAccount(username, {}); }

void OrvaneAPI::useAccount(const std::optional<std::string>& username) { configuration::selectUser(username); }

// The flag is atomic, so it can be read and set from any thread without a lock.
bool OrvaneAPI::hasPushNotification() const { return hasPushNotification_.load(); }
void OrvaneAPI::setHasPushNotification(bool value) { hasPushNotification_.store(value); }

}  // namespace orvane

// --- Server-backed operations ---------------------------------------------------------------

namespace orvane {
namespace {

// The pointer form of std::any_cast returns null when the type does not match. A "session" holding
// int64_t{5}, a missing key or an empty string therefore all give nullopt.
std::optional<std::string> sessionOf(const UserInfo& payload) {
  const auto found = payload.find("session");
  if (found == payload.end()) return std::nullopt;
  const auto* text = std::any_cast<std::string>(&found->second);
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

}  // namespace

OperationFor<RegisterResponse> OrvaneAPI::registerUser(const RegisterOptions& registration,
                                                       RegisterCompletion onComplete, OperationOptions options) {
  // Every registerUser overload ends in the code-and-username form, which leaves a missing value
  // as nullopt.
  return registerUser(registration.code, registration.username, std::move(onComplete), options);
}

OperationFor<RegisterResponse> OrvaneAPI::registerUser(const RegisterOptions& registration, OperationOptions options) {
  return registerUser(registration, nullptr, options);
}

OperationFor<RegisterResponse> OrvaneAPI::registerUser(RegisterCompletion onComplete, OperationOptions options) {
  return registerUser(std::nullopt, std::nullopt, std::move(onComplete), options);
}

OperationFor<RegisterResponse> OrvaneAPI::registerUser(std::optional<std::string> username,
                                                       RegisterCompletion onComplete, OperationOptions options) {
  return registerUser(std::nullopt, std::move(username), std::move(onComplete), options);
}

OperationFor<RegisterResponse> OrvaneAPI::registerUser(std::optional<std::string> code,
                                                       std::optional<std::string> username,
                                                       RegisterCompletion onComplete, OperationOptions options) {
  // The core takes username first, then code, then a flag. The flag is false here, while
  // replaceAccount() passes true.
  return core().registerUser({std::move(username), std::move(code), false}, std::move(onComplete), options);
}

OperationFor<ReplaceResponse> OrvaneAPI::replaceAccount(const RegisterOptions& registration,
                                                        std::function<void(ReplaceResponse)> onComplete,
                                                        OperationOptions options) {
  return core().replaceAccount({registration.username, registration.code, true}, std::move(onComplete), options);
}

OperationFor<ReplaceResponse> OrvaneAPI::replaceAccount(const RegisterOptions& registration, OperationOptions options) {
  return replaceAccount(registration, nullptr, options);
}

OperationFor<LoginResponse> OrvaneAPI::login(LoginCompletion onComplete, OperationOptions options) {
  return core().login(std::move(onComplete), options);
}

// Overloads without a completion pass nullptr and rely on the returned operation alone.
OperationFor<LoginResponse> OrvaneAPI::login(OperationOptions options) { return login(nullptr, options); }

OperationFor<RemoteLoginResponse> OrvaneAPI::remoteLogin(const std::string& session, RemoteLoginCompletion onComplete,
                                                         OperationOptions options) {
  return core().remoteLogin(session, std::move(onComplete), options);
}

OperationFor<RemoteLoginResponse> OrvaneAPI::remoteLogin(const std::string& session, OperationOptions options) {
  return remoteLogin(session, nullptr, options);
}

OperationFor<RemoteLoginResponse> OrvaneAPI::approveRemoteLogin(const UserInfo& payload,
                                                                RemoteLoginCompletion onComplete,
                                                                OperationOptions options) {
  const auto session = sessionOf(payload);
  if (!session) {
    // Asynchronous like every other answer, so the caller never sees its completion run
    // inside the call.
    auto [handle, done] = attachResult(nullptr, std::move(onComplete));
    // The failure is posted to the global queue and the handle is returned at once. The result is
    // an invalidArgument error with code 1, and no request is made.
    globalQueue().async([done = std::move(done)] {
      done(RemoteLoginResponse::buildFailure(
          Error{"OrvaneAPI", 1, "the push payload carries no session", ErrorKind::invalidArgument}));
    });
    return handle;
  }
  return remoteLogin(*session, std::move(onComplete), options);
}

OperationFor<RemoteLoginResponse> OrvaneAPI::approveRemoteLogin(const UserInfo& payload, OperationOptions options) {
  return approveRemoteLogin(payload, nullptr, options);
}

OperationFor<RegistrationCodeResponse> OrvaneAPI::registrationCodeRequest(RegistrationCodeCompletion onComplete,
                                                                          OperationOptions options) {
  return core().registrationCode(std::move(onComplete), options);
}

OperationFor<RegistrationCodeResponse> OrvaneAPI::registrationCodeRequest(OperationOptions options) {
  return registrationCodeRequest(nullptr, options);
}

// --- The remote-login screen ----------------------------------------------------------------

void OrvaneAPI::loadNotification(screen::UIViewController& currentView, const UserInfo& userInfo) {
  loadRemoteLoginView(currentView, userInfo);
}

void OrvaneAPI::loadRemoteLoginView(screen::UIViewController& currentView, const UserInfo& userInfo) {
  // The presenter is null when the screen module is not linked. In that case only a log line is
  // written and nothing is shown.
  const RemoteLoginPresenter present = remoteLoginPresenter();
  if (present == nullptr) {
    platformLog("remote-login screen not shown: the program does not link OrvaneSDK::screen");
    return;
  }
  // The screen calls back with the session it received. The approval runs remoteLogin() on this
  // instance with default options.
  present(currentView, userInfo, [this](const std::string& session, RemoteLoginCompletion done) {
    return remoteLogin(session, std::move(done));
  });
}

// --- Push notifications ---------------------------------------------------------------------

void OrvaneAPI::configurePushNotification() { logDebug("before configure firebase"); }

// The notification is ignored; only a debug line is logged.
void OrvaneAPI::tokenRefreshNotification(const std::any& /*notification*/) { logDebug("token refresh login"); }

void OrvaneAPI::updateDeviceToken(const std::string& token) { updateDeviceToken(token, nullptr); }

void OrvaneAPI::updateDeviceToken(const std::string& token,
                                  std::function<void(std::optional<std::string> error)> onComplete) {
  // A null onComplete is allowed. An Error is reduced to its message text, and success is reported
  // as nullopt.
  core().updateDeviceToken(token, [onComplete = std::move(onComplete)](std::optional<Error> error) {
    if (onComplete) onComplete(error ? std::optional<std::string>(error->message) : std::nullopt);
  });
}

// Passed straight to the core, which calls onComplete with either the token or the error.
void OrvaneAPI::requestPushDeviceToken(std::function<void(Result<std::string>)> onComplete) {
  core().requestPushDeviceToken(std::move(onComplete));
}

}  // namespace orvane
