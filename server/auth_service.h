#pragma once
// The server's logic without HTTP: each endpoint is one method from a JSON request object
// to a JSON reply object or a refusal (refusal.h). One mutex serialises every call, so
// single use of challenges, codes and counters holds under concurrent requests.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth_server.h"
#include "database.h"
#include "remote_sign_in_guard.h"
#include "token.h"

namespace orvane::server {

class AuthService {
 public:
  static Result<std::unique_ptr<AuthService>> open(const AuthServer::Options& options);
  ~AuthService();

  // Runs the endpoint at `path` ("/verifySign", ...). 404 "no such endpoint" otherwise.
  Result<nlohmann::json> handle(std::string_view path, const nlohmann::json& body);

  std::optional<std::string> lastPushPayload(const std::string& username);
  Result<TokenClaims> verifyAccessToken(std::string_view token);
  // Mints a device token for the credential a device's access token names (401 when the
  // access token does not check out), and whether a token is one this server minted.
  Result<std::string> issueDeviceToken(std::string_view accessToken);
  bool isDeviceToken(const std::string& token);

  const std::string& origin() const { return options_.origin; }
  const std::string& rpId() const { return options_.rpId; }

 private:
  struct Challenge;
  struct Credential;
  struct Session;
  class Request;

  AuthService(AuthServer::Options options, Database db, Bytes secret);

  Result<nlohmann::json> registerRequest(const Request& request);
  Result<nlohmann::json> registerAttest(const Request& request);
  Result<nlohmann::json> verifyRequest(const Request& request);
  Result<nlohmann::json> verifySign(const Request& request);
  Result<nlohmann::json> remoteVerifyRequest(const Request& request);
  Result<nlohmann::json> remoteVerifySign(const Request& request);
  Result<nlohmann::json> registrationCodeRequest(const Request& request);
  Result<nlohmann::json> registrationCodeSign(const Request& request);
  Result<nlohmann::json> registerDevice(const Request& request);
  Result<nlohmann::json> remoteLoginStart(const Request& request);
  Result<nlohmann::json> remoteLoginFinish(const Request& request);

  int64_t now() const;
  Result<std::string> issueChallenge(const Challenge& challenge);
  Result<Challenge> takeChallenge(const std::string& text, std::string_view purpose, const std::string& uid);
  Result<Credential> credential(const std::string& uid);
  Result<int64_t> accountFor(const Challenge& challenge);
  Result<Credential> checkAssertion(const Request& request, std::string_view purpose,
                                    const std::optional<std::string>& session);
  Result<Session> session(const std::string& id);
  Result<nlohmann::json> signIn(const Credential& credential, const char* via);
  Result<int> pendingSessions(int64_t userId);
  Result<std::string> deviceTokenOwner(const std::string& token);

  AuthServer::Options options_;
  Database db_;
  Bytes secret_;
  std::mutex mutex_;
  // (device token, payload) of pushes made under the lock, sent once it is released.
  std::vector<std::pair<std::string, std::string>> pendingPushes_;
  RemoteSignInGuard guard_;
};

}  // namespace orvane::server
