// SPDX-License-Identifier: Apache-2.0
#pragma once
// Client: an instance of the library with settings of its own.
//
//   orvane::Client client({.clientId = "my-client-id",
//                          .baseURL = "https://auth.example.com/api",
//                          .stateDirectory = "/var/lib/myapp/orvane",
//                          .userCheck = orvane::makeTerminalUserCheck()});
//   orvane::LoginResponse r = client.login().wait();
//
// Each Client has its own configuration, state store, key backend, user check, transport and
// log handler, and needs no process-wide setting: two parts of one program may sign in to
// two servers, with two state folders, side by side. OrvaneAPI::client() is the shared
// instance, configured through Platform::install() and OrvaneAPI::configure().
//
// Accounts. One state folder keeps several accounts, each keyed by its server's origin
// (scheme, host and port of the base URL) and its user name, and each remembering its base
// URL and client id. The operations act on one account (account()):
//   - ClientConfig::username, when set: that user's account at this server;
//   - otherwise the selected account (selectAccount(), or the last one registered), when it
//     belongs to this server or no base URL is configured;
//   - otherwise this server's only account.
// With no base URL configured, an account's remembered one is used, so a program that
// registered once can log in with nothing but the state folder.
//
// Threads and lifetimes are those of OrvaneAPI (<orvane/orvane_api.h>): every call may be
// made from any thread; operations complete on a library thread; an operation in flight
// keeps what it needs, so the Client may be destroyed before it ends.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane/account.h"
#include "orvane/error.h"
#include "orvane/export.h"
#include "orvane/keys.h"
#include "orvane/operation.h"
#include "orvane/orvane_api.h"
#include "orvane/platform.h"
#include "orvane/responses.h"
#include "orvane/transport.h"
#include "orvane/user_info.h"

namespace orvane {

// What a Client is made with: its server, and the services it runs on. Anything left empty
// gets a default; none of them is shared with another instance unless given to both.
struct ClientConfig {
  // The client id the server knows this application by.
  std::string clientId = {};
  // The server's API root, e.g. "https://auth.example.com/api". Empty: the selected
  // account's remembered base URL and client id.
  std::string baseURL = {};
  // The origin written into client data. Empty: "https://" + the base URL's host.
  std::string origin = {};
  // Whom to trust for TLS, a pinned key, plain http to hosts that are not loopback.
  TransportSecurity security = {};
  // Where the default stores keep their files. Empty: Platform::defaultStateDirectory().
  std::filesystem::path stateDirectory = {};
  // Empty: the SQLite file "settings.sqlite3" in the state folder.
  std::shared_ptr<SettingsStore> settings = {};
  // Empty: software keys in "keys.sqlite3" in the state folder, guarded by userCheck.
  std::shared_ptr<KeyBackend> keys = {};
  // Asked before the default key backend signs. Empty: every signature is refused.
  std::shared_ptr<UserCheck> userCheck = {};
  // Empty: the libcurl transport of the library.
  std::shared_ptr<Transport> transport = {};
  // Receives this instance's diagnostic lines. Empty: the process's handler (setLogHandler).
  LogHandler log = {};
  // The account to act on at this server; empty: see Accounts above.
  std::string username = {};
};

// An instance of the library with settings of its own; see the file's description.
class ORVANE_EXPORT Client {
 public:
  // An instance with `config`.
  explicit Client(ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // --- Accounts --------------------------------------------------------------------------

  // Every account of the state folder. Fails when the state cannot be read.
  Result<std::vector<AccountInfo>> accounts() const;
  // The account the operations act on; absent when there is none.
  Result<std::optional<AccountInfo>> account() const;
  // Makes `username`'s account at `origin` (empty: this server's) the selected one, for
  // this instance and every later one on the folder. Fails (invalidArgument) when there is
  // no such account.
  Result<void> selectAccount(const std::string& username, const std::string& origin = {});
  // The account's status in one read: whether it has a credential and a token, and its
  // user name. An unreadable state fails, never reads as "no account".
  Result<OrvaneAPI::AccountStatus> accountStatus() const;
  // The account's stored access token; absent when it holds none.
  std::optional<std::string> accessToken() const;
  // Forgets the account's access token only.
  Result<void> logout();
  // Deletes the account's device key and its record, locally: the server keeps its record.
  Result<void> deleteAccount();

  // --- Server-backed operations ----------------------------------------------------------
  //
  // As OrvaneAPI's. Registering a user who has no account at this server adds an account
  // (and selects it); it never replaces one: registering a user who has one fails with
  // invalidArgument and changes nothing. replaceAccount() is the way to start over.

  // Registers this device as OrvaneAPI::registerUser() does; wait() gives the response.
  OperationFor<RegisterResponse> registerUser(const RegisterOptions& registration, OperationOptions options = {});
  // The same, completing with `onComplete`.
  OperationFor<RegisterResponse> registerUser(const RegisterOptions& registration,
                                              std::function<void(RegisterResponse)> onComplete,
                                              OperationOptions options = {});
  // Registers again as `registration.username`, replacing that user's account at this
  // server: the new key and token take its place, the old key is deleted, and the result
  // names the old credential, which the server still holds.
  OperationFor<ReplaceResponse> replaceAccount(const RegisterOptions& registration, OperationOptions options = {});
  // The same, completing with `onComplete`.
  OperationFor<ReplaceResponse> replaceAccount(const RegisterOptions& registration,
                                               std::function<void(ReplaceResponse)> onComplete,
                                               OperationOptions options = {});
  // Signs the server's challenge with the account's key and stores the new access token.
  OperationFor<LoginResponse> login(OperationOptions options = {});
  // The same, completing with `onComplete`.
  OperationFor<LoginResponse> login(std::function<void(LoginResponse)> onComplete, OperationOptions options = {});
  // Approves the sign-in `session` started elsewhere; the response carries its access code.
  OperationFor<RemoteLoginResponse> remoteLogin(const std::string& session, OperationOptions options = {});
  // The same, completing with `onComplete`.
  OperationFor<RemoteLoginResponse> remoteLogin(const std::string& session,
                                                std::function<void(RemoteLoginResponse)> onComplete,
                                                OperationOptions options = {});
  // The same for a push payload's "session".
  OperationFor<RemoteLoginResponse> approveRemoteLogin(const UserInfo& payload, OperationOptions options = {});
  // The same, completing with `onComplete`.
  OperationFor<RemoteLoginResponse> approveRemoteLogin(const UserInfo& payload,
                                                       std::function<void(RemoteLoginResponse)> onComplete,
                                                       OperationOptions options = {});
  // Obtains a code with which another device can be registered to this account.
  OperationFor<RegistrationCodeResponse> registrationCodeRequest(OperationOptions options = {});
  // The same, completing with `onComplete`.
  OperationFor<RegistrationCodeResponse> registrationCodeRequest(
      std::function<void(RegistrationCodeResponse)> onComplete, OperationOptions options = {});
  // Sends the device's push token for the account; completes, on a library thread, with the
  // error or with nothing.
  void updateDeviceToken(const std::string& token, std::function<void(std::optional<Error>)> onComplete);
  // A device token for the push stream, as OrvaneAPI::requestPushDeviceToken().
  void requestPushDeviceToken(std::function<void(Result<std::string>)> onComplete);

  class Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace orvane
