// SPDX-License-Identifier: Apache-2.0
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
// nonetheless safe to call from any thread. Every server-backed operation returns at once
// and calls its onComplete exactly once, on a background thread of the library (the HTTP
// thread or a worker of the global queue), never on the caller's thread before the call
// returns. onComplete is never moved to the main queue; an application that updates its
// interface moves there itself.
//
// What may be called where. Every call of this class may be made from any thread, an
// onComplete included. None of them waits for another operation but deleteAccount(), and it
// never waits on a thread that an operation in flight may need:
//   - the account-state queries, logout(), configuration and the server-backed operations
//     never wait for another operation; an operation started from an onComplete simply
//     takes its turn after the one in flight;
//   - deleteAccount() waits for the account's operation in flight only on a thread of the
//     application. On a thread of the library (inside an onComplete, or in work posted to
//     globalQueue()) and on the thread draining mainQueue() (which an approval may be
//     waiting for: a user check or the remote-login screen), it does not wait: while an
//     operation of the account is in flight there, it fails at once with kind
//     invalidArgument and changes nothing. Call it again once that operation's onComplete
//     has returned, or from a thread of your own. A cancelled operation is in flight until
//     it has unwound, which may be a moment after its onComplete ran.
//   - wait() on an operation's handle follows the same rule: where the operation may need the
//     thread, it answers at once with kind invalidArgument instead of waiting.
//
// Cancelling. Operation::cancel() may be called from any thread, an onComplete included, and
// from a signal handler; it never blocks. The operation's onComplete then runs once with kind
// cancelled (unless it had run), nothing is signed or sent after the call, and the account
// keeps its state; a request already sent may still have reached the server. The remote-login screen cancels its
// approval when it is closed (see <orvane/screen.h>).
//
// One ceremony at a time. The server-backed operations of one account (one state folder)
// run one after another, in the order they were called, across threads and across
// processes sharing the folder: a second call while one runs waits its turn, and then runs.
// So two logins started at once both succeed. deleteAccount() waits for the operation in
// flight, too, where it may wait (above).
//
// A failure never leaves the account worse than before: a registration that fails at any
// step (the owner's refusal, the server's, a dead server, a full disk, a killed process)
// leaves the previous account and its key exactly as they were.
//
// Process exit. The library's process-wide objects (this instance, the configuration, the
// installed Platform, the log handler, the dispatch queues, the timer of the deadlines) live
// until the process ends: they are never destroyed, and their threads are never joined. So
// an application may return from main() or call exit() with operations in flight; those end
// with the process, and whatever they still do meanwhile finds everything in place. What the
// application gave the library (the log handler, the user check, an onComplete) may be
// called on a library thread while the process exits, so it must not rely on the
// application's own static objects being alive then.

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane/account.h"
#include "orvane/error.h"
#include "orvane/export.h"
#include "orvane/operation.h"
#include "orvane/responses.h"
#include "orvane/transport.h"
#include "orvane/user_info.h"

namespace orvane {

namespace screen {
class UIViewController;
}

// The library's shared instance: configuration, the account state, and the server-backed
// operations (register, log in, approve a sign-in started elsewhere, registration codes).
// Reach it with client(); see the file's description for threads, cancelling and lifetimes.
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
  // Whom the library trusts for TLS, a pinned server key, and whether plain http:// may go
  // to a host that is not loopback (see <orvane/transport.h>). Read when each request is
  // made; safe to call from any thread.
  void setTransportSecurity(TransportSecurity security);
  // Sends every later request of the shared instance through `transport` (a proxy of the
  // application's, a wrapper that watches each exchange), as ClientConfig::transport does for
  // a Client; null: the library's libcurl transport again. An operation already started
  // keeps the transport it started with. Safe to call from any thread.
  void setTransport(std::shared_ptr<Transport> transport);

  // The client id given to configure(); absent before it.
  static std::optional<std::string> clientId();
  // The base URL given to configure(); absent before it (as getBaseURL()).
  static std::optional<std::string> baseURL();
  // Before configure() and setDevOrigin(): kDefaultOriginHost, a bare host without scheme.
  static std::string origin();
  // The origin before any configuration.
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
  // The account state read at once: what hasAccount(), isLoggedIn() and getCurrentUsername()
  // answer.
  struct AccountStatus {
    // A credential identifier is stored.
    bool hasAccount = false;
    // An access token is stored.
    bool isLoggedIn = false;
    // The stored user name, when there is one.
    std::optional<std::string> username;
  };
  // The same answers in one read, telling "no account" apart from "the account state cannot
  // be read": fails with "Account state unreadable: <cause>" when the store cannot be read
  // (the three queries above then answer false or absent).
  // Kinds: storage
  Result<AccountStatus> accountStatus() const;
  // Forgets the access token only: the account, key handle, counter and key stay. Fails
  // with "Failed to store account state" when the store cannot be written.
  // Kinds: storage
  Result<void> logout();
  // Deletes every device key this account state made, then removes the account keys. No
  // server call; the server keeps its record of the credential. Waits for an operation of
  // the account in flight on a thread of the application; on a thread of the library or the
  // main queue it fails instead, with kind invalidArgument, and deletes nothing (see Threads
  // above). Fails, and says why, when a key or the state cannot be removed.
  // Kinds: storage, invalidArgument
  Result<void> deleteAccount();

  // --- Several accounts -------------------------------------------------------------------
  //
  // The state folder keeps one account per server origin and user name (<orvane/client.h>
  // tells how the account an operation acts on is chosen). Registering a user who has no
  // account at the configured server adds one and selects it; it never replaces an account:
  // registering a user who has one fails with kind invalidArgument. replaceAccount() starts
  // over on purpose.

  // Every account of the state folder.
  Result<std::vector<AccountInfo>> accounts() const;
  // Selects `username`'s account at the configured server (at any server when none is
  // configured), for this process and the next: it is stored.
  Result<void> selectAccount(const std::string& username);
  // Acts on `username`'s account in this process only, whatever is selected; absent: the
  // selected account again.
  void useAccount(const std::optional<std::string>& username);
  // Registers `registration.username` again, replacing that user's account at the
  // configured server: its old key is deleted from this device once the new account is
  // stored, and the response's replacedCredentialId names the old credential, which the
  // server still holds. Without such an account it registers as registerUser() does.
  OperationFor<ReplaceResponse> replaceAccount(const RegisterOptions& registration,
                                               std::function<void(ReplaceResponse)> onComplete,
                                               OperationOptions options = {});
  // The same, without a completion: wait() (or future()) gives the response.
  OperationFor<ReplaceResponse> replaceAccount(const RegisterOptions& registration, OperationOptions options = {});

  // --- Server-backed operations ----------------------------------------------------------
  //
  // Each returns an OperationFor<its response> (an Operation: <orvane/operation.h>) that may
  // be discarded, used to cancel, or waited for:
  //   LoginResponse r = api.login({.timeout = std::chrono::seconds(30)}).wait();
  // and takes options (a deadline for the whole operation). Failures carry their kind
  // (<orvane/error.h>). onComplete may be null (or left out, in the forms without it) when
  // the response is waited for instead. Lifetime: the operation keeps what it needs;
  // onComplete may outlive the caller's frame.

  // Receives registerUser()'s outcome.
  using RegisterCompletion = std::function<void(RegisterResponse)>;
  // Receives login()'s outcome.
  using LoginCompletion = std::function<void(LoginResponse)>;
  // Receives remoteLogin()'s and approveRemoteLogin()'s outcome.
  using RemoteLoginCompletion = std::function<void(RemoteLoginResponse)>;
  // Receives registrationCodeRequest()'s outcome.
  using RegistrationCodeCompletion = std::function<void(RegistrationCodeResponse)>;

  // How to register: the user name to ask for, and a registration code from another device.
  using RegisterOptions = orvane::RegisterOptions;

  // Registers this device: a new owner-guarded key, attested to the server. The user name
  // and registration code (from registrationCodeRequest on another device) are sent as given.
  // Prefer the RegisterOptions forms: the two optional texts of the last form are easily
  // swapped. Name its type at the call,
  //   registerUser(OrvaneAPI::RegisterOptions{.username = ...}, ...):
  // clang 14 fails to compile a bare designated list there, trying it on the other overloads.
  // Kinds: userCancelled, userCheckUnavailable, storage, invalidArgument, network, timeout, cancelled, serverRefused,
  //   rateLimited, serverUnavailable, credentialUnknown, badServerReply
  OperationFor<RegisterResponse> registerUser(const RegisterOptions& registration, RegisterCompletion onComplete,
                                              OperationOptions options = {});
  // The same, without a completion: wait() (or future()) gives the response.
  OperationFor<RegisterResponse> registerUser(const RegisterOptions& registration, OperationOptions options = {});
  // Registers with neither a user name (the server picks one) nor a registration code.
  OperationFor<RegisterResponse> registerUser(RegisterCompletion onComplete, OperationOptions options = {});
  // Registers as `username` (absent: the server picks one), without a registration code.
  OperationFor<RegisterResponse> registerUser(std::optional<std::string> username, RegisterCompletion onComplete,
                                              OperationOptions options = {});
  // Registers with the registration `code` as `username`; either may be absent. Prefer the
  // RegisterOptions form: the two texts are easily swapped.
  OperationFor<RegisterResponse> registerUser(std::optional<std::string> code, std::optional<std::string> username,
                                              RegisterCompletion onComplete, OperationOptions options = {});
  // Signs the server's challenge with the device key and stores the new access token.
  // Kinds: noAccount, keyMissing, keyUnavailable, userCancelled, userCheckUnavailable, counterExhausted, storage,
  //   invalidArgument, network, timeout, cancelled, serverRefused, rateLimited, serverUnavailable, credentialUnknown,
  //   badServerReply
  OperationFor<LoginResponse> login(LoginCompletion onComplete, OperationOptions options = {});
  // The same, without a completion: wait() (or future()) gives the response.
  OperationFor<LoginResponse> login(OperationOptions options = {});
  // Approves the sign-in `session` started elsewhere; the response carries its access code.
  // Kinds: noAccount, keyMissing, keyUnavailable, userCancelled, userCheckUnavailable, counterExhausted, storage,
  //   invalidArgument, network, timeout, cancelled, serverRefused, rateLimited, serverUnavailable, credentialUnknown,
  //   badServerReply
  OperationFor<RemoteLoginResponse> remoteLogin(const std::string& session, RemoteLoginCompletion onComplete,
                                                OperationOptions options = {});
  // The same, without a completion: wait() (or future()) gives the response.
  OperationFor<RemoteLoginResponse> remoteLogin(const std::string& session, OperationOptions options = {});
  // The same for a push payload, without any screen (for daemons and agents): the owner's
  // check, the signature, then the access code in the response, for the caller to show. A
  // payload without a text "session" fails with kind invalidArgument.
  // Kinds: noAccount, keyMissing, keyUnavailable, userCancelled, userCheckUnavailable, counterExhausted, storage,
  //   invalidArgument, network, timeout, cancelled, serverRefused, rateLimited, serverUnavailable, credentialUnknown,
  //   badServerReply
  OperationFor<RemoteLoginResponse> approveRemoteLogin(const UserInfo& payload, RemoteLoginCompletion onComplete,
                                                       OperationOptions options = {});
  // The same, without a completion: wait() (or future()) gives the response.
  OperationFor<RemoteLoginResponse> approveRemoteLogin(const UserInfo& payload, OperationOptions options = {});
  // Obtains a code with which another device can be registered to this account.
  // Kinds: noAccount, keyMissing, keyUnavailable, userCancelled, userCheckUnavailable, counterExhausted, storage,
  //   invalidArgument, network, timeout, cancelled, serverRefused, rateLimited, serverUnavailable, credentialUnknown,
  //   badServerReply
  OperationFor<RegistrationCodeResponse> registrationCodeRequest(RegistrationCodeCompletion onComplete,
                                                                 OperationOptions options = {});
  // The same, without a completion: wait() (or future()) gives the response.
  OperationFor<RegistrationCodeResponse> registrationCodeRequest(OperationOptions options = {});

  // --- Push notifications ----------------------------------------------------------------

  // Key of the message identifier in a push payload.
  const std::string gcmMessageIDKey = "gcm.message_id";
  // Whether the application said it has push notifications (setHasPushNotification()).
  bool hasPushNotification() const;
  // Records whether the application has push notifications; read by hasPushNotification().
  void setHasPushNotification(bool value);
  // Write a diagnostic line only.
  void configurePushNotification();
  // Writes a diagnostic line only; kept for applications that forward the platform's
  // token-refresh notification.
  void tokenRefreshNotification(const std::any& notification);
  // Sends the device's push token to the server when the device has an account; reports
  // nothing to the application (a diagnostic line tells the outcome).
  // Kinds: none reach the caller: onComplete gets the failure's text only
  void updateDeviceToken(const std::string& token);
  // The same, and then calls onComplete exactly once: with the failure's text, with
  // "no account on this device" when nothing was sent, or with nothing on success. For
  // scripts that must know the outcome.
  // Kinds: none reach the caller: onComplete gets the failure's text only
  void updateDeviceToken(const std::string& token, std::function<void(std::optional<std::string> error)> onComplete);

  // Obtains a device token for the push stream (PushListener) from the server, with the
  // stored access token, through the same transport policy as every other request. Calls
  // onComplete exactly once, on a library thread: with the token, or with the error (kind
  // noAccount without a stored access token; serverRefused with status 401 when the server
  // no longer takes it, so a login can bring a fresh one; badServerReply for a reply without
  // a token). The token is never logged.
  // Kinds: noAccount, invalidArgument, network, timeout, serverRefused, rateLimited, serverUnavailable,
  //   credentialUnknown, badServerReply
  void requestPushDeviceToken(std::function<void(Result<std::string>)> onComplete);

  // --- The remote-login screen -------------------------------------------------------------

  // Present the remote-login screen over `currentView` for the payload's "session" text and
  // run the approval; the screen shows the access code. Work is posted to mainQueue(), which
  // the application drains on its interface thread; `currentView` must live until then (it
  // is held weakly when a shared_ptr owns it). A payload without a text "session" writes a
  // diagnostic line and does nothing else. The screen's close button, and its
  // cancelApproval(), cancel the approval as Operation::cancel() does.
  void loadNotification(screen::UIViewController& currentView, const UserInfo& userInfo);
  // The same as loadNotification().
  void loadRemoteLoginView(screen::UIViewController& currentView, const UserInfo& userInfo);

 private:
  OrvaneAPI();
  ~OrvaneAPI();

  std::atomic<bool> hasPushNotification_{false};
};

}  // namespace orvane
