// SPDX-License-Identifier: Apache-2.0
#pragma once
// The store in a PostgreSQL database, for more than one server instance on one database.
//
// Connections: a pool of at most Options::poolSize, opened when first needed and kept. An
// operation that finds every connection in use waits Options::poolWait for one, then is
// unavailable. Each connection prepares a statement the first time it runs it, and keeps it.
// A connection that fails under an operation is closed, and the next operation opens a new
// one: the store reconnects on its own.
//
// Transactions: see transact() in postgres_store.cc for the isolation each operation runs
// at. One that loses a serialisation race or a deadlock is run again from the start, up to
// Options::attempts times in all, a few milliseconds apart, and only then is unavailable.
//
// Errors: storeUnavailable() for what may pass (no connection to be had, a connection lost,
// the server shutting down or short of resources, a race lost on every attempt, a commit
// whose outcome the connection took with it); storeFault() for the rest (a missing table,
// a schema newer than this build).
//
// Opening brings the schema to kSchemaVersion, with the same versions as the SQLite engine,
// in one transaction under an advisory lock, so instances that start together on an empty
// database create it once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/store/store.h"

namespace orvane::server {

class PostgresStore final : public Store {
 public:
  // Version 1: the SQLite engine's version 1 in PostgreSQL's types.
  // Version 2: the SQLite engine's version 2 (the limits, the token secrets by key id).
  static constexpr int kSchemaVersion = 2;

  struct Options {
    size_t poolSize = 8;
    std::chrono::milliseconds poolWait{5000};
    int attempts = 5;
  };

  // `connection`: a libpq connection string, a URI (postgresql://...) or key=value pairs.
  static Result<std::unique_ptr<PostgresStore>> open(const std::string& connection, Options options);
  static Result<std::unique_ptr<PostgresStore>> open(const std::string& connection) {
    return open(connection, Options());
  }
  ~PostgresStore() override;
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

  StoreStats stats() const override;
  Result<int> schemaVersion() override;
  Result<Bytes> tokenSecret(const Bytes& fresh) override;
  Result<bool> deleteTokenSecret() override;
  Result<std::optional<int64_t>> findUser(const std::string& name) override;
  Result<std::optional<StoredCredential>> findCredential(const std::string& uid) override;
  Result<CredentialAdded> addCredential(const NewCredential& credential, int64_t now) override;
  Result<bool> advanceCounter(const std::string& uid, uint32_t counter) override;
  Result<void> addChallenge(const StoredChallenge& challenge, size_t keepAtMost) override;
  Result<bool> challengeUnspent(const std::string& text) override;
  Result<ChallengeSpend> spendChallenge(const std::string& text) override;
  Result<ChallengeRedemption> redeemChallenge(const std::string& text, const AssertionClaim& claim) override;
  Result<void> addRegistrationCode(const std::string& code, int64_t userId, int64_t expires) override;
  Result<CodePresentation> presentRegistrationCode(const std::string& code,
                                                   const std::optional<std::string>& claimedName, int64_t now,
                                                   int maxAttempts) override;
  Result<int> countOpenRemoteSessions(int64_t userId, int64_t now) override;
  Result<std::vector<std::string>> startRemoteSession(const RemoteSession& session, const std::string& payload,
                                                      int64_t now) override;
  Result<std::optional<RemoteSession>> findRemoteSession(const std::string& id) override;
  Result<bool> approveRemoteSession(const std::string& id, const std::string& accessCode,
                                    const std::string& uid) override;
  Result<bool> finishRemoteSession(const std::string& id) override;
  Result<AccessCodeFailure> countWrongAccessCode(const std::string& id, int maxFailures) override;
  Result<void> addPushToken(const std::string& token, const std::string& uid, int64_t now,
                            int keepPerCredential) override;
  Result<std::optional<std::string>> pushTokenOwner(const std::string& token) override;
  Result<void> setDeviceToken(const std::string& uid, const std::string& token,
                              const std::optional<std::string>& deviceName, int64_t now) override;
  Result<std::optional<std::string>> lastPushPayload(const std::string& username) override;
  Result<BucketCheck> checkBucket(const std::string& kind, const std::string& key, const BucketLimit& limit, bool take,
                                  int64_t now) override;
  Result<RemoteStartOutcome> startRemoteSignIn(const RemoteStart& start, const RemoteStartRules& rules) override;
  Result<std::optional<int64_t>> decoyExpiry(const std::string& session) override;
  Result<std::vector<TokenSecret>> tokenSecrets() override;
  Result<void> rotateTokenSecret(const TokenSecret& fresh, int64_t retention) override;
  // Across processes: the transaction that starts a sign-in sends NOTIFY on kPushChannel, and
  // a connection of this store's own LISTENs on it (opened on the first subscription, opened
  // again after a loss), delivering what it hears to this store's subscribers. Pushes
  // published while it is down are not heard.
  Result<std::unique_ptr<Subscription>> subscribe(std::function<void(const std::string&)> deliver) override;
  std::vector<Error> purge(const PurgeBefore& before) override;

  // Implementation types, declared here so the .cc's helpers may name them.
  struct Connection;
  class Lease;
  class Transaction;
  enum class Isolation;

 private:
  PostgresStore(std::string connection, Options options);

  Result<Lease> acquire();
  void release(std::unique_ptr<Connection> connection, bool drop);
  template <typename Body>
  auto transact(Isolation isolation, Body&& body);
  Result<void> upgrade();
  void listen();  // the listening thread

  std::shared_ptr<NotificationHub> hub_ = NotificationHub::forDatabase("");
  std::mutex listenerMutex_;
  std::condition_variable listenerReady_;
  bool listenerUp_ = false;  // LISTEN has taken once
  std::thread listener_;
  int wakeFd_ = -1;  // an eventfd that ends the listening thread
  std::atomic<bool> stopping_{false};

  const std::string connection_;
  const Options options_;
  mutable std::mutex poolMutex_;
  std::condition_variable poolFreed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;   // idle and leased
  size_t inUse_ = 0;  // leased
  std::atomic<uint64_t> challengesIssued_{0};
  std::atomic<uint64_t> retries_{0};
  std::atomic<uint64_t> unavailable_{0};
  std::atomic<uint64_t> faults_{0};
};

}  // namespace orvane::server
