// SPDX-License-Identifier: Apache-2.0
#pragma once
// The server's logic without HTTP: each endpoint is a handler (handlers/handler.h, one file
// per ceremony) from a JSON request object to a JSON reply object or a refusal (refusal.h).
// The service holds what the handlers share: the options, the store (store/store.h), the
// token secret, the limits kept in memory, and the checks every ceremony makes.
//
// Single use of challenges and registration codes is the store's: each is spent by one
// atomic operation, and so are the limits (the per-address buckets, the remote sign-in rules
// per name and caller), so that several services on one database behave as one. Pushes are
// published through the store and reach every service's push streams from there. The
// login's endpoints, whose checks are such operations alone, run side by side; the others
// still run one at a time under one mutex, and only work that needs nothing of the service's
// (checking a signature, making a token) runs outside it (routes.h, Route::concurrent).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth_server.h"
#include "handlers/handler.h"
#include "store/store.h"
#include "token.h"

namespace orvane::server {

class AuthService {
 public:
  static Result<std::unique_ptr<AuthService>> open(const AuthServer::Options& options);
  // ... on a store opened already (options.database is then not looked at).
  static Result<std::unique_ptr<AuthService>> open(const AuthServer::Options& options, std::unique_ptr<Store> store);
  ~AuthService();

  // Runs the endpoint at `path` ("/verifySign", ...). 404 "no such endpoint" otherwise.
  // `client` is the caller's address key (rate_limiter.h), which the per-address limits
  // count under; empty for calls from the server's own process, which are not limited.
  Result<nlohmann::json> handle(std::string_view path, const nlohmann::json& body, const std::string& client = "");
  // Ends the delivery of pushes to options.onPush, waiting for one under way.
  void stopPushes() { pushes_.reset(); }
  // Deletes the challenges, registration codes, remote sessions and pushes that expired one
  // purge interval ago or more, then gives the space back to the file system.
  void purge();

  std::optional<std::string> lastPushPayload(const std::string& username);
  Result<TokenClaims> verifyAccessToken(std::string_view token);
  // Adds a new token-signing secret to the database, which signs from now on; the one before
  // verifies the tokens it signed until they expire. The new key id. Refused (400) when the
  // secret is a file.
  Result<std::string> rotateTokenSecret();
  // Mints a device token for the credential a device's access token names (401 when the
  // access token does not check out), and whether a token is one this server minted: an
  // error only when that cannot be told (storage), which is no answer about the token.
  Result<std::string> issueDeviceToken(std::string_view accessToken);
  Result<bool> isDeviceToken(const std::string& token);
  // Whether the database answers now. The first failure after an answer goes to the log.
  bool ready();
  // The account whose credential a device token was minted for; empty for a token this
  // server did not mint (or has retired). An error only when that cannot be told (storage).
  Result<std::optional<int64_t>> deviceTokenUser(const std::string& token);

  const std::string& origin() const { return options_.origin; }
  const std::string& rpId() const { return options_.rpId; }

  // ---- for the handlers (handlers/handler.h) -------------------------------------------
  const AuthServer::Options& options() const { return options_; }
  Store& store() { return *store_; }
  // Seconds since the epoch on the server's clock.
  int64_t now() const;
  // Issues `challenge` (its text and expiry are made here) and returns its text.
  Result<std::string> issueChallenge(const StoredChallenge& challenge);
  // Spends the challenge, then checks it was issued for `purpose` and `uid` and has not
  // expired: 401 with what is wrong otherwise. Spent whatever the checks decide.
  Result<StoredChallenge> takeChallenge(const std::string& text, std::string_view purpose, const std::string& uid);
  // The credential `uid` names; 404 "unknown credential".
  Result<StoredCredential> credential(const std::string& uid);
  // The checks of the three signing endpoints: credential, key handle, challenge (for
  // `purpose` and `session`), signature and rising counter; the credential that signed.
  Result<StoredCredential> checkAssertion(const Request& request, std::string_view purpose,
                                          const std::optional<std::string>& session);
  // The per-address limits, counted in the store: wrong registration codes, and starts that
  // need no account. Looks at the bucket of `client`, taking one action when `take`.
  enum class Bucket { codeGuesses, starts };
  Result<BucketCheck> limitBucket(Bucket bucket, const std::string& client, bool take);
  // The remote sign-in rules (store.h), from the options.
  RemoteStartRules remoteStartRules() const;
  // The reply of a sign-in: an access token for the credential, made `via` "device" or "remote".
  Result<nlohmann::json> signIn(const StoredCredential& credential, const char* via);

 private:
  AuthService(AuthServer::Options options, std::unique_ptr<Store> store, std::vector<TokenSecret> secrets);
  // The secret a token's key id names, when it may still verify at `now`; another server may
  // have rotated since they were read, so an unknown id reads them again (at most once a
  // second, so made-up ids cost no more than that).
  std::optional<Bytes> secretFor(const std::string& keyId, int64_t now);
  static std::optional<Error> challengeRefusal(const ChallengeSpend& spend, const AssertionClaim& claim);
  // Reads the secrets from the store again (not from a file, whose secret does not change).
  Result<void> reloadSecrets();
  // Starts that need no account (RateClass::starts), limited per client address.
  Result<void> admitStart(const Request& request);

  AuthServer::Options options_;
  std::unique_ptr<Store> store_;
  // Newest first; the newest signs. Under secretsMutex_, which is also taken outside mutex_.
  std::mutex secretsMutex_;
  std::vector<TokenSecret> secrets_;
  std::optional<std::chrono::steady_clock::time_point> unknownKeyRead_;  // the last read for an unknown id
  // Credentials found so far, by uid: a credential row never changes and is never deleted,
  // so a copy kept here cannot go stale however many servers share the database. Bounded,
  // since any number of devices may register.
  static constexpr size_t kKeptCredentials = 4096;
  std::mutex credentialsMutex_;
  std::unordered_map<std::string, std::shared_ptr<const StoredCredential>> credentials_;  // under credentialsMutex_
  std::mutex mutex_;  // taken by handle() for the endpoints that do not run side by side
  std::atomic<bool> wasReady_{true};
  // Pushes published on the database, by this service or another, go to options_.onPush.
  // Last, so it ends (and its deliveries with it) before anything they use.
  std::unique_ptr<Subscription> pushes_;
};

}  // namespace orvane::server
