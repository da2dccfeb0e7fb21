// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the shared OrvaneAPI and every Client instance do alike: open the state folder's
// accounts, choose the account an operation acts on, and start its ceremony with the
// instance's own stores, keys, transport and log.
//
// The two differ only in where their settings come from: OrvaneAPI reads the process's
// configuration and installed Platform at each call, a Client its own ClientConfig. That is
// the Setup a core is given a source of.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keystore/account_directory.h"
#include "keystore/account_state.h"
#include "orvane/account.h"
#include "orvane/keys.h"
#include "orvane/operation.h"
#include "orvane/platform.h"
#include "orvane/responses.h"
#include "orvane/transport.h"

namespace orvane {

struct Setup {
  std::shared_ptr<SettingsStore> settings;  // the folder's whole store
  std::shared_ptr<KeyBackend> keys;
  std::filesystem::path stateDirectory;
  std::optional<std::string> clientId;
  std::optional<std::string> baseURL;
  // Written into client data, read when signing. None: "https://" + the host of the
  // account's server.
  std::function<std::string()> origin;
  TransportSecurity security;
  std::shared_ptr<Transport> transport;
  LogHandler log;
  std::string username;  // the account to act on; empty: the selected one
};

// The account an operation acts on, and the store and server it reaches it through.
struct AccountScope {
  std::shared_ptr<SettingsStore> settings;  // the account's view of the store
  std::optional<AccountRecord> record;      // absent: no account (the ceremony says so)
  std::optional<std::string> baseURL;
  std::optional<std::string> clientId;
};

class OperationControl;

class ClientCore {
 public:
  explicit ClientCore(std::function<Setup()> setup);

  Setup setup() const { return setup_(); }

  // Upgrades the folder's store once per store and process, then answers its directory.
  Result<AccountDirectory> open(const Setup& setup) const;
  Result<AccountScope> scope(const Setup& setup) const;

  Result<std::vector<AccountRecord>> accounts() const;
  Result<std::optional<AccountRecord>> account() const;
  Result<void> selectAccount(const std::string& username, const std::string& origin) const;
  Result<Account> readAccount() const;
  Result<void> logout() const;
  Result<void> deleteAccount() const;

  struct Registration {
    std::optional<std::string> username;
    std::optional<std::string> code;
    bool replace = false;
  };
  // `replaced` receives the credential of the account a replacement removed; `control`, when
  // given, is the one the caller's handle already cancels.
  OperationFor<RegisterResponse> registerUser(const Registration& registration,
                                              std::function<void(RegisterResponse)> onComplete,
                                              const OperationOptions& options,
                                              const std::shared_ptr<std::optional<std::string>>& replaced = nullptr,
                                              std::shared_ptr<OperationControl> control = nullptr) const;
  // Registers again in place of the account of the same user at this server; the old key is
  // deleted before onComplete runs.
  OperationFor<ReplaceResponse> replaceAccount(const Registration& registration,
                                               std::function<void(ReplaceResponse)> onComplete,
                                               const OperationOptions& options) const;
  OperationFor<LoginResponse> login(std::function<void(LoginResponse)> onComplete,
                                    const OperationOptions& options) const;
  OperationFor<RemoteLoginResponse> remoteLogin(const std::string& session,
                                                std::function<void(RemoteLoginResponse)> onComplete,
                                                const OperationOptions& options) const;
  OperationFor<RegistrationCodeResponse> registrationCode(std::function<void(RegistrationCodeResponse)> onComplete,
                                                          const OperationOptions& options) const;
  void updateDeviceToken(const std::string& token, std::function<void(std::optional<Error>)> onComplete) const;
  void requestPushDeviceToken(std::function<void(Result<std::string>)> onComplete) const;

  // The origin of a base URL, by which accounts are told apart; "" when it has none.
  static std::string serverOrigin(const std::optional<std::string>& baseURL);
  static AccountInfo infoOf(const AccountRecord& record);

 private:
  std::function<Setup()> setup_;
};

}  // namespace orvane
