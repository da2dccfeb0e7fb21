// SPDX-License-Identifier: Apache-2.0
#include "orvane/orvane_api.h"

#include <mutex>

#include "ceremony/ceremonies.h"
#include "ceremony/operation_control.h"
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
  static std::mutex& m = *new std::mutex;
  return m;
}
Snapshot& state() {
  static Snapshot& s = *new Snapshot{std::nullopt, std::nullopt, OrvaneAPI::kDefaultOriginHost, {}};
  return s;
}
}  // namespace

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

void setOrigin(const std::string& origin) {
  std::lock_guard lock(mutex());
  state().origin = origin;
}

void setSecurity(TransportSecurity security) {
  std::lock_guard lock(mutex());
  state().security = std::move(security);
}

void reset() {
  std::lock_guard lock(mutex());
  state() = Snapshot{std::nullopt, std::nullopt, OrvaneAPI::kDefaultOriginHost, {}};
}
}  // namespace configuration

namespace {
std::shared_ptr<SettingsStore> settings() { return Platform::current().settings; }
}  // namespace

// Never destroyed, like the rest of the library's process-wide state (orvane_api.h).
OrvaneAPI& OrvaneAPI::client() {
  static OrvaneAPI& instance = *new OrvaneAPI;
  return instance;
}

OrvaneAPI::OrvaneAPI()
    : httpClient_(std::make_shared<OrvaneHttpClient>(HttpConfiguration{
          [] { return configuration::current().baseURL; }, [] { return configuration::current().clientId; },
          [] { return configuration::current().security; }})) {}

OrvaneAPI::~OrvaneAPI() = default;

void OrvaneAPI::configure(const std::string& clientId, const std::string& baseURL) {
  configuration::configure(clientId, baseURL);
}

void OrvaneAPI::setDevOrigin(const std::string& origin) { configuration::setOrigin(origin); }

void OrvaneAPI::setTransportSecurity(TransportSecurity security) { configuration::setSecurity(std::move(security)); }

std::optional<std::string> OrvaneAPI::getBaseURL() const { return configuration::current().baseURL; }
std::optional<std::string> OrvaneAPI::clientId() { return configuration::current().clientId; }
std::optional<std::string> OrvaneAPI::baseURL() { return configuration::current().baseURL; }
std::string OrvaneAPI::origin() { return configuration::current().origin; }

bool OrvaneAPI::isLoggedIn() const { return settings()->valueForKey(keys::kAccessToken).has_value(); }

bool OrvaneAPI::hasAccount() const { return settings()->valueForKey(keys::kCredentialId).has_value(); }

std::optional<std::string> OrvaneAPI::getCurrentUsername() const { return settings()->textForKey(keys::kUsername); }

// Only text is ever stored under the token; anything else is not a token we can hand out.
std::optional<std::string> OrvaneAPI::getCurrentAccessToken() const {
  return settings()->textForKey(keys::kAccessToken);
}

Result<OrvaneAPI::AccountStatus> OrvaneAPI::accountStatus() const {
  const Platform platform = Platform::current();
  const Result<Account> account = AccountState(platform.settings, platform.keys).read();
  if (!account.ok()) return account.error();
  return AccountStatus{account.value().hasCredential, account.value().hasToken, account.value().username};
}

Result<void> OrvaneAPI::logout() {
  const Platform platform = Platform::current();
  return AccountState(platform.settings, platform.keys).clearToken();
}

namespace {

// Threads an operation in flight may need before it can end: the global queue's, where the
// ceremonies and the completions run; any thread inside a completion; and the thread that
// drains the main queue, which an application's user check or screen may wait for.
bool mayBeNeededByAnOperation() { return onGlobalQueue() || CompletionScope::active() || mainQueue().isCurrent(); }

}  // namespace

Result<void> OrvaneAPI::deleteAccount() {
  const Platform platform = Platform::current();
  const std::shared_ptr<AccountLock> lock = AccountLock::forDirectory(platform.stateDirectory);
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
  return AccountState(platform.settings, platform.keys).clear();
}

bool OrvaneAPI::hasPushNotification() const { return hasPushNotification_.load(); }
void OrvaneAPI::setHasPushNotification(bool value) { hasPushNotification_.store(value); }

}  // namespace orvane

// --- Server-backed operations ---------------------------------------------------------------

namespace orvane {
namespace {

CeremonyContext ceremonyContext(const std::shared_ptr<const OrvaneHttpClient>& http, const OperationOptions& options,
                                std::shared_ptr<OperationControl> control) {
  const Platform platform = Platform::current();
  control->start(options);
  return CeremonyContext{platform.settings,
                         platform.keys,
                         http,
                         [] { return configuration::current().origin; },
                         nullptr,
                         AccountLock::forDirectory(platform.stateDirectory),
                         std::move(control)};
}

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
  auto control = std::make_shared<OperationControl>();
  auto [handle, done] = attachResult(control, std::move(onComplete));
  registerCeremony(ceremonyContext(httpClient_, options, std::move(control)), std::move(code), std::move(username),
                   std::move(done));
  return handle;
}

OperationFor<LoginResponse> OrvaneAPI::login(LoginCompletion onComplete, OperationOptions options) {
  auto control = std::make_shared<OperationControl>();
  auto [handle, done] = attachResult(control, std::move(onComplete));
  loginCeremony(ceremonyContext(httpClient_, options, std::move(control)), std::move(done));
  return handle;
}

OperationFor<LoginResponse> OrvaneAPI::login(OperationOptions options) { return login(nullptr, options); }

OperationFor<RemoteLoginResponse> OrvaneAPI::remoteLogin(const std::string& session, RemoteLoginCompletion onComplete,
                                                         OperationOptions options) {
  auto control = std::make_shared<OperationControl>();
  auto [handle, done] = attachResult(control, std::move(onComplete));
  remoteLoginCeremony(ceremonyContext(httpClient_, options, std::move(control)), session, std::move(done));
  return handle;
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
  auto control = std::make_shared<OperationControl>();
  auto [handle, done] = attachResult(control, std::move(onComplete));
  registrationCodeCeremony(ceremonyContext(httpClient_, options, std::move(control)), std::move(done));
  return handle;
}

OperationFor<RegistrationCodeResponse> OrvaneAPI::registrationCodeRequest(OperationOptions options) {
  return registrationCodeRequest(nullptr, options);
}

// --- The remote-login screen ----------------------------------------------------------------

void OrvaneAPI::loadNotification(UIViewController& currentView, const UserInfo& userInfo) {
  loadRemoteLoginView(currentView, userInfo);
}

void OrvaneAPI::loadRemoteLoginView(UIViewController& currentView, const UserInfo& userInfo) {
  const RemoteLoginPresenter present = remoteLoginPresenter();
  if (present == nullptr) {
    platformLog("remote-login screen not shown: the program does not link OrvaneSDK::screen");
    return;
  }
  present(currentView, userInfo, [this](const std::string& session, RemoteLoginCompletion done) {
    return remoteLogin(session, std::move(done));
  });
}

// --- Push notifications ---------------------------------------------------------------------

void OrvaneAPI::configurePushNotification() { logDebug("before configure firebase"); }

void OrvaneAPI::tokenRefreshNotification(const std::any& /*notification*/) { logDebug("token refresh login"); }

void OrvaneAPI::updateDeviceToken(const std::string& token) { updateDeviceToken(token, nullptr); }

void OrvaneAPI::updateDeviceToken(const std::string& token,
                                  std::function<void(std::optional<std::string> error)> onComplete) {
  const Platform platform = Platform::current();
  const Result<Account> account = AccountState(platform.settings, platform.keys).read();
  if (!account.ok() || !account.value().credentialId) {
    const std::string why = account.ok() ? "no account on this device" : account.error().message;
    if (onComplete) globalQueue().async([onComplete, why] { onComplete(why); });
    return;
  }
  const std::string& credId = *account.value().credentialId;
  httpClient_->registerDevice(credId, token, [onComplete = std::move(onComplete)](bool, std::optional<Error> error) {
    logDebug(error ? printableText(error->message) : "successfully register deivce");
    // This runs on the client's own thread, which other exchanges need.
    const CompletionScope scope;
    if (onComplete) onComplete(error ? std::optional<std::string>(error->message) : std::nullopt);
  });
}

void OrvaneAPI::requestPushDeviceToken(std::function<void(Result<std::string>)> onComplete) {
  const std::optional<std::string> accessToken = getCurrentAccessToken();
  if (!accessToken) {
    if (onComplete) {
      globalQueue().async([onComplete] {
        onComplete(Error{"Account", 1, "not logged in: no access token on this device", ErrorKind::noAccount});
      });
    }
    return;
  }
  httpClient_->pushToken(*accessToken, [onComplete = std::move(onComplete)](Result<std::string> token) {
    // This runs on the transport's own thread, as updateDeviceToken()'s completion does.
    const CompletionScope scope;
    if (onComplete) onComplete(std::move(token));
  });
}

}  // namespace orvane
