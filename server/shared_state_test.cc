// SPDX-License-Identifier: Apache-2.0
// Several services on one database behave as one server: the limits are counted in the
// database, the decoy sessions and the pushes reach every service, and the remote sign-in
// rules hold per caller, so one caller cannot keep a person's sign-in refused. The services
// here share one SQLite file in this process; two servers on one PostgreSQL database, each
// with its own connections and LISTEN, are TwoServersOnPostgresTest (auth_server_test.cc).

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/auth_server.h"
#include "server/auth_service.h"
#include "server/crypto.h"
#include "server/store/sqlite_store.h"
#include "server/token.h"

namespace orvane::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int64_t kNow = 1800000000;

// Forwards to a real store and writes down the name of every operation called, so a test can
// compare the work two requests make.
class CountingStore final : public Store {
 public:
  explicit CountingStore(std::unique_ptr<Store> inner) : inner_(std::move(inner)) {}

  // Called inside addChallenge, before the real store's: a test holds requests there.
  std::function<void()> beforeAddChallenge;

  std::vector<std::string> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

  Result<int> schemaVersion() override { return note("schemaVersion"), inner_->schemaVersion(); }
  Result<Bytes> tokenSecret(const Bytes& fresh) override { return note("tokenSecret"), inner_->tokenSecret(fresh); }
  Result<bool> deleteTokenSecret() override { return note("deleteTokenSecret"), inner_->deleteTokenSecret(); }
  Result<std::optional<int64_t>> findUser(const std::string& name) override {
    return note("findUser"), inner_->findUser(name);
  }
  Result<std::optional<StoredCredential>> findCredential(const std::string& uid) override {
    return note("findCredential"), inner_->findCredential(uid);
  }
  Result<CredentialAdded> addCredential(const NewCredential& credential, int64_t now) override {
    return note("addCredential"), inner_->addCredential(credential, now);
  }
  Result<bool> advanceCounter(const std::string& uid, uint32_t counter) override {
    return note("advanceCounter"), inner_->advanceCounter(uid, counter);
  }
  Result<void> addChallenge(const StoredChallenge& challenge, size_t keepAtMost) override {
    note("addChallenge");
    if (beforeAddChallenge) beforeAddChallenge();
    return inner_->addChallenge(challenge, keepAtMost);
  }
  Result<bool> challengeUnspent(const std::string& text) override {
    return note("challengeUnspent"), inner_->challengeUnspent(text);
  }
  Result<ChallengeSpend> spendChallenge(const std::string& text) override {
    return note("spendChallenge"), inner_->spendChallenge(text);
  }
  Result<ChallengeRedemption> redeemChallenge(const std::string& text, const AssertionClaim& claim) override {
    return note("redeemChallenge"), inner_->redeemChallenge(text, claim);
  }
  Result<void> addRegistrationCode(const std::string& code, int64_t userId, int64_t expires) override {
    return note("addRegistrationCode"), inner_->addRegistrationCode(code, userId, expires);
  }
  Result<CodePresentation> presentRegistrationCode(const std::string& code,
                                                   const std::optional<std::string>& claimedName, int64_t now,
                                                   int maxAttempts) override {
    return note("presentRegistrationCode"), inner_->presentRegistrationCode(code, claimedName, now, maxAttempts);
  }
  Result<int> countOpenRemoteSessions(int64_t userId, int64_t now) override {
    return note("countOpenRemoteSessions"), inner_->countOpenRemoteSessions(userId, now);
  }
  Result<std::vector<std::string>> startRemoteSession(const RemoteSession& session, const std::string& payload,
                                                      int64_t now) override {
    return note("startRemoteSession"), inner_->startRemoteSession(session, payload, now);
  }
  Result<std::optional<RemoteSession>> findRemoteSession(const std::string& id) override {
    return note("findRemoteSession"), inner_->findRemoteSession(id);
  }
  Result<bool> approveRemoteSession(const std::string& id, const std::string& accessCode,
                                    const std::string& uid) override {
    return note("approveRemoteSession"), inner_->approveRemoteSession(id, accessCode, uid);
  }
  Result<bool> finishRemoteSession(const std::string& id) override {
    return note("finishRemoteSession"), inner_->finishRemoteSession(id);
  }
  Result<AccessCodeFailure> countWrongAccessCode(const std::string& id, int maxFailures) override {
    return note("countWrongAccessCode"), inner_->countWrongAccessCode(id, maxFailures);
  }
  Result<void> addPushToken(const std::string& token, const std::string& uid, int64_t now,
                            int keepPerCredential) override {
    return note("addPushToken"), inner_->addPushToken(token, uid, now, keepPerCredential);
  }
  Result<std::optional<std::string>> pushTokenOwner(const std::string& token) override {
    return note("pushTokenOwner"), inner_->pushTokenOwner(token);
  }
  Result<void> setDeviceToken(const std::string& uid, const std::string& token,
                              const std::optional<std::string>& deviceName, int64_t now) override {
    return note("setDeviceToken"), inner_->setDeviceToken(uid, token, deviceName, now);
  }
  Result<std::optional<std::string>> lastPushPayload(const std::string& username) override {
    return note("lastPushPayload"), inner_->lastPushPayload(username);
  }
  Result<BucketCheck> checkBucket(const std::string& kind, const std::string& key, const BucketLimit& limit, bool take,
                                  int64_t now) override {
    return note("checkBucket"), inner_->checkBucket(kind, key, limit, take, now);
  }
  Result<RemoteStartOutcome> startRemoteSignIn(const RemoteStart& start, const RemoteStartRules& rules) override {
    return note("startRemoteSignIn"), inner_->startRemoteSignIn(start, rules);
  }
  Result<std::optional<int64_t>> decoyExpiry(const std::string& session) override {
    return note("decoyExpiry"), inner_->decoyExpiry(session);
  }
  Result<std::vector<TokenSecret>> tokenSecrets() override { return note("tokenSecrets"), inner_->tokenSecrets(); }
  Result<void> rotateTokenSecret(const TokenSecret& fresh, int64_t retention) override {
    return note("rotateTokenSecret"), inner_->rotateTokenSecret(fresh, retention);
  }
  Result<std::unique_ptr<Subscription>> subscribe(std::function<void(const std::string&)> deliver) override {
    return note("subscribe"), inner_->subscribe(std::move(deliver));
  }
  std::vector<Error> purge(const PurgeBefore& before) override { return note("purge"), inner_->purge(before); }

 private:
  void note(const char* operation) {
    const std::lock_guard lock(mutex_);
    calls_.emplace_back(operation);
  }

  std::unique_ptr<Store> inner_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class SharedStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("orvane-shared-state-" + std::to_string(random()));
    fs::create_directories(dir_);
    // Alice has an account with one device whose pushes go to "token-alice".
    auto store = SqliteStore::open(database());
    ASSERT_TRUE(store.ok()) << store.error().message;
    ASSERT_TRUE(store.value()
                    ->addCredential(NewCredential{"uid-alice", Bytes(16, 1), Bytes(65, 4), 0, {}, "alice"}, kNow)
                    .ok());
    ASSERT_TRUE(store.value()->addPushToken("token-alice", "uid-alice", kNow, 5).ok());
    ASSERT_TRUE(store.value()->setDeviceToken("uid-alice", "token-alice", std::nullopt, kNow).ok());
  }
  void TearDown() override {
    services_.clear();
    fs::remove_all(dir_);
  }

  fs::path database() const { return dir_ / "server.sqlite3"; }

  AuthServer::Options options(int instance) {
    AuthServer::Options o;
    o.database = database();
    o.origin = "https://example.test";
    o.rpId = "example.test";
    o.clock = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load())); };
    o.log = [](const std::string&) {};
    o.onPush = [this, instance](const std::string& token, const std::string& payload) {
      const std::lock_guard lock(mutex_);
      pushes_.push_back({instance, token, payload});
      pushed_.notify_all();
    };
    return o;
  }

  AuthService& open(int instance, std::chrono::seconds tokenLifetime = std::chrono::seconds(3600)) {
    AuthServer::Options o = options(instance);
    o.tokenLifetime = tokenLifetime;
    auto service = AuthService::open(o);
    EXPECT_TRUE(service.ok()) << service.error().message;
    services_.push_back(std::move(service).value());
    return *services_.back();
  }

  struct Push {
    int instance;
    std::string token;
    std::string payload;
    bool operator==(const Push&) const = default;
  };

  // Waits for `count` pushes in all; what arrived by then.
  std::vector<Push> pushes(size_t count) {
    std::unique_lock lock(mutex_);
    pushed_.wait_for(lock, std::chrono::seconds(10), [&] { return pushes_.size() >= count; });
    return pushes_;
  }

  fs::path dir_;
  std::atomic<int64_t> now_{kNow};
  std::vector<std::unique_ptr<AuthService>> services_;
  std::mutex mutex_;
  std::condition_variable pushed_;
  std::vector<Push> pushes_;
};

Result<json> start(AuthService& service, const std::string& name, const std::string& caller) {
  return service.handle("/remoteLoginStart", json{{"username", name}}, caller);
}

// Caller X asking again and again for alice's sign-in (429 after its first) must not keep
// caller Y's request for her from going through: the rules count per caller too.
TEST_F(SharedStateTest, OneCallerCannotLockAUserOut) {
  AuthService& service = open(0);
  const std::string x = "198.51.100.7";
  const std::string y = "203.0.113.9";
  ASSERT_TRUE(start(service, "alice", x).ok());
  for (int i = 0; i < 20; ++i) {
    const auto again = start(service, "alice", x);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code, 429);
  }
  const auto fromY = start(service, "alice", y);
  EXPECT_TRUE(fromY.ok()) << fromY.error().message;
}

// The user-wide cap still bounds what all callers together can ask of a person's device.
TEST_F(SharedStateTest, AllCallersTogetherStayUnderTheCapPerName) {
  AuthService& service = open(0);
  int started = 0;
  for (int caller = 0; caller < 30; ++caller) {
    if (start(service, "alice", "198.51.100." + std::to_string(caller)).ok()) ++started;
  }
  EXPECT_EQ(started, AuthServer::Options().maxPendingRemoteSessionsAllCallers);
}

// A known name and an unknown one make the same store operations, in one transaction, and
// neither sends its push before replying: the work, and so the time, tells them apart no more
// than the reply does.
TEST_F(SharedStateTest, KnownAndUnknownNamesDoTheSameWork) {
  auto inner = SqliteStore::open(database());
  ASSERT_TRUE(inner.ok());
  auto counting = std::make_unique<CountingStore>(std::move(inner).value());
  CountingStore& calls = *counting;
  auto opened = AuthService::open(options(0), std::move(counting));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  AuthService& service = *opened.value();
  (void)calls.take();

  ASSERT_TRUE(start(service, "alice", "198.51.100.1").ok());
  const auto known = calls.take();
  ASSERT_TRUE(start(service, "nobody", "198.51.100.1").ok());
  const auto unknown = calls.take();
  EXPECT_EQ(known, unknown);
  EXPECT_EQ(known, (std::vector<std::string>{"checkBucket", "startRemoteSignIn"}));
}

// Logins make nothing but atomic store operations, so one slow at the database does not
// hold up the others: two that reach the store at once are both inside it together.
TEST_F(SharedStateTest, LoginsRunSideBySide) {
  auto inner = SqliteStore::open(database());
  ASSERT_TRUE(inner.ok());
  auto counting = std::make_unique<CountingStore>(std::move(inner).value());
  std::mutex m;
  std::condition_variable arrived;
  int inside = 0;
  int together = 0;  // of the two, those that found the other inside while they were
  counting->beforeAddChallenge = [&] {
    std::unique_lock lock(m);
    ++inside;
    arrived.notify_all();
    if (arrived.wait_for(lock, std::chrono::seconds(5), [&] { return inside >= 2; })) ++together;
  };
  auto opened = AuthService::open(options(0), std::move(counting));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  AuthService& service = *opened.value();

  std::vector<std::thread> logins;
  std::atomic<int> answered{0};
  for (int i = 0; i < 2; ++i) {
    logins.emplace_back([&] {
      if (service.handle("/verifyRequest", json{{"uid", "uid-alice"}}).ok()) ++answered;
    });
  }
  for (std::thread& t : logins) t.join();
  EXPECT_EQ(answered.load(), 2);
  EXPECT_EQ(together, 2) << "the second login waited for the first to leave the store";
}

// Two services on one database: a start on A reaches the device through B's pushes as well as
// A's, a decoy started on A answers on B as one does on A, and guesses spread over both come
// out of one bucket.
TEST_F(SharedStateTest, TwoServicesOnOneDatabaseShareWhatTheyCount) {
  AuthService& a = open(0);
  AuthService& b = open(1);
  const auto started = start(a, "alice", "198.51.100.1");
  ASSERT_TRUE(started.ok()) << started.error().message;
  const std::string payload = json{{"session", started.value()["session"]}}.dump();
  auto heard = pushes(2);
  std::sort(heard.begin(), heard.end(), [](const Push& l, const Push& r) { return l.instance < r.instance; });
  EXPECT_EQ(heard, (std::vector<Push>{{0, "token-alice", payload}, {1, "token-alice", payload}}));

  // The rules hold across the two: the same caller is held up on B.
  const auto again = start(b, "alice", "198.51.100.1");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, 429);

  const auto decoy = start(a, "nobody", "198.51.100.1");
  ASSERT_TRUE(decoy.ok());
  const auto finished =
      b.handle("/remoteLoginFinish", json{{"session", decoy.value()["session"]}, {"accesscode", "123456"}}, "x");
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().code, 409);
  EXPECT_EQ(finished.error().message, "session has not been approved");

  // Wrong registration codes from one address, alternating between A and B.
  const int limit = AuthServer::Options().limits.codeGuessesPerMinute;
  for (int i = 0; i <= limit; ++i) {
    AuthService& service = i % 2 ? b : a;
    const auto r =
        service.handle("/registerRequest", json{{"clientId", "c"}, {"registerCode", "0000000000"}}, "192.0.2.44");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, i < limit ? 401 : 429) << "guess " << i << ": " << r.error().message;
  }
}

std::string signIn(AuthService& service) {
  const StoredCredential alice{"uid-alice", 1, "alice", Bytes(16, 1), Bytes(65, 4)};
  const auto reply = service.signIn(alice, "device");
  EXPECT_TRUE(reply.ok());
  return reply.ok() ? reply.value()["jwt"].get<std::string>() : "";
}

// Secrets rotate under key ids, shared through the database: a token signed before a rotation
// still verifies after it, on every server, until the secret that signed it is retired; a
// key id nobody issued is refused.
TEST_F(SharedStateTest, RotatedSecretsKeepTokensValidUntilTheyExpire) {
  AuthService& a = open(0);
  AuthService& b = open(1);
  // A server whose tokens live a minute keeps a retired secret only that long.
  AuthService& brief = open(2, std::chrono::seconds(60));
  const std::string before = signIn(a);
  const auto keyBefore = tokenKeyIdOf(before);
  ASSERT_TRUE(keyBefore.ok());
  EXPECT_FALSE(keyBefore.value().empty());

  now_ += 10;
  const auto rotated = a.rotateTokenSecret();
  ASSERT_TRUE(rotated.ok()) << rotated.error().message;
  EXPECT_NE(rotated.value(), keyBefore.value());
  const std::string after = signIn(a);
  EXPECT_EQ(tokenKeyIdOf(after).value(), rotated.value());
  for (AuthService* service : {&a, &b, &brief}) {
    EXPECT_TRUE(service->verifyAccessToken(before).ok());
    const auto checked = service->verifyAccessToken(after);
    EXPECT_TRUE(checked.ok()) << "a server that had not read the new secret yet: " << checked.error().message;
  }
  // B signs with the new secret once it reads the secrets again (the purge timer does).
  b.purge();
  EXPECT_EQ(tokenKeyIdOf(signIn(b)).value(), rotated.value());

  now_ += 100;  // the minute after the rotation is over; the hour of `before` is not
  EXPECT_TRUE(a.verifyAccessToken(before).ok());
  const auto retired = brief.verifyAccessToken(before);
  ASSERT_FALSE(retired.ok());
  EXPECT_EQ(retired.error().message, "token signature is invalid");

  // A key id that no server issued, with a secret of its own.
  TokenClaims forged{"https://example.test", "alice", "uid-alice", "device", now_, now_ + 600, "jti"};
  const auto unknown = a.verifyAccessToken(signToken(forged, Bytes(32, 7), tokenKeyId(Bytes(32, 7))).value());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code, 401);
  EXPECT_EQ(unknown.error().message, "token signature is invalid");
}

// A token signed before key ids (no key id in its header) was signed by the one secret there
// was; it still verifies.
TEST_F(SharedStateTest, TokensWithoutAKeyIdVerifyUnderTheFirstSecret) {
  AuthService& a = open(0);
  const auto secrets = a.store().tokenSecrets();
  ASSERT_TRUE(secrets.ok() && secrets.value().size() == 1);
  TokenClaims claims{"https://example.test", "alice", "uid-alice", "device", now_, now_ + 600, "jti"};
  const std::string legacy = signToken(claims, secrets.value()[0].secret).value();
  EXPECT_EQ(tokenKeyIdOf(legacy).value(), "");
  EXPECT_TRUE(a.verifyAccessToken(legacy).ok());
  EXPECT_FALSE(a.verifyAccessToken(signToken(claims, Bytes(32, 7)).value()).ok());
}

}  // namespace
}  // namespace orvane::server
