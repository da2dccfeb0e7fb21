#pragma once
// OrvaneAPI: the one object through which an application signs its users in.
//
// Configure it once, before any server-backed operation:
//   orvane::Platform::install({...});                      // optional; safe defaults
//   auto& api = orvane::OrvaneAPI::client();
//   api.configure("my-client-id", "https://auth.example.com/api");
//   api.login([](orvane::LoginResponse r) { ... });
//
// Threads. configure() and setDevOrigin() are meant to run before operations start; they are
// nonetheless safe to call from any thread. The account-state queries, logout() and
// deleteAccount() are synchronous and safe from any thread. Every server-backed operation
// returns at once and calls its onComplete exactly once: on a background thread of the
// library (the HTTP thread or a worker of the global queue), or on the caller's thread
// before the call returns when it fails before any request is sent (no base URL
// configured). onComplete is never moved to the main queue; an application that updates its
// interface moves there itself.

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "orvane/export.h"
#include "orvane/responses.h"
#include "orvane/user_info.h"

namespace orvane {

class OrvaneHttpClient;
class UIViewController;

class ORVANE_EXPORT OrvaneAPI {
 public:
  // The shared instance, made on first use (once, also under concurrent first use).
  static OrvaneAPI& client();

  OrvaneAPI(const OrvaneAPI&) = delete;
  OrvaneAPI& operator=(const OrvaneAPI&) = delete;

  // --- Configuration (held in memory only; one value per process) -----------------------

  // Stores both values unchanged. When the base URL parses as a URL with a host, the origin
  // becomes "https://" + that host (scheme, port, path and query are not carried over);
  // otherwise the origin keeps its value. Nothing is validated or reported.
  void configure(const std::string& clientId, const std::string& baseURL);
  // The origin written into client data, unchanged (no scheme is added). A later configure()
  // whose base URL has a host replaces it.
  void setDevOrigin(const std::string& origin);
  // The base URL given to configure(); absent before it.
  std::optional<std::string> getBaseURL() const;

  static std::optional<std::string> clientId();
  static std::optional<std::string> baseURL();
  // Before configure() and setDevOrigin(): kDefaultOriginHost, a bare host without scheme.
  static std::string origin();
  static constexpr const char* kDefaultOriginHost = "auth.orvane.dev";

  // --- Account state (the settings store of the installed Platform) ---------------------

  // True when an access token is stored (any value, even an empty text).
  bool isLoggedIn() const;
  // True when a credential identifier is stored (any value).
  bool hasAccount() const;
  // The stored user name; absent when none is stored or the value is not text.
  std::optional<std::string> getCurrentUsername() const;
  // The stored access token; absent when none is stored or the value is not text.
  std::optional<std::string> getCurrentAccessToken() const;
  // Forgets the access token only: the account, key handle, counter and key stay.
  void logout();
  // Deletes the device key (when a key handle is stored), then removes the five account
  // keys. No server call; the server keeps its record of the credential.
  void deleteAccount();

  // --- Server-backed operations ----------------------------------------------------------

  using RegisterCompletion = std::function<void(RegisterResponse)>;
  using LoginCompletion = std::function<void(LoginResponse)>;
  using RemoteLoginCompletion = std::function<void(RemoteLoginResponse)>;
  using RegistrationCodeCompletion = std::function<void(RegistrationCodeResponse)>;

  // Registers this device: a new owner-guarded key, attested to the server. The optional
  // user name and registration code (from registrationCodeRequest on another device) are
  // sent as given.
  void registerUser(RegisterCompletion onComplete);
  void registerUser(std::optional<std::string> username, RegisterCompletion onComplete);
  void registerUser(std::optional<std::string> code, std::optional<std::string> username,
                    RegisterCompletion onComplete);
  // Signs the server's challenge with the device key and stores the new access token.
  void login(LoginCompletion onComplete);
  // Approves the sign-in `session` started elsewhere; the response carries its access code.
  void remoteLogin(const std::string& session, RemoteLoginCompletion onComplete);
  // Obtains a code with which another device can be registered to this account.
  void registrationCodeRequest(RegistrationCodeCompletion onComplete);

  // --- Push notifications ----------------------------------------------------------------

  // Key of the message identifier in a push payload.
  const std::string gcmMessageIDKey = "gcm.message_id";
  bool hasPushNotification() const;
  void setHasPushNotification(bool value);
  // Write a diagnostic line only.
  void configurePushNotification();
  void tokenRefreshNotification(const std::any& notification);
  // Sends the device's push token to the server when the device has an account; reports
  // nothing to the application (a diagnostic line tells the outcome).
  void updateDeviceToken(const std::string& token);
  // The same, and then calls onComplete exactly once: with the failure's text, with
  // "no account on this device" when nothing was sent, or with nothing on success. For
  // scripts that must know the outcome.
  void updateDeviceToken(const std::string& token,
                         std::function<void(std::optional<std::string> error)> onComplete);

  // --- The remote-login screen -------------------------------------------------------------

  // Present the remote-login screen over `currentView` for the payload's "session" text and
  // run the approval; the screen shows the access code. Work is posted to mainQueue(). A
  // payload without a text "session" writes a diagnostic line and does nothing else.
  void loadNotification(UIViewController& currentView, const UserInfo& userInfo);
  void loadRemoteLoginView(UIViewController& currentView, const UserInfo& userInfo);

 private:
  OrvaneAPI();
  ~OrvaneAPI();

  std::shared_ptr<OrvaneHttpClient> httpClient_;
  std::atomic<bool> hasPushNotification_{false};
};

}  // namespace orvane
