#include "orvane/orvane_api.h"

#include <mutex>

#include "ceremony/ceremonies.h"
#include "facade/configuration.h"
#include "http/http_client.h"
#include "keystore/device_key_store.h"
#include "platform/settings_keys.h"
#include "orvane/platform.h"
#include "facade/remote_login_hook.h"
#include "platform/log.h"
#include "platform/url.h"

namespace orvane {

namespace configuration {
namespace {
std::mutex gMutex;
Snapshot gState{std::nullopt, std::nullopt, OrvaneAPI::kDefaultOriginHost};
}  // namespace

Snapshot current() {
  std::lock_guard lock(gMutex);
  return gState;
}

void configure(const std::string& clientId, const std::string& baseURL) {
  const auto host = urlHost(baseURL);
  std::lock_guard lock(gMutex);
  gState.baseURL = baseURL;
  gState.clientId = clientId;
  if (host) gState.origin = "https://" + *host;
}

void setOrigin(const std::string& origin) {
  std::lock_guard lock(gMutex);
  gState.origin = origin;
}

void reset() {
  std::lock_guard lock(gMutex);
  gState = Snapshot{std::nullopt, std::nullopt, OrvaneAPI::kDefaultOriginHost};
}
}  // namespace configuration

namespace {
std::shared_ptr<SettingsStore> settings() { return Platform::current().settings; }
}  // namespace

OrvaneAPI& OrvaneAPI::client() {
  static OrvaneAPI instance;
  return instance;
}

OrvaneAPI::OrvaneAPI()
    : httpClient_(std::make_shared<OrvaneHttpClient>(HttpConfiguration{
          [] { return configuration::current().baseURL; },
          [] { return configuration::current().clientId; }})) {}

OrvaneAPI::~OrvaneAPI() = default;

void OrvaneAPI::configure(const std::string& clientId, const std::string& baseURL) {
  configuration::configure(clientId, baseURL);
}

void OrvaneAPI::setDevOrigin(const std::string& origin) { configuration::setOrigin(origin); }

std::optional<std::string> OrvaneAPI::getBaseURL() const { return configuration::current().baseURL; }
std::optional<std::string> OrvaneAPI::clientId() { return configuration::current().clientId; }
std::optional<std::string> OrvaneAPI::baseURL() { return configuration::current().baseURL; }
std::string OrvaneAPI::origin() { return configuration::current().origin; }

bool OrvaneAPI::isLoggedIn() const { return settings()->valueForKey(keys::kAccessToken).has_value(); }

bool OrvaneAPI::hasAccount() const { return settings()->valueForKey(keys::kCredentialId).has_value(); }

std::optional<std::string> OrvaneAPI::getCurrentUsername() const { return settings()->textForKey(keys::kUsername); }

// Only text is ever stored under the token; anything else is not a token we can hand out.
std::optional<std::string> OrvaneAPI::getCurrentAccessToken() const { return settings()->textForKey(keys::kAccessToken); }

void OrvaneAPI::logout() { (void)settings()->removeObjectForKey(keys::kAccessToken); }

void OrvaneAPI::deleteAccount() {
  const Platform platform = Platform::current();
  if (const auto handle = platform.settings->textForKey(keys::kKeyHandle)) {
    (void)DeviceKeyStore(platform.keys, platform.settings).deleteKeyHandle(*handle);
  }
  for (const auto key : {keys::kKeyHandle, keys::kKeyCounter, keys::kCredentialId, keys::kUsername,
                         keys::kAccessToken}) {
    (void)platform.settings->removeObjectForKey(key);
  }
}

bool OrvaneAPI::hasPushNotification() const { return hasPushNotification_.load(); }
void OrvaneAPI::setHasPushNotification(bool value) { hasPushNotification_.store(value); }

}  // namespace orvane

// --- Server-backed operations ---------------------------------------------------------------

namespace orvane {
namespace {

CeremonyContext ceremonyContext(std::shared_ptr<const OrvaneHttpClient> http) {
  const Platform platform = Platform::current();
  return CeremonyContext{platform.settings, platform.keys, std::move(http),
                         [] { return configuration::current().origin; }, nullptr};
}

}  // namespace

void OrvaneAPI::registerUser(RegisterCompletion onComplete) {
  registerUser(std::nullopt, std::nullopt, std::move(onComplete));
}

void OrvaneAPI::registerUser(std::optional<std::string> username, RegisterCompletion onComplete) {
  registerUser(std::nullopt, std::move(username), std::move(onComplete));
}

void OrvaneAPI::registerUser(std::optional<std::string> code, std::optional<std::string> username,
                             RegisterCompletion onComplete) {
  registerCeremony(ceremonyContext(httpClient_), std::move(code), std::move(username), std::move(onComplete));
}

void OrvaneAPI::login(LoginCompletion onComplete) {
  loginCeremony(ceremonyContext(httpClient_), std::move(onComplete));
}

void OrvaneAPI::remoteLogin(const std::string& session, RemoteLoginCompletion onComplete) {
  remoteLoginCeremony(ceremonyContext(httpClient_), session, std::move(onComplete));
}

void OrvaneAPI::registrationCodeRequest(RegistrationCodeCompletion onComplete) {
  registrationCodeCeremony(ceremonyContext(httpClient_), std::move(onComplete));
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
  present(currentView, userInfo, [this](std::string session, RemoteLoginCompletion done) {
    remoteLogin(session, std::move(done));
  });
}

// --- Push notifications ---------------------------------------------------------------------

void OrvaneAPI::configurePushNotification() { printLine("before configure firebase"); }

void OrvaneAPI::tokenRefreshNotification(const std::any& /*notification*/) { printLine("token refresh login"); }

void OrvaneAPI::updateDeviceToken(const std::string& token) { updateDeviceToken(token, nullptr); }

void OrvaneAPI::updateDeviceToken(const std::string& token,
                                  std::function<void(std::optional<std::string> error)> onComplete) {
  const auto credId = settings()->textForKey(keys::kCredentialId);
  if (!credId) {
    if (onComplete) onComplete("no account on this device");
    return;
  }
  httpClient_->registerDevice(*credId, token, [onComplete = std::move(onComplete)](bool, std::optional<Error> error) {
    printLine(error ? error->message : "successfully register deivce");
    if (onComplete) onComplete(error ? std::optional<std::string>(error->message) : std::nullopt);
  });
}

}  // namespace orvane
