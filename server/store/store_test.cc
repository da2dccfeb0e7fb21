// SPDX-License-Identifier: Apache-2.0
// The store's contract, one typed suite run on every engine: an engine is a fixture type
// that opens stores on one fresh database (open() again gives another store on the same
// database, as a second server instance would have) and can break that database under
// them. Below the suite, what only each engine has: SQLite's files and schema steps, and
// PostgreSQL's retries, lost connections, pool and concurrent schema creation, each on a
// real PostgreSQL 15 the test starts (store/testing/postgres_fixture.h).

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "server/auth_server.h"
#include "server/store/postgres_store.h"
#include "server/store/sqlite_store.h"
#include "server/store/testing/postgres_fixture.h"

namespace orvane::server {
namespace {

namespace fs = std::filesystem;

// Makes a fresh scratch folder under the system temp directory, named from `what` plus a random
// number so tests running at once rarely share one. create_directories also succeeds when the
// folder already exists, so a clashing name reuses it rather than failing. Callers remove the
// folder themselves: the engine's destructor, or TearDown.
fs::path scratchFolder(const char* what) {
  std::random_device random;
  const fs::path dir = fs::temp_directory_path() / (std::string("orvane-") + what + "-" + std::to_string(random()));
  fs::create_directories(dir);
  return dir;
}

// Runs `sql` on the file through a connection of its own, as someone beside the server would.
void execBeside(const fs::path& file, const char* sql) {
  sqlite3* db = nullptr;
  // ASSERT_EQ here only returns from this helper. The calling test goes on, with the failure
  // recorded.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // Wait up to 5 s for a lock held by the store's own connection, instead of failing at once with
  // SQLITE_BUSY while the store is in the middle of a write.
  sqlite3_busy_timeout(db, 5000);
  char* message = nullptr;
  // The error text SQLite hands back is shown with the failure. sqlite3_free accepts the null
  // pointer left when there was no error.
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

// The SQLite engine of the contract suite. Each instance owns one scratch folder holding
// "server.sqlite3", and every open() is a separate SqliteStore on that one file. Copying is
// deleted because the destructor removes the folder, so a copy would delete it under the other.
class SqliteEngine {
 public:
  SqliteEngine() : dir_(scratchFolder("store-test")) {}
  ~SqliteEngine() { fs::remove_all(dir_); }
  SqliteEngine(const SqliteEngine&) = delete;
  SqliteEngine& operator=(const SqliteEngine&) = delete;

  // Turns the concrete store's Result into one holding the Store interface and passes any error
  // through unchanged, so the typed suite can treat both engines alike.
  Result<std::unique_ptr<Store>> open() {
    auto store = SqliteStore::open(dir_ / "server.sqlite3");
    if (!store.ok()) return store.error();
    return std::unique_ptr<Store>(std::move(store).value());
  }
  // Someone drops the tables of challenges and push tokens under the running server.
  void breakStorage() { execBeside(dir_ / "server.sqlite3", "DROP TABLE challenges; DROP TABLE push_tokens"); }

 private:
  // The folder is removed whole in the destructor, together with the database file and any side
  // files SQLite leaves next to it.
  fs::path dir_;
};

// A fresh database on the test program's cluster for each test.
class PostgresEngine {
 public:
  // Joins the cluster the test program shares and creates a new database on it, so every test
  // starts from an empty database. Any error is kept in failure_ instead of being raised here.
  // open() returns that error, and StoreContractTest::SetUp's ASSERT then reports it and stops the
  // test.
  PostgresEngine() {
    auto cluster = testing::PostgresCluster::shared();
    if (!cluster.ok()) {
      failure_ = cluster.error();
      return;
    }
    cluster_ = cluster.value();
    auto uri = cluster_->createDatabase();
    if (!uri.ok()) {
      failure_ = uri.error();
      return;
    }
    uri_ = uri.value();
  }

  // A failure from construction is returned first. Otherwise each call connects a new
  // PostgresStore to the same URI, which plays the part of another server instance.
  Result<std::unique_ptr<Store>> open() {
    if (failure_) return *failure_;
    auto store = PostgresStore::open(uri_);
    if (!store.ok()) return store.error();
    return std::unique_ptr<Store>(std::move(store).value());
  }
  void breakStorage() {
    // Drops both tables in this test's own database only, through the cluster's connection.
    // testing::databaseOf takes the database name out of the URI.
    const auto dropped = cluster_->exec(testing::databaseOf(uri_), "DROP TABLE challenges; DROP TABLE push_tokens");
    // On failure this records a fatal failure and returns from breakStorage only.
    ASSERT_TRUE(dropped.ok()) << dropped.error().message;
  }

 private:
  // Set only when the cluster or the database could not be made. In that case cluster_ stays null
  // and uri_ stays empty.
  std::optional<Error> failure_;
  testing::PostgresCluster* cluster_ = nullptr;
  std::string uri_;
};

// The typed fixture behind every contract test. SetUp opens store_ through the engine. Members are
// destroyed in reverse order, so store_ is closed before engine_ drops its database or folder. The
// helpers build the users, challenges and claims the tests share, all dated from the fixed kNow.
template <typename Engine>
class StoreContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = engine_.open();
    // A failed ASSERT in SetUp keeps the test body from running, so no test ever uses a null
    // store_.
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    store_ = std::move(opened).value();
  }

  // A user with one credential, as a registration leaves them.
  int64_t addUser(const std::string& name, const std::string& uid, uint8_t keyByte = 1) {
    // The credential's members, in order, as these tests rely on them: uid, a 16-byte key handle
    // filled with keyByte, a 65-byte public key of 4s, a starting counter of 0, no registration
    // code, and the user name. Tests that add several users pass different keyByte values, because
    // a second credential with the same key handle is refused as keyHandleTaken.
    const auto added = store_->addCredential(NewCredential{uid, Bytes(16, keyByte), Bytes(65, 4), 0, {}, name}, kNow);
    EXPECT_TRUE(added.ok() && added.value().outcome == CredentialAdded::Outcome::added);
    // On failure, the EXPECT above has already recorded it and 0 is returned as the id.
    return added.ok() ? added.value().userId : 0;
  }

  // A login challenge for uid-1 and alice, with no registration code and no session. By default it
  // expires 300 s after kNow.
  StoredChallenge challenge(const std::string& text, int64_t expires = kNow + 300) {
    return StoredChallenge{text, "login", "uid-1", "alice", std::nullopt, std::nullopt, expires};
  }

  // What a login by uid-1 that signed challenge() with `counter` claims.
  AssertionClaim claim(uint32_t counter) { return AssertionClaim{"login", "uid-1", std::nullopt, kNow, counter}; }

  // A fixed clock, so no expiry or bucket refill depends on the wall clock. Later tests write the
  // same value out as 1800000000.
  static constexpr int64_t kNow = 1800000000;
  Engine engine_;
  std::unique_ptr<Store> store_;
};

using Engines = ::testing::Types<SqliteEngine, PostgresEngine>;
// Gives the typed tests the readable names "Sqlite" and "Postgres" instead of the indexes 0 and 1.
// Any engine type other than SqliteEngine would also be named "Postgres".
struct EngineNames {
  template <typename Engine>
  static std::string GetName(int) {
    return std::is_same_v<Engine, SqliteEngine> ? "Sqlite" : "Postgres";
  }
};
TYPED_TEST_SUITE(StoreContractTest, Engines, EngineNames);

// Both engines are checked against SqliteStore::kSchemaVersion. The static_assert further down
// keeps it equal to PostgresStore::kSchemaVersion.
TYPED_TEST(StoreContractTest, OpensAtTheNewestSchemaVersion) {
  const auto version = this->store_->schemaVersion();
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version.value(), SqliteStore::kSchemaVersion);
  // Opening again finds it there and changes nothing.
  auto again = this->engine_.open();
  // The second store meets a database that is already at the newest version, so it has nothing to
  // create and nothing to upgrade.
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again.value()->schemaVersion().value(), SqliteStore::kSchemaVersion);
}

TYPED_TEST(StoreContractTest, UsersAndCredentials) {
  Store& store = *this->store_;
  const int64_t alice = this->addUser("alice", "uid-1");
  const auto found = store.findCredential("uid-1");
  ASSERT_TRUE(found.ok() && found.value());
  EXPECT_EQ(found.value()->userId, alice);
  EXPECT_EQ(found.value()->username, "alice");
  EXPECT_EQ(found.value()->keyHandle, Bytes(16, 1));
  EXPECT_EQ(found.value()->publicKey, Bytes(65, 4));
  // findUser gives the user's id when the name exists and an empty optional when it does not. An
  // unknown name is not an error.
  EXPECT_EQ(store.findUser("alice").value(), std::optional<int64_t>(alice));
  EXPECT_EQ(store.findUser("nobody").value(), std::nullopt);
  EXPECT_EQ(store.findCredential("uid-none").value(), std::nullopt);

  struct Case {
    const char* name;
    NewCredential credential;
    CredentialAdded::Outcome outcome;
  };
  // Each case breaks one rule against the state alice's registration left. "a name taken" reuses
  // her name with a new key handle. "a key handle taken" reuses her key handle, Bytes(16, 1),
  // under the new name bob. "a code nobody issued" gives an empty name and a code that was never
  // added, so the credential would have to join that code's user.
  const Case kCases[] = {
      {"a name taken", {"uid-2", Bytes(16, 2), Bytes(65, 4), 0, {}, "alice"}, CredentialAdded::Outcome::usernameTaken},
      {"a key handle taken",
       {"uid-3", Bytes(16, 1), Bytes(65, 4), 0, {}, "bob"},
       CredentialAdded::Outcome::keyHandleTaken},
      {"a code nobody issued",
       {"uid-4", Bytes(16, 4), Bytes(65, 4), 0, "0000000000", ""},
       CredentialAdded::Outcome::codeNotUsable},
  };
  // For every refusal the store answers with an outcome, not an error, and the refused uid is
  // never findable afterwards.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto added = store.addCredential(c.credential, this->kNow);
    ASSERT_TRUE(added.ok()) << added.error().message;
    EXPECT_EQ(added.value().outcome, c.outcome);
    EXPECT_EQ(store.findCredential(c.credential.uid).value(), std::nullopt);
  }
  // The refused key handle created no user on the way: the operation is whole or nothing.
  EXPECT_EQ(store.findUser("bob").value(), std::nullopt);
}

TYPED_TEST(StoreContractTest, CounterOnlyRises) {
  this->addUser("alice", "uid-1");
  // Each pair is a counter offered and whether the store should keep it. 5 rises from the starting
  // 0 and is stored. 5 again is not above and is refused, and so is 3. 6 rises again. 0xffffffff,
  // the largest uint32_t, still counts as a rise from 6, so the engine must hold the full unsigned
  // range.
  const std::pair<uint32_t, bool> kSteps[] = {{5, true}, {5, false}, {3, false}, {6, true}, {0xffffffff, true}};
  for (const auto& [counter, stored] : kSteps) {
    SCOPED_TRACE(counter);
    EXPECT_EQ(this->store_->advanceCounter("uid-1", counter).value(), stored);
  }
  // An unknown uid gives false, not an error.
  EXPECT_FALSE(this->store_->advanceCounter("uid-none", 7).value());
}

TYPED_TEST(StoreContractTest, ChallengeIsSpentOnce) {
  Store& store = *this->store_;
  // A remote challenge with every optional member set, so the check below sees each member come
  // back as it was stored. The second argument to addChallenge is the cap on how many challenges
  // the store keeps.
  StoredChallenge issued{"c-1", "remote", "uid-1", "alice", "0123456789", "session-1", this->kNow + 300};
  ASSERT_TRUE(store.addChallenge(issued, 100).ok());
  EXPECT_TRUE(store.challengeUnspent("c-1").value());
  EXPECT_FALSE(store.challengeUnspent("c-none").value());

  // Spending hands back the whole challenge as it was issued. The caller therefore needs no
  // separate read, and none could race with the spend.
  const auto spent = store.spendChallenge("c-1");
  ASSERT_TRUE(spent.ok());
  ASSERT_EQ(spent.value().outcome, ChallengeSpend::Outcome::spent);
  const StoredChallenge& c = spent.value().challenge;
  EXPECT_EQ(c.text, "c-1");
  EXPECT_EQ(c.purpose, "remote");
  EXPECT_EQ(c.uid, "uid-1");
  EXPECT_EQ(c.username, "alice");
  EXPECT_EQ(c.registrationCode, std::optional<std::string>("0123456789"));
  EXPECT_EQ(c.session, std::optional<std::string>("session-1"));
  EXPECT_EQ(c.expires, this->kNow + 300);

  EXPECT_FALSE(store.challengeUnspent("c-1").value());
  // A second spend and a spend of a challenge never issued are told apart: alreadyUsed and
  // unknown.
  EXPECT_EQ(store.spendChallenge("c-1").value().outcome, ChallengeSpend::Outcome::alreadyUsed);
  EXPECT_EQ(store.spendChallenge("c-none").value().outcome, ChallengeSpend::Outcome::unknown);
  // Absent members stay absent.
  ASSERT_TRUE(store.addChallenge(this->challenge("c-2"), 100).ok());
  const auto plain = store.spendChallenge("c-2");
  EXPECT_EQ(plain.value().challenge.registrationCode, std::nullopt);
  EXPECT_EQ(plain.value().challenge.session, std::nullopt);
}

// Redeeming spends the challenge whatever it finds, and stores the counter only for a
// challenge issued for what the login claims, unexpired, and only when the counter rises.
TYPED_TEST(StoreContractTest, RedeemingSpendsAndStoresTheCounterOnlyWhenItFits) {
  // Each case changes either the issued challenge or the claim, starting from a pair that fits.
  // The hooks are captureless lambdas, which convert to the plain function pointers in the struct.
  Store& store = *this->store_;
  struct Case {
    const char* name;
    void (*issue)(StoredChallenge&);  // how the challenge differs from what the login claims
    void (*claim)(AssertionClaim&);   // how the claim differs from the challenge
    bool advanced;
  };
  const Case kCases[] = {
      {"fits", [](StoredChallenge&) {}, [](AssertionClaim&) {}, true},
      {"counter not above", [](StoredChallenge&) {}, [](AssertionClaim& c) { c.counter = 10; }, false},
      {"other purpose", [](StoredChallenge& c) { c.purpose = "remote"; }, [](AssertionClaim&) {}, false},
      {"other credential", [](StoredChallenge& c) { c.uid = "uid-other"; }, [](AssertionClaim&) {}, false},
      {"other session", [](StoredChallenge& c) { c.session = "s-1"; }, [](AssertionClaim&) {}, false},
      {"session not issued", [](StoredChallenge&) {}, [](AssertionClaim& c) { c.session = "s-1"; }, false},
      {"expired", [](StoredChallenge&) {}, [](AssertionClaim& c) { c.now = c.now + 300; }, false},
  };
  // n makes each case's uid, challenge text, user name and key-handle byte its own, so no case
  // meets another's challenge or counter.
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A credential of its own at counter 10, and a challenge issued to it.
    const std::string uid = "uid-" + std::to_string(++n), text = "c-" + std::to_string(n);
    this->addUser("user-" + std::to_string(n), uid, static_cast<uint8_t>(n));
    // Puts the counter at 10. The claim's counter of 11 is then a rise, while "counter not above"
    // sets the claim back to 10, which is not.
    ASSERT_TRUE(store.advanceCounter(uid, 10).value());
    StoredChallenge issued{text, "login", uid, "user", std::nullopt, std::nullopt, this->kNow + 300};
    // "other session" issues the challenge with a session that the claim lacks, and "session not
    // issued" does the reverse. "expired" moves the claim's now to kNow + 300, exactly the
    // challenge's expiry, so a challenge already counts as expired at its own expiry second.
    c.issue(issued);
    ASSERT_TRUE(store.addChallenge(issued, 100).ok());
    AssertionClaim claim{"login", uid, std::nullopt, this->kNow, 11};
    c.claim(claim);

    // Every case is spent, whether it fits or not. Only counterAdvanced reflects the fit.
    const auto redeemed = store.redeemChallenge(text, claim);
    ASSERT_TRUE(redeemed.ok()) << redeemed.error().message;
    EXPECT_EQ(redeemed.value().spend.outcome, ChallengeSpend::Outcome::spent);
    EXPECT_EQ(redeemed.value().spend.challenge.purpose, issued.purpose);
    EXPECT_EQ(redeemed.value().spend.challenge.session, issued.session);
    EXPECT_EQ(redeemed.value().counterAdvanced, c.advanced);
    // The counter stands at 11 when it was stored, else still at 10.
    EXPECT_EQ(store.advanceCounter(uid, 11).value(), !c.advanced);
    // Redeeming again, even with counter 20, which would rise, finds the challenge used and stores
    // nothing.
    const auto again = store.redeemChallenge(text, AssertionClaim{"login", uid, std::nullopt, this->kNow, 20});
    EXPECT_EQ(again.value().spend.outcome, ChallengeSpend::Outcome::alreadyUsed);
    EXPECT_FALSE(again.value().counterAdvanced);
  }
  // Redeeming an unknown challenge gives the unknown outcome, not an error, and advances no
  // counter.
  const auto unknown = store.redeemChallenge("c-none", this->claim(99));
  EXPECT_EQ(unknown.value().spend.outcome, ChallengeSpend::Outcome::unknown);
  EXPECT_FALSE(unknown.value().counterAdvanced);
}

TYPED_TEST(StoreContractTest, ChallengesPastTheCapDropTheOnesExpiringFirst) {
  Store& store = *this->store_;
  // With a cap of 3, the fourth add must drop one. It drops "early", the one expiring first (kNow
  // + 100), even though it was added second. "new", which expires at kNow + 400, is kept.
  const std::pair<const char*, int64_t> kIssued[] = {{"late", 500}, {"early", 100}, {"middle", 300}, {"new", 400}};
  for (const auto& [text, expiresIn] : kIssued) {
    ASSERT_TRUE(store.addChallenge(this->challenge(text, this->kNow + expiresIn), 3).ok());
  }
  EXPECT_FALSE(store.challengeUnspent("early").value());
  for (const char* kept : {"late", "middle", "new"}) EXPECT_TRUE(store.challengeUnspent(kept).value()) << kept;
}

// A spent challenge is kept only to word a replay's refusal, so at the cap it goes before any
// that a device may still be signing: a busy server lives at the cap, and would otherwise
// drop challenges seconds after issuing them.
TYPED_TEST(StoreContractTest, ChallengesPastTheCapDropSpentOnesFirst) {
  // The cap is met with three unspent challenges. Then "late" is spent, so when "new" is added,
  // the spent "late" is dropped instead of "early", which expires soonest.
  Store& store = *this->store_;
  for (const auto& [text, expiresIn] : {std::pair{"early", 100}, {"middle", 300}, {"late", 500}}) {
    ASSERT_TRUE(store.addChallenge(this->challenge(text, this->kNow + expiresIn), 3).ok());
  }
  ASSERT_EQ(store.spendChallenge("late").value().outcome, ChallengeSpend::Outcome::spent);
  ASSERT_TRUE(store.addChallenge(this->challenge("new", this->kNow + 400), 3).ok());
  for (const char* kept : {"early", "middle", "new"}) EXPECT_TRUE(store.challengeUnspent(kept).value()) << kept;
  // The dropped spent challenge is gone entirely: spending it again gives unknown, not
  // alreadyUsed.
  EXPECT_EQ(store.spendChallenge("late").value().outcome, ChallengeSpend::Outcome::unknown);
}

// A cap large enough that an engine may check it only now and then is still never passed.
TYPED_TEST(StoreContractTest, ALargeCapIsNeverPassed) {
  // Challenge i expires at kNow + i, so the later a challenge is added, the later it expires.
  Store& store = *this->store_;
  constexpr size_t kCap = 128;
  constexpr int kIssued = 300;
  for (int i = 0; i < kIssued; ++i) {
    ASSERT_TRUE(store.addChallenge(this->challenge("c-" + std::to_string(i), this->kNow + i), kCap).ok());
  }
  int kept = 0;
  for (int i = 0; i < kIssued; ++i) kept += store.challengeUnspent("c-" + std::to_string(i)).value() ? 1 : 0;
  // The count may fall below the cap, down to half of it (64 of 128), so an engine may trim more
  // than one at a time. It must never rise above the cap.
  EXPECT_LE(kept, static_cast<int>(kCap));
  EXPECT_GE(kept, static_cast<int>(kCap) / 2);
  // The 50 challenges that expire last must all survive the trimming.
  for (int i = kIssued - 50; i < kIssued; ++i) EXPECT_TRUE(store.challengeUnspent("c-" + std::to_string(i)).value());
}

// Threads on two stores of one database (two server instances) spend each challenge at once;
// each must be spent exactly once.
TYPED_TEST(StoreContractTest, ConcurrentSpendsOfOneChallengeGiveOneSuccess) {
  // A second store on the same database, as a second server instance would have.
  auto second = this->engine_.open();
  ASSERT_TRUE(second.ok()) << second.error().message;
  // Thread t works on stores[t % 2]. Threads 0 and 2 use the first store and threads 1 and 3 the
  // second, so each store has one thread that spends and one that redeems.
  Store* const stores[] = {this->store_.get(), second.value().get()};
  constexpr int kChallenges = 40;
  constexpr int kThreads = 4;
  for (int i = 0; i < kChallenges; ++i) {
    ASSERT_TRUE(this->store_->addChallenge(this->challenge("c-" + std::to_string(i)), 1000).ok());
  }
  // One counter per challenge, starting at zero. Every thread visits all 40 challenges in the same
  // order, so all four contend for each one.
  std::atomic<int> spent[kChallenges] = {};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChallenges; ++i) {
        // Half the threads redeem, as a login does: a spend either way.
        const std::string text = "c-" + std::to_string(i);
        std::optional<ChallengeSpend> spend;
        if (t < 2) {
          const auto r = stores[t % 2]->spendChallenge(text);
          if (r.ok()) spend = r.value();
        } else {
          // No credential exists in this test, so the counter is never stored. Only the spend
          // inside the redeem matters here.
          const auto r = stores[t % 2]->redeemChallenge(text, this->claim(static_cast<uint32_t>(i) + 1));
          if (r.ok()) spend = r.value().spend;
        }
        // An error result counts as a failure. An alreadyUsed outcome is a correct loss of the
        // race and is not counted.
        if (!spend) {
          ++failures;
        } else if (spend->outcome == ChallengeSpend::Outcome::spent) {
          ++spent[i];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kChallenges; ++i) EXPECT_EQ(spent[i].load(), 1) << "challenge " << i;
}

TYPED_TEST(StoreContractTest, RegistrationCodeCountsAttemptsAndIsSpentOnce) {
  Store& store = *this->store_;
  const int64_t alice = this->addUser("alice", "uid-1");
  const int64_t t = this->kNow;
  // Two codes for alice: 1111111111 stays live until t + 600, while 2222222222 expires at t + 10.
  ASSERT_TRUE(store.addRegistrationCode("1111111111", alice, t + 600).ok());
  ASSERT_TRUE(store.addRegistrationCode("2222222222", alice, t + 10).ok());
  using Outcome = CodePresentation::Outcome;
  struct Case {
    const char* name;
    const char* code;
    std::optional<std::string> claimedName;
    int64_t at;
    Outcome outcome;
  };
  // With a cap of 3, the attempts on 1111111111 go: 1 on the first case and 2 on the second. The
  // unknown code aimed at alice makes 3. Her code's third presentation then finds the cap reached.
  // 2222222222 is presented exactly at its expiry second and is expired.
  const Case kCases[] = {
      {"a live code", "1111111111", std::nullopt, t, Outcome::counted},
      {"a live code again", "1111111111", "alice", t, Outcome::counted},
      {"an unknown code", "9999999999", std::nullopt, t, Outcome::unknown},
      // Aimed at alice's account: counts against her live codes, so the third presentation
      // of her code below is its last.
      {"an unknown code with alice's name", "9999999999", "alice", t, Outcome::unknown},
      {"the live code at its last attempt", "1111111111", std::nullopt, t, Outcome::tooManyAttempts},
      {"an expired code", "2222222222", std::nullopt, t + 10, Outcome::expired},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto presented = store.presentRegistrationCode(c.code, c.claimedName, c.at, 3);
    ASSERT_TRUE(presented.ok()) << presented.error().message;
    EXPECT_EQ(presented.value().outcome, c.outcome);
    // Every outcome except unknown names the code's owner. That lets a caller check a claimed name
    // against it.
    if (c.outcome != Outcome::unknown) {
      EXPECT_EQ(presented.value().username, "alice");
    }
  }
  // No cap: attempts do not matter.
  EXPECT_EQ(store.presentRegistrationCode("1111111111", std::nullopt, t, 0).value().outcome, Outcome::counted);

  // Spent by the registration that adds a device to alice's account, once.
  const NewCredential phone{"uid-2", Bytes(16, 2), Bytes(65, 4), 0, "1111111111", ""};
  // A credential with a code and an empty name joins the code's user, so alice gains a second
  // device and the code is spent.
  const auto added = store.addCredential(phone, t);
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added.value().outcome, CredentialAdded::Outcome::added);
  EXPECT_EQ(added.value().userId, alice);
  EXPECT_EQ(store.findCredential("uid-2").value()->username, "alice");
  const NewCredential tablet{"uid-3", Bytes(16, 3), Bytes(65, 4), 0, "1111111111", ""};
  // The spent code refuses a second device, and presenting it now says alreadyUsed.
  EXPECT_EQ(store.addCredential(tablet, t).value().outcome, CredentialAdded::Outcome::codeNotUsable);
  EXPECT_EQ(store.presentRegistrationCode("1111111111", std::nullopt, t, 0).value().outcome, Outcome::alreadyUsed);
  // An expired code adds nothing.
  const NewCredential late{"uid-4", Bytes(16, 4), Bytes(65, 4), 0, "2222222222", ""};
  // Added at t + 10, the expiry second of 2222222222, the credential is refused just as an expired
  // presentation is.
  EXPECT_EQ(store.addCredential(late, t + 10).value().outcome, CredentialAdded::Outcome::codeNotUsable);
}

// Four threads on two stores each try to use every one of alice's 20 codes for a device of their
// own. Each code must add exactly one device. The other tries should be refusals, not errors.
TYPED_TEST(StoreContractTest, ConcurrentUsesOfOneRegistrationCodeGiveOneDevice) {
  auto second = this->engine_.open();
  ASSERT_TRUE(second.ok()) << second.error().message;
  Store* const stores[] = {this->store_.get(), second.value().get()};
  const int64_t alice = this->addUser("alice", "uid-alice");
  constexpr int kCodes = 20;
  constexpr int kThreads = 4;
  for (int i = 0; i < kCodes; ++i) {
    ASSERT_TRUE(this->store_->addRegistrationCode("code-" + std::to_string(i), alice, this->kNow + 600).ok());
  }
  std::atomic<int> added[kCodes] = {};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCodes; ++i) {
        const std::string uid = "uid-" + std::to_string(t) + "-" + std::to_string(i);
        // bytesOf(uid) gives each device a key handle of its own, so only the code can be the
        // cause of a refusal.
        const NewCredential device{uid, bytesOf(uid), Bytes(65, 4), 0, "code-" + std::to_string(i), ""};
        const auto r = stores[t % 2]->addCredential(device, this->kNow);
        if (!r.ok()) {
          ++failures;
        } else if (r.value().outcome == CredentialAdded::Outcome::added) {
          ++added[i];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kCodes; ++i) EXPECT_EQ(added[i].load(), 1) << "code " << i;
}

TYPED_TEST(StoreContractTest, RemoteSessionFromStartToFinish) {
  Store& store = *this->store_;
  const int64_t alice = this->addUser("alice", "uid-1");
  const int64_t t = this->kNow;
  EXPECT_EQ(store.lastPushPayload("alice").value(), std::nullopt);
  // A pending session with no access code, no approving uid and no failures, expiring 120 s after
  // t.
  const RemoteSession started{"s-1", alice, RemoteSession::State::pending, "", "", 0, t + 120};
  // Starting a session records its push payload as alice's last push and returns her device
  // tokens. She has none yet.
  const auto tokens = store.startRemoteSession(started, R"({"session":"s-1"})", t);
  ASSERT_TRUE(tokens.ok()) << tokens.error().message;
  EXPECT_TRUE(tokens.value().empty()) << "alice has no device token yet";
  EXPECT_EQ(store.lastPushPayload("alice").value(), std::optional<std::string>(R"({"session":"s-1"})"));
  EXPECT_EQ(store.countOpenRemoteSessions(alice, t).value(), 1);
  // At t + 120, its expiry second, the session no longer counts as open.
  EXPECT_EQ(store.countOpenRemoteSessions(alice, t + 120).value(), 0) << "expired";

  // Only an approved session can be finished. Approval happens once and keeps the first access
  // code and uid.
  EXPECT_FALSE(store.finishRemoteSession("s-1").value()) << "not approved yet";
  EXPECT_TRUE(store.approveRemoteSession("s-1", "123456", "uid-1").value());
  EXPECT_FALSE(store.approveRemoteSession("s-1", "654321", "uid-1").value()) << "approved once";
  const auto found = store.findRemoteSession("s-1");
  ASSERT_TRUE(found.ok() && found.value());
  EXPECT_EQ(found.value()->userId, alice);
  EXPECT_EQ(found.value()->state, RemoteSession::State::approved);
  EXPECT_EQ(found.value()->accessCode, "123456");
  EXPECT_EQ(found.value()->approvedUid, "uid-1");
  EXPECT_EQ(found.value()->expires, t + 120);
  // An approved session still counts as open until it is finished.
  EXPECT_EQ(store.countOpenRemoteSessions(alice, t).value(), 1);

  EXPECT_TRUE(store.finishRemoteSession("s-1").value());
  EXPECT_FALSE(store.finishRemoteSession("s-1").value()) << "finished once";
  EXPECT_EQ(store.findRemoteSession("s-1").value()->state, RemoteSession::State::finished);
  EXPECT_EQ(store.countOpenRemoteSessions(alice, t).value(), 0);
  EXPECT_EQ(store.findRemoteSession("s-none").value(), std::nullopt);
}

TYPED_TEST(StoreContractTest, WrongAccessCodesCloseTheSession) {
  Store& store = *this->store_;
  const int64_t alice = this->addUser("alice", "uid-1");
  ASSERT_TRUE(store
                  .startRemoteSession({"s-1", alice, RemoteSession::State::pending, "", "", 0, this->kNow + 120}, "{}",
                                      this->kNow)
                  .ok());
  // A pending session has no code yet, so nothing is counted against it.
  EXPECT_FALSE(store.countWrongAccessCode("s-1", 3).value().counted) << "a pending session has no code to get wrong";
  ASSERT_TRUE(store.approveRemoteSession("s-1", "123456", "uid-1").value());
  // With a limit of 3, only the third wrong code closes the session. failures rises by one each
  // time.
  const bool kClosed[] = {false, false, true};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto failure = store.countWrongAccessCode("s-1", 3);
    ASSERT_TRUE(failure.ok());
    EXPECT_TRUE(failure.value().counted);
    EXPECT_EQ(failure.value().closed, kClosed[i]);
    EXPECT_EQ(store.findRemoteSession("s-1").value()->failures, i + 1);
  }
  EXPECT_EQ(store.findRemoteSession("s-1").value()->state, RemoteSession::State::closed);
  // A closed session counts no more wrong codes and cannot be finished.
  EXPECT_FALSE(store.countWrongAccessCode("s-1", 3).value().counted);
  EXPECT_FALSE(store.finishRemoteSession("s-1").value());
}

TYPED_TEST(StoreContractTest, PushTokensAndDeviceTokens) {
  Store& store = *this->store_;
  const int64_t alice = this->addUser("alice", "uid-1");
  this->addUser("bob", "uid-2", 2);
  // Four push tokens for uid-1, minted one second apart under a cap of 3, so the fourth add
  // retires the oldest, token-0.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(store.addPushToken("token-" + std::to_string(i), "uid-1", this->kNow + i, 3).ok());
  }
  EXPECT_EQ(store.pushTokenOwner("token-0").value(), std::nullopt) << "the oldest was retired";
  for (const char* kept : {"token-1", "token-2", "token-3"}) {
    EXPECT_EQ(store.pushTokenOwner(kept).value(), std::optional<std::string>("uid-1")) << kept;
  }
  EXPECT_EQ(store.pushTokenOwner("made-up").value(), std::nullopt);

  ASSERT_TRUE(store.setDeviceToken("uid-1", "token-1", "phone", this->kNow).ok());
  // A second device token for the same uid takes the place of the first, so starting a session
  // names only token-3.
  ASSERT_TRUE(store.setDeviceToken("uid-1", "token-3", std::nullopt, this->kNow + 1).ok());  // replaces
  const auto tokens =
      store.startRemoteSession({"s-1", alice, RemoteSession::State::pending, "", "", 0, this->kNow + 120}, "{}", 0);
  ASSERT_TRUE(tokens.ok());
  EXPECT_EQ(tokens.value(), std::vector<std::string>{"token-3"});
}

TYPED_TEST(StoreContractTest, TokenSecretIsKeptUntilDeleted) {
  Store& store = *this->store_;
  const Bytes first(32, 1);
  const Bytes second(32, 2);
  // tokenSecret stores the offered secret only when there is none, and otherwise returns the
  // stored one. The second call therefore gets first back.
  EXPECT_EQ(store.tokenSecret(first).value(), first);
  EXPECT_EQ(store.tokenSecret(second).value(), first);
  // A stored secret whose size differs from the offered one (32 bytes against 16) is replaced by
  // the offered one.
  EXPECT_EQ(store.tokenSecret(Bytes(16, 3)).value(), Bytes(16, 3)) << "one of another size is replaced";
  // Deleting reports whether a secret was there. After the delete, the next call stores what it is
  // offered.
  EXPECT_TRUE(store.deleteTokenSecret().value());
  EXPECT_FALSE(store.deleteTokenSecret().value());
  EXPECT_EQ(store.tokenSecret(second).value(), second);
}

TYPED_TEST(StoreContractTest, PurgeDeletesOnlyWhatExpiredBeforeItsBound) {
  Store& store = *this->store_;
  const int64_t alice = this->addUser("alice", "uid-1");
  const int64_t t = this->kNow;
  // Each kind of item gets one that expires at t - 1 and one that expires at t. A bound of t
  // deletes only what expired before it.
  for (const auto& [text, expires] : {std::pair<const char*, int64_t>{"c-old", t - 1}, {"c-new", t}}) {
    ASSERT_TRUE(store.addChallenge(this->challenge(text, expires), 2).ok());
  }
  ASSERT_TRUE(store.addRegistrationCode("code-old", alice, t - 1).ok());
  ASSERT_TRUE(store.addRegistrationCode("code-new", alice, t).ok());
  ASSERT_TRUE(store
                  .startRemoteSession({"s-old", alice, RemoteSession::State::pending, "", "", 0, t - 1},
                                      R"({"session":"s-old"})", t - 100)
                  .ok());
  ASSERT_TRUE(store.startRemoteSession({"s-new", alice, RemoteSession::State::pending, "", "", 0, t}, "{}", t).ok());

  // The first three bounds are at t and the fourth is at t - 50. The bounds in this call are plain
  // times, not item ids, so each kind of item is weighed against its own bound. An empty result
  // means nothing failed; the broken-storage test below expects a non-empty one.
  EXPECT_TRUE(store.purge(PurgeBefore{t, t, t, t - 50}).empty());
  EXPECT_FALSE(store.challengeUnspent("c-old").value());
  EXPECT_TRUE(store.challengeUnspent("c-new").value());
  // Presented at t - 2, before either code expires. The purged old code is therefore unknown,
  // while the new one is still counted.
  EXPECT_EQ(store.presentRegistrationCode("code-old", std::nullopt, t - 2, 0).value().outcome,
            CodePresentation::Outcome::unknown);
  EXPECT_EQ(store.presentRegistrationCode("code-new", std::nullopt, t - 2, 0).value().outcome,
            CodePresentation::Outcome::counted);
  EXPECT_EQ(store.findRemoteSession("s-old").value(), std::nullopt);
  EXPECT_NE(store.findRemoteSession("s-new").value(), std::nullopt);
  // The push made at t by s-new is still alice's last.
  EXPECT_EQ(store.lastPushPayload("alice").value(), std::optional<std::string>("{}"));
  // The cap counts what is left: two more fit under a cap of 3 with nothing dropped.
  ASSERT_TRUE(store.addChallenge(this->challenge("c-3", t + 1), 3).ok());
  ASSERT_TRUE(store.addChallenge(this->challenge("c-4", t + 2), 3).ok());
  for (const char* kept : {"c-new", "c-3", "c-4"}) EXPECT_TRUE(store.challengeUnspent(kept).value()) << kept;
}

// Buckets are counted in the database: actions taken through two stores (two server
// instances) come out of one bucket, a look takes nothing, and time refills it.
TYPED_TEST(StoreContractTest, BucketsAreSharedByEveryStoreOfTheDatabase) {
  // The two stores stand for two server instances sharing one database.
  auto second = this->engine_.open();
  ASSERT_TRUE(second.ok()) << second.error().message;
  Store* const stores[] = {this->store_.get(), second.value().get()};
  // A burst of 3 that fills again over 60 s, which is one token every 20 s.
  const BucketLimit limit{3, 60};
  const int64_t t = this->kNow;
  struct Step {
    int store;
    bool take;
    int64_t at;
    bool allowed;
    int64_t retryAfter;
  };
  // Trace: three takes at t, alternating stores, use the burst. A look at t is refused with 20 s
  // to wait, and takes nothing. A take at t is refused with 20 s to wait, and the refusal takes
  // nothing either. At t + 10 the wait is 10 s. At t + 20 one token is back and is taken, so the
  // next take waits another 20 s. A look at t + 200 finds the bucket full again.
  const Step kSteps[] = {
      {0, true, t, true, 0},      {1, true, t, true, 0},        {0, true, t, true, 0},
      {1, false, t, false, 20},   {1, true, t, false, 20},      {0, true, t + 10, false, 10},
      {1, true, t + 20, true, 0}, {0, true, t + 20, false, 20}, {1, false, t + 200, true, 0},
  };
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    const Step& step = kSteps[i];
    SCOPED_TRACE(i);
    const auto check = stores[step.store]->checkBucket("guesses", "192.0.2.1", limit, step.take, step.at);
    ASSERT_TRUE(check.ok()) << check.error().message;
    EXPECT_EQ(check.value().allowed, step.allowed);
    EXPECT_EQ(check.value().retryAfter, step.retryAfter);
  }
  // Another key and another kind have buckets of their own; no burst is no limit.
  EXPECT_TRUE(this->store_->checkBucket("guesses", "192.0.2.2", limit, true, t).value().allowed);
  EXPECT_TRUE(this->store_->checkBucket("starts", "192.0.2.1", limit, true, t).value().allowed);
  // A burst of 0 means no limit at all, however many takes are made.
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(this->store_->checkBucket("x", "k", BucketLimit{0, 60}, true, t).value().allowed);
}

// Threads on two stores take from one bucket at once: exactly its burst is allowed.
TYPED_TEST(StoreContractTest, ConcurrentTakesFromOneBucketAllowExactlyItsBurst) {
  // Four threads make 5 takes each, 20 in all, against a burst of 7. All are made at kNow and
  // refilling takes 3600 s, so no token comes back during the test.
  auto second = this->engine_.open();
  ASSERT_TRUE(second.ok()) << second.error().message;
  Store* const stores[] = {this->store_.get(), second.value().get()};
  constexpr int kBurst = 7;
  std::atomic<int> allowed{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const auto r = stores[t % 2]->checkBucket("guesses", "192.0.2.1", BucketLimit{kBurst, 3600}, true, this->kNow);
        if (!r.ok()) {
          ++failures;
        } else if (r.value().allowed) {
          ++allowed;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(allowed.load(), kBurst);
}

// The remote sign-in rules, counted per name and caller and per name, through two stores.
TYPED_TEST(StoreContractTest, RemoteStartRulesCountPerCallerAndPerName) {
  auto second = this->engine_.open();
  ASSERT_TRUE(second.ok()) << second.error().message;
  Store* const stores[] = {this->store_.get(), second.value().get()};
  this->addUser("alice", "uid-1");
  // The rules as the steps below use them: at most 2 open per caller and name, at most 3 open per
  // name from all callers, and at least 10 s between starts by one caller for one name.
  const RemoteStartRules rules{2, 3, 10};
  const int64_t t = this->kNow;
  using Outcome = RemoteStartOutcome::Outcome;
  struct Step {
    const char* name;
    const char* caller;
    int64_t at;
    Outcome outcome;
    int64_t wait;
  };
  // Step i starts session "s-" + i on stores[i % 2]. Refused steps create no session, so s-1, s-4
  // and s-5 never exist. The waits follow from the interval: 10 - 4 = 6 and 10 - 5 = 5. s-3, at
  // exactly t + 10, is allowed.
  const Step kSteps[] = {
      {"alice", "x", t, Outcome::started, 0},
      {"alice", "x", t + 4, Outcome::tooSoon, 6},  // one caller, one name: the interval
      {"alice", "y", t + 4, Outcome::started, 0},  // another caller is not held up
      {"alice", "x", t + 10, Outcome::started, 0},
      {"alice", "x", t + 20, Outcome::tooManyOpen, 0},  // x holds two open
      {"alice", "z", t + 20, Outcome::tooManyOpen, 0},  // and the name three, from all callers
      {"nobody", "x", t + 20, Outcome::started, 0},     // a decoy, under the same rules
      {"nobody", "x", t + 25, Outcome::tooSoon, 5},
  };
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    const Step& step = kSteps[i];
    SCOPED_TRACE(i);
    const RemoteStart start{step.name, step.caller,  "s-" + std::to_string(i), R"({"session":"s"})",
                            step.at,   step.at + 120};
    // Every step, refused or started, is an outcome, not an error.
    const auto r = stores[i % 2]->startRemoteSignIn(start, rules);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value().outcome, step.outcome);
    EXPECT_EQ(r.value().wait, step.wait);
  }
  // A session approved still counts; one finished does not; one expired does not.
  ASSERT_TRUE(this->store_->approveRemoteSession("s-2", "123456", "uid-1").value());
  ASSERT_TRUE(this->store_->approveRemoteSession("s-3", "123456", "uid-1").value());
  ASSERT_TRUE(this->store_->finishRemoteSession("s-3").value());
  // Trace: at t + 30, x holds only s-0 open and may start one more. For z, the name then holds
  // s-0, the approved s-2 and x's new session, which is 3. At t + 120, s-0 reaches its expiry, so
  // the name is down to 2 and z starts.
  const std::tuple<const char*, int64_t, Outcome> kAfter[] = {
      {"x", t + 30, Outcome::started},      // x holds s-0 and s-3, finished
      {"z", t + 30, Outcome::tooManyOpen},  // s-0, s-2 approved, and x's new one
      {"z", t + 120, Outcome::started},     // s-0 expired
  };
  for (const auto& [caller, at, outcome] : kAfter) {
    SCOPED_TRACE(std::string(caller) + " at +" + std::to_string(at - t));
    // Each session id joins the caller and the time, so the two z starts do not collide.
    const auto r = this->store_->startRemoteSignIn(
        {"alice", caller, std::string("s-") + caller + std::to_string(at), "{}", at, at + 120}, rules);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value().outcome, outcome);
  }
}

// A user's start records its session and push and names the devices; a name nobody has gets
// a decoy, which is no session and whose expiry is kept.
TYPED_TEST(StoreContractTest, RemoteStartOfAUserAndADecoy) {
  Store& store = *this->store_;
  const int64_t alice = this->addUser("alice", "uid-1");
  // A device needs a push token minted for its uid before it can be set as that uid's device
  // token.
  ASSERT_TRUE(store.addPushToken("token-1", "uid-1", this->kNow, 3).ok());
  ASSERT_TRUE(store.setDeviceToken("uid-1", "token-1", "phone", this->kNow).ok());
  const int64_t t = this->kNow;
  // Default rules. The start returns the user's device tokens and opens a real pending session.
  const auto real = store.startRemoteSignIn({"alice", "x", "s-1", R"({"session":"s-1"})", t, t + 120}, {});
  ASSERT_TRUE(real.ok()) << real.error().message;
  EXPECT_EQ(real.value().deviceTokens, std::vector<std::string>{"token-1"});
  const auto session = store.findRemoteSession("s-1");
  ASSERT_TRUE(session.ok() && session.value());
  EXPECT_EQ(session.value()->userId, alice);
  EXPECT_EQ(session.value()->state, RemoteSession::State::pending);
  EXPECT_EQ(store.lastPushPayload("alice").value(), std::optional<std::string>(R"({"session":"s-1"})"));
  // A real session has no decoy expiry.
  EXPECT_EQ(store.decoyExpiry("s-1").value(), std::nullopt);

  // A start for a name nobody has answers alike from outside but stores no session and no user.
  // Only the decoy's expiry is kept.
  const auto decoy = store.startRemoteSignIn({"nobody", "x", "s-2", R"({"session":"s-2"})", t, t + 120}, {});
  ASSERT_TRUE(decoy.ok());
  EXPECT_TRUE(decoy.value().deviceTokens.empty());
  EXPECT_EQ(store.findRemoteSession("s-2").value(), std::nullopt);
  EXPECT_EQ(store.decoyExpiry("s-2").value(), std::optional<int64_t>(t + 120));
  EXPECT_EQ(store.findUser("nobody").value(), std::nullopt) << "a decoy creates no user";

  // Purged with the sessions, and buckets once full again.
  ASSERT_TRUE(store.checkBucket("guesses", "k", BucketLimit{2, 60}, true, t).value().allowed);
  // The bound at t + 121 is past the decoy's expiry of t + 120, so the decoy goes. At the t + 29
  // bound the bucket is not yet full again, so it must be kept.
  EXPECT_TRUE(store.purge(PurgeBefore{t, t, t + 121, t, t + 29}).empty());
  EXPECT_EQ(store.decoyExpiry("s-2").value(), std::nullopt);
  // Trace: had the bucket been dropped, both takes at t + 29 would find it full and both would be
  // allowed. Kept, it has one token left: the first take is allowed and the second refused.
  ASSERT_TRUE(store.checkBucket("guesses", "k", BucketLimit{2, 60}, true, t + 29).value().allowed);
  EXPECT_FALSE(store.checkBucket("guesses", "k", BucketLimit{2, 60}, true, t + 29).value().allowed)
      << "a bucket not yet full again was kept";
}

// What a user's start publishes reaches the subscribers of every store of the database, in
// order; a decoy publishes nothing.
TYPED_TEST(StoreContractTest, StartsArePublishedToEverySubscriber) {
  // Each store gets a subscriber. Every message is JSON whose "payload" member carries what the
  // start published.
  auto second = this->engine_.open();
  ASSERT_TRUE(second.ok()) << second.error().message;
  this->addUser("alice", "uid-1");
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> heard[2];
  std::unique_ptr<Subscription> subscriptions[2];
  Store* const stores[] = {this->store_.get(), second.value().get()};
  for (int i = 0; i < 2; ++i) {
    // The callback runs away from the test's thread. It appends under the mutex and wakes the
    // waiting test.
    auto subscribed = stores[i]->subscribe([&, i](const std::string& text) {
      const std::lock_guard lock(mutex);
      heard[i].push_back(nlohmann::json::parse(text).at("payload").get<std::string>());
      arrived.notify_all();
    });
    ASSERT_TRUE(subscribed.ok()) << subscribed.error().message;
    subscriptions[i] = std::move(subscribed).value();
  }
  const int64_t t = this->kNow;
  // The decoy start goes first. If it published anything, "decoy" would lead each list and the
  // lists would not match.
  ASSERT_TRUE(stores[0]->startRemoteSignIn({"nobody", "x", "s-0", "decoy", t, t + 120}, {}).ok());
  ASSERT_TRUE(stores[0]->startRemoteSignIn({"alice", "x", "s-1", "first", t, t + 120}, {}).ok());
  ASSERT_TRUE(stores[1]->startRemoteSignIn({"alice", "y", "s-2", "second", t, t + 120}, {}).ok());
  std::unique_lock lock(mutex);
  // Waits up to 10 s, checking under the mutex, until each subscriber has heard two messages.
  ASSERT_TRUE(
      arrived.wait_for(lock, std::chrono::seconds(10), [&] { return heard[0].size() >= 2 && heard[1].size() >= 2; }))
      << "heard " << heard[0].size() << " and " << heard[1].size();
  const std::vector<std::string> kExpected = {"first", "second"};
  // Both subscribers hear both starts, the one made through their own store and the one made
  // through the other, in the order they were made.
  EXPECT_EQ(heard[0], kExpected);
  EXPECT_EQ(heard[1], kExpected);
  // The lock is released before the subscriptions are torn down, because their callbacks take the
  // same mutex.
  lock.unlock();
  subscriptions[0].reset();
  subscriptions[1].reset();
}

// Secrets with key ids: the newest signs; rotating keeps the one before for the tokens it
// signed, and drops the ones no live token can name.
TYPED_TEST(StoreContractTest, TokenSecretsRotateAndRetire) {
  Store& store = *this->store_;
  const Bytes first(32, 1);
  ASSERT_TRUE(store.tokenSecret(first).ok());
  // Lists the key ids in the order tokenSecrets returns them, which these checks expect to be
  // newest first.
  const auto ids = [&] {
    std::vector<std::string> out;
    const auto secrets = store.tokenSecrets();
    EXPECT_TRUE(secrets.ok());
    if (!secrets.ok()) return out;
    for (const TokenSecret& s : secrets.value()) out.push_back(s.keyId);
    return out;
  };
  EXPECT_EQ(ids(), std::vector<std::string>{tokenKeyId(first)});
  const int64_t t = this->kNow;
  // A TokenSecret holds a key id, the secret and, going by the checks below, the time it starts
  // signing. second signs from t, third from t + 3000 and fourth from t + 3600. The 3600 passed to
  // rotateTokenSecret is how long a token lives.
  const TokenSecret second{tokenKeyId(Bytes(32, 2)), Bytes(32, 2), t};
  const TokenSecret third{tokenKeyId(Bytes(32, 3)), Bytes(32, 3), t + 3000};
  const TokenSecret fourth{tokenKeyId(Bytes(32, 4)), Bytes(32, 4), t + 3600};
  ASSERT_TRUE(store.rotateTokenSecret(second, 3600).ok());
  EXPECT_EQ(ids(), (std::vector<std::string>{second.keyId, tokenKeyId(first)}));
  // When a secret exists, the offered candidate is ignored and the newest secret is returned.
  EXPECT_EQ(store.tokenSecret(Bytes(32, 9)).value(), second.secret) << "the newest signs";
  ASSERT_TRUE(store.rotateTokenSecret(third, 3600).ok());
  EXPECT_EQ(ids(), (std::vector<std::string>{third.keyId, second.keyId, tokenKeyId(first)}))
      << "the first stopped signing at t, so tokens it signed live until t + 3600";
  ASSERT_TRUE(store.rotateTokenSecret(fourth, 3600).ok());
  // Trace: first stopped signing at t, so its last tokens live until t + 3600. That is when fourth
  // starts, so first is dropped at that point. second stopped at t + 3000 and is kept until t +
  // 6600.
  EXPECT_EQ(ids(), (std::vector<std::string>{fourth.keyId, third.keyId, second.keyId}));
  const auto newest = store.tokenSecrets();
  ASSERT_TRUE(newest.ok() && !newest.value().empty());
  EXPECT_EQ(newest.value().front().secret, fourth.secret);
  // Different secrets must give different key ids, or the ids could not tell secrets apart.
  EXPECT_NE(tokenKeyId(first), tokenKeyId(Bytes(32, 2)));
}

// A broken database gives errors of the store's own (status 500, never a crash), and what
// does not need the broken part still works and is still there.
TYPED_TEST(StoreContractTest, BrokenStorageGivesFaultsAndLosesNothingElse) {
  Store& store = *this->store_;
  const int64_t alice = this->addUser("alice", "uid-1");
  ASSERT_TRUE(store.addRegistrationCode("1111111111", alice, this->kNow + 600).ok());
  // Drops the challenges and push_tokens tables. Users, credentials and registration codes are
  // left in place.
  this->engine_.breakStorage();

  // Each operation needs a dropped table. Operations of other result types are reduced to
  // Result<void> so that one loop can check them all.
  const std::pair<const char*, std::function<Result<void>()>> kBroken[] = {
      {"add a challenge", [&] { return store.addChallenge(this->challenge("c-1"), 10); }},
      {"spend a challenge",
       [&]() -> Result<void> {
         const auto r = store.spendChallenge("c-1");
         return r.ok() ? Result<void>() : r.error();
       }},
      {"mint a push token", [&] { return store.addPushToken("token", "uid-1", this->kNow, 5); }},
  };
  for (const auto& [name, operation] : kBroken) {
    SCOPED_TRACE(name);
    const auto r = operation();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, 500);
    // rfind with a starting position of 0 checks that the message begins with "storage failure: ".
    EXPECT_EQ(r.error().message.rfind("storage failure: ", 0), 0u) << r.error().message;
    EXPECT_EQ(r.error().kind, ErrorKind::storage);
    // A missing table is a fault, not a passing unavailability, so callers should not treat it as
    // something to retry.
    EXPECT_FALSE(isStoreUnavailable(r.error()));
  }
  // The tables that were not dropped still answer with their old rows.
  EXPECT_EQ(store.findCredential("uid-1").value()->username, "alice");
  EXPECT_EQ(store.presentRegistrationCode("1111111111", std::nullopt, this->kNow, 0).value().outcome,
            CodePresentation::Outcome::counted);
  // The purge touches dropped tables, so it reports failures: a non-empty result.
  EXPECT_FALSE(store.purge(PurgeBefore{this->kNow, this->kNow, this->kNow, this->kNow, this->kNow}).empty());
}

// ---- the SQLite engine's own ------------------------------------------------------------

class SqliteStoreTest : public ::testing::Test {
 protected:
  // Every SQLite test gets a scratch folder of its own, removed whole after the test.
  void SetUp() override { dir_ = scratchFolder("sqlite-store-test"); }
  void TearDown() override { fs::remove_all(dir_); }

  // The whole file as bytes, used to tell whether a refused open changed even one byte.
  static std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Every row of every table named, as text, in a stable order.
  static std::string rows(const fs::path& file, const std::vector<std::string>& tables) {
    // Opened read-only, so reading the rows can never change the file being compared.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::string out;
    for (const auto& table : tables) {
      sqlite3_stmt* s = nullptr;
      // ORDER BY 1 sorts by the first column, so two reads of the same rows give the same text.
      const std::string sql = "SELECT * FROM " + table + " ORDER BY 1";
      EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      while (sqlite3_step(s) == SQLITE_ROW) {
        out += table + ":";
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
          // Every column is read as a blob, so text and bytes come out unchanged and integers come
          // out as their text. A null pointer is written as NULL.
          const auto* text = sqlite3_column_blob(s, i);
          out += "|" + (text ? std::string(static_cast<const char*>(text), sqlite3_column_bytes(s, i)) : "NULL");
        }
        out += "\n";
      }
      sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return out;
  }

  fs::path dir_;
};

// The tables every schema version has kept as they were; settings lost the token secret to
// token_secrets at version 2.
const std::vector<std::string> kTables = {"users",           "credentials",   "challenges", "registration_codes",
                                          "remote_sessions", "device_tokens", "pushes",     "push_tokens"};

// A file the server wrote before schema versions were kept, and one of version 1
// (server/testdata), are upgraded to the newest version with every row as it was, and the
// store reads them.
class SqliteUpgradeTest : public SqliteStoreTest, public ::testing::WithParamInterface<const char*> {};

// Names the two cases "unversioned" and "version1" by their index in Values.
INSTANTIATE_TEST_SUITE_P(FromEachVersion, SqliteUpgradeTest,
                         ::testing::Values("schema-unversioned.sql", "schema-v1.sql"),
                         [](const auto& info) { return std::string(info.index == 0 ? "unversioned" : "version1"); });

TEST_P(SqliteUpgradeTest, UpgradesKeepingEveryRow) {
  const fs::path file = dir_ / "server.sqlite3";
  // execBeside creates the file and runs the whole script in it, so the file is written the way
  // the older server left it.
  execBeside(file, readFile(fs::path(ORVANE_SERVER_TESTDATA) / GetParam()).c_str());
  // Narrows the file to owner read and write before the store first opens it.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  const std::string before = rows(file, kTables);
  // The script must have left rows, or the comparison after the upgrade would prove nothing.
  ASSERT_NE(before, "");

  auto opened = SqliteStore::open(file);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  SqliteStore& store = *opened.value();
  EXPECT_EQ(store.schemaVersion().value(), SqliteStore::kSchemaVersion);
  // The upgrade may add tables and move the secret, but every row of the tables it keeps is the
  // same, byte for byte.
  EXPECT_EQ(rows(file, kTables), before);
  EXPECT_EQ(rows(file, {"settings"}), "") << "the secret moved out";

  const Bytes secret(32, 0x11);
  // The secret that came with the test data signs, and the offered 9s are ignored.
  EXPECT_EQ(store.tokenSecret(Bytes(32, 9)).value(), secret);
  const auto secrets = store.tokenSecrets();
  ASSERT_TRUE(secrets.ok());
  ASSERT_EQ(secrets.value().size(), 1u);
  EXPECT_EQ(secrets.value()[0].keyId, tokenKeyId(secret));
  // What version 2 added works on the upgraded file.
  EXPECT_TRUE(store.checkBucket("guesses", "k", BucketLimit{1, 60}, true, 1800000000).value().allowed);
  EXPECT_FALSE(store.checkBucket("guesses", "k", BucketLimit{1, 60}, true, 1800000000).value().allowed);
  // bob is a user in the test data, so this is a real start, and his push is recorded.
  const auto start = store.startRemoteSignIn({"bob", "x", "s-new", "{}", 1800000000, 1800000120}, {});
  ASSERT_TRUE(start.ok()) << start.error().message;
  EXPECT_EQ(start.value().outcome, RemoteStartOutcome::Outcome::started);
  EXPECT_EQ(store.lastPushPayload("bob").value(), std::optional<std::string>("{}"));

  EXPECT_EQ(store.findUser("bob").value(), std::optional<int64_t>(2));
  const auto alice = store.findCredential("uid-alice-phone");
  ASSERT_TRUE(alice.ok() && alice.value());
  EXPECT_EQ(alice.value()->keyHandle, (Bytes{0xa1, 0xa1, 0xa1, 0xa1}));
  EXPECT_EQ(alice.value()->publicKey.size(), 65u);
  EXPECT_FALSE(store.advanceCounter("uid-alice-phone", 7).value()) << "the counter kept its 7";
  EXPECT_EQ(store.spendChallenge("challenge-spent").value().outcome, ChallengeSpend::Outcome::alreadyUsed);
  const auto spent = store.spendChallenge("challenge-register-with-code");
  EXPECT_EQ(spent.value().challenge.registrationCode, std::optional<std::string>("0123456789"));
  // The test data leaves the code with two attempts. Under a cap of 3 the next presentation is
  // counted as the third, and the one after that is refused.
  EXPECT_EQ(store.presentRegistrationCode("0123456789", std::nullopt, 1800000000, 3).value().outcome,
            CodePresentation::Outcome::counted);
  EXPECT_EQ(store.presentRegistrationCode("0123456789", std::nullopt, 1800000000, 3).value().outcome,
            CodePresentation::Outcome::tooManyAttempts)
      << "its two attempts were kept";
  const auto approved = store.findRemoteSession("session-approved");
  ASSERT_TRUE(approved.ok() && approved.value());
  EXPECT_EQ(approved.value()->accessCode, "123456");
  EXPECT_EQ(approved.value()->failures, 2);
  EXPECT_EQ(store.pushTokenOwner("push-token-alice").value(), std::optional<std::string>("uid-alice-phone"));
}

// The refusals that leave a file as it was: one from a newer server, whose rows stay as
// they are, and one that is not a database at all, whose bytes do.
TEST_F(SqliteStoreTest, RefusesFilesItCannotUseAndLeavesThemAsTheyWere) {
  const fs::path newer = dir_ / "newer.sqlite3";
  {
    // The store is closed at the end of this block, before the version is changed under it.
    auto opened = SqliteStore::open(newer);
    ASSERT_TRUE(opened.ok());
    const NewCredential phone{"uid-1", Bytes(16, 1), Bytes(65, 4), 0, {}, "alice"};
    ASSERT_TRUE(opened.value()->addCredential(phone, 1800000000).ok());
  }
  // Set beside the store, as a newer server would leave the file.
  execBeside(newer, "UPDATE schema_version SET version = 99");
  const std::vector<std::string> newerTables = {"schema_version", "users", "credentials"};
  const fs::path garbage = dir_ / "garbage.sqlite3";
  {
    std::ofstream out(garbage, std::ios::binary);
    // 8192 bytes of a fixed pattern that SQLite must refuse as a file that is not a database.
    for (int i = 0; i < 8192; ++i) out.put(static_cast<char>(i * 7 + 3));
  }
  fs::permissions(garbage, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    fs::path file;
    const char* message;
    std::function<std::string()> content;
  };
  // Each case reads the file's content in its own way: the rows of a database that stays readable,
  // or the raw bytes of a file that is not a database.
  const Case kCases[] = {
      {newer, "schema version 99, newer than this server's 2", [&] { return rows(newer, newerTables); }},
      {garbage, "file is not a database", [&] { return readFile(garbage); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file.filename().string());
    const std::string before = c.content();
    ASSERT_FALSE(before.empty());
    const auto opened = SqliteStore::open(c.file);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().code, 500);
    EXPECT_NE(opened.error().message.find(c.message), std::string::npos) << opened.error().message;
    // A refused open must leave the content exactly as it found it.
    EXPECT_TRUE(c.content() == before) << "the file changed";
  }
}

// Another writer holding the file past the wait is a store that is busy, not broken: the
// error says so, and the store serves once the writer is done.
TEST_F(SqliteStoreTest, BusyDatabaseIsUnavailableNotBroken) {
  const fs::path file = dir_ / "server.sqlite3";
  // A wait of 0 ms, so a held lock fails the store's write at once instead of after a timeout.
  auto opened = SqliteStore::open(file, SqliteStore::Options{std::chrono::milliseconds(0)});
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  Store& store = *opened.value();
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &writer), SQLITE_OK);
  // BEGIN IMMEDIATE takes the file's write lock and holds it until the COMMIT below.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const StoredChallenge challenge{"c-1", "login", "uid-1", "alice", std::nullopt, std::nullopt, 1800000300};
  const auto busy = store.addChallenge(challenge, 10);
  ASSERT_FALSE(busy.ok());
  // Busy is reported as unavailable, still with status 500, unlike the storage faults of the
  // broken-storage test.
  EXPECT_TRUE(isStoreUnavailable(busy.error())) << busy.error().message;
  EXPECT_EQ(busy.error().code, 500);
  ASSERT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);
  // Once the writer has committed and closed, the same store writes again with no reopening.
  EXPECT_TRUE(store.addChallenge(challenge, 10).ok());
  EXPECT_TRUE(store.challengeUnspent("c-1").value());
}

// ---- the PostgreSQL engine's own ---------------------------------------------------------

// A session beside the server's, to hold locks and transactions open across its operations.
class SideSession {
 public:
  // PQconnectdb returns a connection object even when the connection fails. connected() tells
  // which.
  explicit SideSession(const std::string& uri) : pg_(PQconnectdb(uri.c_str())) {}
  ~SideSession() { PQfinish(pg_); }
  SideSession(const SideSession&) = delete;
  SideSession& operator=(const SideSession&) = delete;

  bool connected() const { return PQstatus(pg_) == CONNECTION_OK; }
  std::string run(const char* sql) {
    PGresult* result = PQexec(pg_, sql);
    const auto status = PQresultStatus(result);
    // An empty string means the statement succeeded. Otherwise the error text is returned, so an
    // ASSERT_EQ against "" shows why a statement failed.
    std::string out = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ? "" : PQresultErrorMessage(result);
    PQclear(result);
    return out;
  }

 private:
  PGconn* pg_;
};

class PostgresStoreTest : public ::testing::Test {
 protected:
  // One database of its own per test, on the cluster the test program shares.
  void SetUp() override {
    auto cluster = testing::PostgresCluster::shared();
    ASSERT_TRUE(cluster.ok()) << cluster.error().message;
    cluster_ = cluster.value();
    auto uri = cluster_->createDatabase();
    ASSERT_TRUE(uri.ok()) << uri.error().message;
    uri_ = uri.value();
  }

  // Returns null after recording the error, so each test ASSERTs on the pointer it gets back.
  std::unique_ptr<PostgresStore> open(PostgresStore::Options options = {}) {
    auto store = PostgresStore::open(uri_, options);
    EXPECT_TRUE(store.ok()) << store.error().message;
    return store.ok() ? std::move(store).value() : nullptr;
  }

  // Waits until a session of the database waits for a lock: the store's operation has
  // reached the row the side session holds.
  void awaitLockWaiter() {
    // Counts this database's sessions that are waiting on a lock. The query itself runs on the
    // "postgres" database, so it does not count itself.
    const std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = '" +
                            testing::databaseOf(uri_) + "'";
    // Polls every 5 ms with no time limit. A query error stops the wait through the ASSERT.
    while (true) {
      const auto waiting = cluster_->query("postgres", sql);
      ASSERT_TRUE(waiting.ok()) << waiting.error().message;
      if (waiting.value() != "0") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The fixed expiry is 300 s after the time the other tests use.
  static StoredChallenge challenge(const std::string& text) {
    return StoredChallenge{text, "login", "uid-1", "alice", std::nullopt, std::nullopt, 1800000300};
  }

  testing::PostgresCluster* cluster_ = nullptr;
  std::string uri_;
};

// The contract suite checks both engines against SqliteStore::kSchemaVersion. That is only right
// while the two constants are equal.
static_assert(PostgresStore::kSchemaVersion == SqliteStore::kSchemaVersion,
              "both engines number their schema versions alike");

// Another instance spends the challenge while this one waits for its row: this one then
// finds the challenge used, at once, with no transaction to run again: even a store allowed
// a single try answers, and never with the challenge a second time.
TEST_F(PostgresStoreTest, SpendThatLosesARaceFindsTheChallengeUsed) {
  // Run with 5 tries and with 1, each time on a fresh store and its own challenge.
  for (const int attempts : {5, 1}) {
    SCOPED_TRACE(attempts);
    PostgresStore::Options options;
    options.attempts = attempts;
    const auto store = open(options);
    ASSERT_TRUE(store);
    const std::string text = "c-" + std::to_string(attempts);
    ASSERT_TRUE(store->addChallenge(challenge(text), 100).ok());

    SideSession other(uri_);
    ASSERT_TRUE(other.connected());
    ASSERT_EQ(other.run("BEGIN"), "");
    // The side session marks the challenge used and holds the row's lock until COMMIT, so the
    // store's spend blocks on that row.
    const std::string spend = "UPDATE challenges SET used = 1 WHERE challenge = '" + text + "'";
    ASSERT_EQ(other.run(spend.c_str()), "");
    std::optional<Result<ChallengeSpend>> mine;
    // The spend runs on its own thread because it blocks. Its result is read only after join,
    // which makes the write visible to this thread.
    std::thread spender([&] { mine.emplace(store->spendChallenge(text)); });
    awaitLockWaiter();
    ASSERT_EQ(other.run("COMMIT"), "");
    spender.join();

    ASSERT_TRUE(mine.has_value());
    ASSERT_TRUE(mine->ok()) << mine->error().message;
    EXPECT_EQ(mine->value().outcome, ChallengeSpend::Outcome::alreadyUsed);
    const StoreStats stats = store->stats();
    // No retry is counted even when 5 tries are allowed: the store gives alreadyUsed on its first
    // run.
    EXPECT_EQ(stats.retries, 0u);
    EXPECT_EQ(stats.unavailable, 0u);
    EXPECT_EQ(stats.faults, 0u);
  }
}

// Another instance counts an attempt on a registration code while this one waits for its
// row: this one's transaction fails serialisation and runs again, to count on what the other
// left. With no tries left it is unavailable, never a wrong answer.
TEST_F(PostgresStoreTest, PresentationThatLosesARaceRunsAgainOrIsUnavailable) {
  struct Case {
    int attempts;
    // Whether the presentation is expected to succeed after running again.
    bool answered;  // counted; else unavailable
  };
  for (const Case c : {Case{5, true}, Case{1, false}}) {
    SCOPED_TRACE(c.attempts);
    PostgresStore::Options options;
    options.attempts = c.attempts;
    const auto store = open(options);
    ASSERT_TRUE(store);
    const std::string uid = "uid-" + std::to_string(c.attempts), code = "code-" + std::to_string(c.attempts);
    // The uid doubles as the user name, so the two passes make separate users.
    const auto added = store->addCredential(
        NewCredential{uid, Bytes(16, static_cast<uint8_t>(c.attempts)), Bytes(65, 4), 0, {}, uid}, 1800000000);
    ASSERT_TRUE(added.ok() && added.value().outcome == CredentialAdded::Outcome::added);
    ASSERT_TRUE(store->addRegistrationCode(code, added.value().userId, 1800000600).ok());

    SideSession other(uri_);
    ASSERT_TRUE(other.connected());
    ASSERT_EQ(other.run("BEGIN"), "");
    // The side session's increment holds the code's row locked. The store's presentation conflicts
    // with it once the side session commits.
    const std::string count = "UPDATE registration_codes SET attempts = attempts + 1 WHERE code = '" + code + "'";
    ASSERT_EQ(other.run(count.c_str()), "");
    std::optional<Result<CodePresentation>> mine;
    // A cap of 0, so the extra attempt from the side session can never lead to tooManyAttempts.
    std::thread presenter([&] { mine.emplace(store->presentRegistrationCode(code, std::nullopt, 1800000000, 0)); });
    awaitLockWaiter();
    ASSERT_EQ(other.run("COMMIT"), "");
    presenter.join();

    ASSERT_TRUE(mine.has_value());
    const StoreStats stats = store->stats();
    if (c.answered) {
      ASSERT_TRUE(mine->ok()) << mine->error().message;
      EXPECT_EQ(mine->value().outcome, CodePresentation::Outcome::counted);
      // With 5 tries, exactly one run again is counted, and the second run counts on top of the
      // side session's committed attempt.
      EXPECT_EQ(stats.retries, 1u);
      EXPECT_EQ(stats.unavailable, 0u);
    } else {
      ASSERT_FALSE(mine->ok());
      EXPECT_TRUE(isStoreUnavailable(mine->error())) << mine->error().message;
      // The error keeps PostgreSQL's own "could not serialize" text.
      EXPECT_NE(mine->error().message.find("could not serialize"), std::string::npos) << mine->error().message;
      EXPECT_EQ(stats.retries, 0u);
      EXPECT_EQ(stats.unavailable, 1u);
    }
    EXPECT_EQ(stats.faults, 0u);
  }
}

// The database goes away under a running store (shut down, or crashed): every operation is
// unavailable, none a fault and none a wrong answer, and once it is back the same store
// serves again with what it had, on connections of its own making.
TEST_F(PostgresStoreTest, LostDatabaseIsUnavailableAndTheStoreReconnects) {
  // A cluster of its own, because this test stops, crashes and restarts it, and those would
  // disturb the shared one.
  auto own = testing::PostgresCluster::start();
  ASSERT_TRUE(own.ok()) << own.error().message;
  testing::PostgresCluster& cluster = *own.value();
  auto uri = cluster.createDatabase();
  ASSERT_TRUE(uri.ok()) << uri.error().message;
  auto opened = PostgresStore::open(uri.value());
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  PostgresStore& store = *opened.value();

  struct Case {
    const char* name;
    std::function<Result<void>()> cut;
  };
  // The cases run in order on the same store: a clean shutdown, a crash, then only the store's
  // connections ended, with the server left running.
  const Case kCases[] = {
      {"shut down", [&] { return cluster.stop(); }},
      {"crashed", [&] { return cluster.crash(); }},
      {"connections ended by an administrator",
       [&]() -> Result<void> {
         // Ends every connection whose application_name is 'orvane'. The 10000 is how many
         // milliseconds pg_terminate_backend waits for each one to end.
         return cluster.exec("postgres",
                             "SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity"
                             " WHERE application_name = 'orvane'");
       }},
  };
  int issued = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string text = "c-" + std::to_string(++issued);
    // Each case adds its own challenge while the database is up. It must still be there and
    // unspent afterwards.
    ASSERT_TRUE(store.addChallenge(challenge(text), 100).ok());
    ASSERT_TRUE(store.challengeUnspent(text).value());
    ASSERT_TRUE(c.cut().ok());
    // When only the connections are ended, the server stays up. The operations are skipped, and
    // the store must simply connect again on its next spend.
    const bool serverDown = std::string(c.name) != "connections ended by an administrator";
    if (serverDown) {
      // Every operation must report unavailable while the server is down, and so must opening a
      // new store.
      const std::pair<const char*, std::function<std::optional<Error>()>> kOperations[] = {
          {"spend",
           [&] {
             const auto r = store.spendChallenge(text);
             return r.ok() ? std::optional<Error>() : r.error();
           }},
          {"find",
           [&] {
             const auto r = store.findUser("alice");
             return r.ok() ? std::optional<Error>() : r.error();
           }},
          {"open another",
           [&] {
             const auto r = PostgresStore::open(uri.value());
             return r.ok() ? std::optional<Error>() : r.error();
           }},
      };
      for (const auto& [name, operation] : kOperations) {
        SCOPED_TRACE(name);
        const auto error = operation();
        ASSERT_TRUE(error.has_value()) << "answered with the database down";
        EXPECT_TRUE(isStoreUnavailable(*error)) << error->message;
      }
      // Being unable to reach the database is never counted as a fault.
      EXPECT_EQ(store.stats().faults, 0u);
      ASSERT_TRUE(cluster.restart().ok());
    }
    // Back: the challenge the failed spend never reached is still there to spend, once.
    const auto spent = store.spendChallenge(text);
    ASSERT_TRUE(spent.ok()) << spent.error().message;
    EXPECT_EQ(spent.value().outcome, ChallengeSpend::Outcome::spent);
    EXPECT_EQ(store.spendChallenge(text).value().outcome, ChallengeSpend::Outcome::alreadyUsed);
  }
  EXPECT_EQ(store.stats().faults, 0u);
}

// A push published while the store's listening connection is down (the database restarted,
// an administrator ended it) still reaches the subscribers once it listens again, and once.
TEST_F(PostgresStoreTest, PushesPublishedWhileTheListenerWasAwayStillArriveOnce) {
  const auto store = open();
  ASSERT_NE(store, nullptr);
  // The user is added with time 0.
  const auto added = store->addCredential(NewCredential{"uid-1", Bytes(16, 1), Bytes(65, 4), 0, {}, "alice"}, 0);
  ASSERT_TRUE(added.ok()) << added.error().message;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> heard;
  // Every push the store publishes reaches this callback. It keeps the "payload" member of each
  // message in the order the messages arrive.
  auto subscribed = store->subscribe([&](const std::string& text) {
    const std::lock_guard lock(mutex);
    heard.push_back(nlohmann::json::parse(text).at("payload").get<std::string>());
    arrived.notify_all();
  });
  ASSERT_TRUE(subscribed.ok()) << subscribed.error().message;
  // Each start uses its session text as the caller too, so no two starts share a caller. An ASSERT
  // in this lambda returns only from the lambda.
  const auto start = [&](const std::string& session, const std::string& payload) {
    ASSERT_TRUE(store->startRemoteSignIn({"alice", session, session, payload, 1800000000, 1800000120}, {}).ok());
  };
  // Waits up to 10 s for at least count messages. It returns false if they do not arrive in time.
  const auto hear = [&](size_t count) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return heard.size() >= count; });
  };
  start("s-1", "before");
  ASSERT_TRUE(hear(1));
  // Ended, and the push made at once: the listener waits before it connects again.
  ASSERT_TRUE(cluster_
                  ->exec("postgres",
                         "SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity"
                         " WHERE application_name = 'orvane-listen' AND datname = '" +
                             testing::databaseOf(uri_) + "'")
                  .ok());
  // Made at once, while the listener is still away.
  start("s-2", "while away");
  ASSERT_TRUE(hear(2)) << "the push made while the listener was away never arrived";
  start("s-3", "after");
  ASSERT_TRUE(hear(3));
  // A push delivered twice would show up as an extra entry within this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time for a second copy
  const std::lock_guard lock(mutex);
  // Each push arrives exactly once, in the order the pushes were made.
  EXPECT_EQ(heard, (std::vector<std::string>{"before", "while away", "after"}));
}

// With every connection busy, an operation waits its bounded time and is then unavailable;
// it serves again once one is free.
TEST_F(PostgresStoreTest, FullPoolIsUnavailableAfterItsWait) {
  PostgresStore::Options options;
  // A pool of one connection, and a wait for a free one of 20 ms.
  options.poolSize = 1;
  options.poolWait = std::chrono::milliseconds(20);
  const auto store = open(options);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->addChallenge(challenge("c-1"), 100).ok());
  SideSession other(uri_);
  ASSERT_TRUE(other.connected());
  ASSERT_EQ(other.run("BEGIN"), "");
  // The side session locks the challenge's row without changing it. The spend below blocks on that
  // row while holding the pool's only connection.
  ASSERT_EQ(other.run("SELECT * FROM challenges WHERE challenge = 'c-1' FOR UPDATE"), "");
  std::optional<Result<ChallengeSpend>> held;
  std::thread holder([&] { held.emplace(store->spendChallenge("c-1")); });
  awaitLockWaiter();

  const StoreStats busy = store->stats();
  EXPECT_EQ(busy.poolSize, 1u);
  EXPECT_EQ(busy.connectionsOpen, 1u);
  EXPECT_EQ(busy.connectionsInUse, 1u);
  // The pool is full, so this waits its 20 ms and is refused as unavailable. It is not queued
  // behind the blocked spend.
  const auto refused = store->findUser("alice");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(isStoreUnavailable(refused.error())) << refused.error().message;
  EXPECT_NE(refused.error().message.find("database connections stayed in use"), std::string::npos);

  // The rollback frees the row unchanged, so the held spend goes on and spends the challenge.
  ASSERT_EQ(other.run("ROLLBACK"), "");
  holder.join();
  ASSERT_TRUE(held.has_value() && held->ok());
  EXPECT_EQ(held->value().outcome, ChallengeSpend::Outcome::spent);
  EXPECT_TRUE(store->findUser("alice").ok());
  EXPECT_EQ(store->stats().connectionsInUse, 0u);
  // Only the refused findUser was counted as unavailable. The slow spend was not.
  EXPECT_EQ(store->stats().unavailable, 1u);
}

// Instances that start together on an empty database create its schema once, and each opens.
TEST_F(PostgresStoreTest, InstancesStartingTogetherCreateTheSchemaOnce) {
  constexpr int kInstances = 4;
  // The latch makes all four threads call open at the same moment on the empty database.
  std::latch ready(kInstances);
  std::vector<std::optional<Result<std::unique_ptr<PostgresStore>>>> opened(kInstances);
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstances; ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      opened[i].emplace(PostgresStore::open(uri_));
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kInstances; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(opened[i]->ok()) << opened[i]->error().message;
    EXPECT_EQ(opened[i]->value()->schemaVersion().value(), PostgresStore::kSchemaVersion);
  }
  // One row in schema_version means the schema was created once.
  EXPECT_EQ(cluster_->query(testing::databaseOf(uri_), "SELECT count(*) FROM schema_version").value(), "1");
}

// A database of version 1 (server/testdata) is upgraded with its rows kept, and the token
// secret it kept moves under its key id.
TEST_F(PostgresStoreTest, UpgradesAVersion1Database) {
  const std::string database = testing::databaseOf(uri_);
  // A PostgreSQL version 1 schema with rows, run as one script into the test's database.
  std::ifstream in(fs::path(ORVANE_SERVER_TESTDATA) / "postgres-schema-v1.sql");
  std::ostringstream sql;
  sql << in.rdbuf();
  const auto made = cluster_->exec(database, sql.str());
  ASSERT_TRUE(made.ok()) << made.error().message;
  auto store = open();
  ASSERT_TRUE(store);
  // Opening upgrades it to version 2.
  EXPECT_EQ(store->schemaVersion().value(), 2);
  const auto secrets = store->tokenSecrets();
  ASSERT_TRUE(secrets.ok()) << secrets.error().message;
  ASSERT_EQ(secrets.value().size(), 1u);
  EXPECT_EQ(secrets.value()[0].secret, Bytes(32, 0x11));
  // The key id given to the moved secret is the one tokenKeyId computes from it.
  EXPECT_EQ(secrets.value()[0].keyId, tokenKeyId(Bytes(32, 0x11))) << "the same key id as the server computes";
  // The upgrade empties settings of the secret it held.
  EXPECT_EQ(cluster_->query(database, "SELECT count(*) FROM settings").value(), "0");
  EXPECT_EQ(store->findUser("alice").value(), std::optional<int64_t>(1));
  // The counter of 7 from the test data is kept, so 7 is not a rise.
  EXPECT_FALSE(store->advanceCounter("uid-alice-phone", 7).value()) << "the counter kept its 7";
  const auto session = store->findRemoteSession("session-pending");
  ASSERT_TRUE(session.ok() && session.value());
  EXPECT_EQ(session.value()->state, RemoteSession::State::pending);
  // The bucket table that version 2 added works on the upgraded database.
  EXPECT_TRUE(store->checkBucket("guesses", "k", BucketLimit{1, 60}, true, 1800000000).value().allowed);
}

// A database this build cannot use is refused, and left as it was.
TEST_F(PostgresStoreTest, RefusesADatabaseItCannotUse) {
  // The first open creates the schema. The store goes out of scope at once.
  ASSERT_TRUE(open());
  const std::string database = testing::databaseOf(uri_);
  struct Case {
    const char* change;
    const char* message;
  };
  // The cases change the same database in turn, so the second case deletes the row that the first
  // set to version 99.
  const Case kCases[] = {
      {"UPDATE schema_version SET version = 99", "schema version 99, newer than this server's 2"},
      {"DELETE FROM schema_version", "the schema_version table is empty"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.change);
    ASSERT_TRUE(cluster_->exec(database, c.change).ok());
    const auto refused = PostgresStore::open(uri_);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::storage);
    EXPECT_NE(refused.error().message.find(c.message), std::string::npos) << refused.error().message;
    // The refused open changed nothing: the row is still there after the UPDATE, and still gone
    // after the DELETE.
    EXPECT_EQ(cluster_->query(database, "SELECT count(*) FROM schema_version").value(),
              std::string(c.change).starts_with("DELETE") ? "0" : "1");
  }
}

}  // namespace
}  // namespace orvane::server

namespace orvane {
namespace {

// What `orvane serve --database` takes, and what it refuses with a message that says what
// to give instead.
TEST(DatabaseLocationTest, ParsesAnEngineAndItsPlace) {
  using Engine = DatabaseLocation::Engine;
  // A case is parsed when place is set and refused with message when it is null. engine is checked
  // only for parsed cases.
  struct Case {
    const char* text;
    Engine engine;
    const char* place;    // the file or the URI, when parsed
    const char* message;  // when refused
  };
  const Case kCases[] = {
      {"sqlite:/var/lib/orvane/server.sqlite3", Engine::sqlite, "/var/lib/orvane/server.sqlite3", nullptr},
      {"sqlite:relative/server.sqlite3", Engine::sqlite, "relative/server.sqlite3", nullptr},
      {"sqlite::memory:", Engine::sqlite, ":memory:", nullptr},
      {"postgresql://orvane@/orvane", Engine::postgresql, "postgresql://orvane@/orvane", nullptr},
      {"postgres://db.example:5433/orvane?sslmode=require", Engine::postgresql,
       "postgres://db.example:5433/orvane?sslmode=require", nullptr},
      {"postgresql:///orvane?host=/run/postgresql", Engine::postgresql, "postgresql:///orvane?host=/run/postgresql",
       nullptr},
      {"sqlite:", Engine::sqlite, nullptr, "database location \"sqlite:\" names no file"},
      {"/var/lib/orvane/server.sqlite3", Engine::sqlite, nullptr,
       "database location \"/var/lib/orvane/server.sqlite3\" names no engine; give sqlite:PATH or postgresql://URI"},
      {"SQLITE:x", Engine::sqlite, nullptr,
       "database location \"SQLITE:x\" names no engine; give sqlite:PATH or postgresql://URI"},
      // The URI is not repeated: it may hold a password.
      {"postgresql://orvane:secret@db/orvane?colour=blue", Engine::postgresql, nullptr,
       "the PostgreSQL connection URI cannot be read: invalid URI query parameter: \"colour\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto parsed = DatabaseLocation::parse(c.text);
    if (c.place) {
      ASSERT_TRUE(parsed.ok()) << parsed.error().message;
      EXPECT_EQ(parsed.value().engine(), c.engine);
      // Which accessor holds the place depends on the engine: path() for SQLite, uri() for
      // PostgreSQL.
      EXPECT_EQ(c.engine == Engine::sqlite ? parsed.value().path().string() : parsed.value().uri(), c.place);
      // text() gives back the location exactly as it was written.
      EXPECT_EQ(parsed.value().text(), c.text);
      EXPECT_FALSE(parsed.value().empty());
    } else {
      ASSERT_FALSE(parsed.ok());
      // A refused location is a 400, a bad request, not a storage fault.
      EXPECT_EQ(parsed.error().code, 400);
      EXPECT_EQ(parsed.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace orvane
