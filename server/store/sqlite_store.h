// SPDX-License-Identifier: Apache-2.0
#pragma once
// The store in one SQLite file, the server's embedded default: one connection, in
// write-ahead-log mode with full syncs, behind a mutex, so the operations of one process run
// one at a time. Every operation that writes is one BEGIN IMMEDIATE transaction.
//
// The file is created mode 0600 and refused when others may read it (database.h). Opening
// brings its schema to the newest version (kSchemaVersion), one step at a time inside one
// transaction: a step that fails leaves the file as it was.
//
// Errors: SQLITE_BUSY and SQLITE_LOCKED, once the wait for the other writer (busyTimeout)
// has passed, are storeUnavailable(); every other failure is storeFault().

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "server/database.h"
#include "server/store/store.h"

namespace orvane::server {

class SqliteStore final : public Store {
 public:
  // Version 1: the tables the server kept before versions were written down (users,
  // credentials, challenges, registration codes with attempts, remote sessions, device and
  // push tokens, pushes, settings), with schema_version added.
  // Version 2: the limits (buckets per kind and key, remote sign-in starts with their decoy
  // sessions) and the token-signing secrets with key ids, the one in settings moved there.
  static constexpr int kSchemaVersion = 2;

  struct Options {
    std::chrono::milliseconds busyTimeout{5000};
  };

  // ":memory:" is a database in memory.
  static Result<std::unique_ptr<SqliteStore>> open(const std::filesystem::path& path, Options options);
  static Result<std::unique_ptr<SqliteStore>> open(const std::filesystem::path& path) { return open(path, Options()); }

  // One connection, which is always open; failures are not counted.
  StoreStats stats() const override { return StoreStats{1, 1, 0, 0, 0, 0}; }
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
  // Within this process only: the file has one process as its writer.
  Result<std::unique_ptr<Subscription>> subscribe(std::function<void(const std::string&)> deliver) override;
  std::vector<Error> purge(const PurgeBefore& before) override;

 private:
  SqliteStore(Database db, std::shared_ptr<NotificationHub> hub) : db_(std::move(db)), hub_(std::move(hub)) {}
  Result<size_t> countChallenges();
  Result<ChallengeSpend> spendIn(const std::string& text);
  Result<bool> advanceIn(const std::string& uid, uint32_t counter);

  std::mutex mutex_;
  Database db_;
  // Shared by every store of this process on the same file.
  std::shared_ptr<NotificationHub> hub_;
  // Rows in challenges, counted once at open and kept since: this process is the file's only
  // writer, and counting them for every challenge issued would read the whole index.
  size_t challengeCount_ = 0;
};

}  // namespace orvane::server
