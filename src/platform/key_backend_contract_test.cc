// SPDX-License-Identifier: Apache-2.0
// One contract for every key backend: the software file, the fake, a SoftHSM2 token and a
// software TPM 2.0. Each case runs unchanged on each; what the backend keeps is checked
// behind its back (every object of the token through the module, every row of the file, the
// fake's own listing), never through the id it files under.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <latch>
#include <stop_token>
#include <thread>

#include "orvane/keys.h"
#include "platform/log.h"
#include "platform/p256.h"
#include "platform/testing/fake_key_backend.h"
#include "platform/testing/key_tokens.h"
#include "platform/testing/raw_token.h"
#include "platform/testing/scripted_user_check.h"
#include "platform/testing/temp_dir.h"
#include "platform/uuid.h"
#include "platform/verified_signing.h"

namespace orvane {
namespace {

using testing::FakeKeyBackend;
using testing::RawToken;
using testing::ScriptedUserCheck;

const Digest kDigest = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10,
                        0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20};

bool verifies(const DeviceKey& key, ByteSpan digest, ByteSpan signature) {
  Result<EvpPkey> publicKey = p256::publicKeyFromPoint(key.publicPoint());
  return publicKey.ok() && p256::verifyDigest(publicKey.value().get(), digest, signature);
}

// What one kind of backend needs for the contract: fresh instances of it ("the next start"),
// and a look at everything it keeps that does not go through it.
class Harness {
 public:
  virtual ~Harness() = default;
  // A new instance over the same store, as the next start of the process would make.
  virtual std::shared_ptr<KeyBackend> open() = 0;
  // Every object kept, one entry per object ("<kind>:<id>"), by the store's own listing.
  virtual Result<std::vector<std::string>> objects() = 0;
  // What a process killed while making a key under `id` leaves behind.
  virtual Result<void> leaveHalfMadeKey(const std::string& id) = 0;
  // A key pair this library did not make; false when the store holds only ours.
  virtual Result<bool> putForeignKey(const std::string& id) = 0;
  // A backend whose keys cannot be reached; null when it has nothing to be absent.
  virtual std::shared_ptr<KeyBackend> absent() = 0;
  // Makes signatures of `backend` wait until stopped; false when the backend cannot be held.
  virtual bool makeBusy(KeyBackend& backend) {
    (void)backend;
    return false;
  }
  virtual int busyWaiting(KeyBackend& backend) {
    (void)backend;
    return 0;
  }
  // A backend of another installation on the same store; null when a store has one owner.
  virtual std::shared_ptr<KeyBackend> neighbour() { return nullptr; }
  // The token as the module shows it; null for a backend without one.
  virtual std::unique_ptr<RawToken> raw() { return nullptr; }
  // Its keys sign only once the token's PIN was given, which verifies whoever gave it.
  virtual bool pinVerifies() const { return false; }

  std::shared_ptr<ScriptedUserCheck> check = std::make_shared<ScriptedUserCheck>();
};

class SoftwareHarness final : public Harness {
 public:
  std::shared_ptr<KeyBackend> open() override { return makeSoftwareKeyBackend(file(), check); }

  Result<std::vector<std::string>> objects() override {
    std::vector<std::string> found;
    if (!std::filesystem::exists(file())) return found;
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(db, sqlite3_close);
    if (opened != SQLITE_OK) return Error{"test", opened, "cannot open the key file"};
    for (const char* sql :
         {"SELECT 'key:' || id || ':' || coalesce(creation_tag, '') FROM keys", "SELECT 'item:' || tag FROM items"}) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return Error{"test", 1, sqlite3_errmsg(db)};
      const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> finalizer(s, sqlite3_finalize);
      int step = SQLITE_ROW;
      while ((step = sqlite3_step(s)) == SQLITE_ROW) {
        found.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
      }
      if (step != SQLITE_DONE) return Error{"test", step, sqlite3_errmsg(db)};
    }
    return found;
  }

  Result<void> leaveHalfMadeKey(const std::string& id) override {
    // The key is kept under its creation tag and the process dies before filing it.
    KeyCreationAttributes attributes;
    attributes.privateKeyAttributes.isPermanent = true;
    attributes.privateKeyAttributes.applicationTag = id;
    Result<SecKeyRef> made = makeSoftwareKeyLayer(file(), check)->createRandomKey(attributes);
    if (!made.ok()) return made.error();
    return {};
  }

  Result<bool> putForeignKey(const std::string&) override { return false; }
  std::shared_ptr<KeyBackend> absent() override { return nullptr; }

 private:
  std::filesystem::path file() const { return folder_ / "keys.sqlite3"; }
  testing::TempDir folder_;
};

class FakeHarness final : public Harness {
 public:
  std::shared_ptr<KeyBackend> open() override { return fake_; }
  Result<std::vector<std::string>> objects() override { return fake_->objects(); }
  Result<void> leaveHalfMadeKey(const std::string& id) override {
    // The fake makes a key in one step; what can be left is a key never recorded.
    Result<DeviceKeyRef> made = fake_->create(id);
    if (!made.ok()) return made.error();
    return {};
  }
  Result<bool> putForeignKey(const std::string& id) override {
    fake_->putForeignKey(id);
    return true;
  }
  std::shared_ptr<KeyBackend> absent() override {
    auto gone = std::make_shared<FakeKeyBackend>(check);
    gone->setFaults({.absent = true});
    return gone;
  }
  bool makeBusy(KeyBackend& backend) override {
    static_cast<FakeKeyBackend&>(backend).setFaults({.slow = true});
    return true;
  }
  int busyWaiting(KeyBackend& backend) override { return static_cast<FakeKeyBackend&>(backend).waiting(); }

 private:
  std::shared_ptr<FakeKeyBackend> fake_ = std::make_shared<FakeKeyBackend>(check);
};

class TokenHarness final : public Harness {
 public:
  explicit TokenHarness(testing::KeyToken* token) : token_(token) {}
  std::shared_ptr<KeyBackend> open() override { return openAs(kOwner); }
  std::shared_ptr<KeyBackend> neighbour() override { return openAs("neighbour"); }
  std::shared_ptr<KeyBackend> openAs(std::string_view owner) {
    const std::string pin = token_->secrets().pin;
    return makePkcs11KeyBackend(token_->uri(), makeCallbackPinProvider([pin](std::string_view) { return pin; }), check,
                                owner);
  }
  static constexpr char kOwner[] = "contract";
  bool pinVerifies() const override { return true; }
  Result<std::vector<std::string>> objects() override {
    auto token = raw();
    Result<std::vector<RawToken::Object>> all = token->allObjects();
    if (!all.ok()) return all.error();
    std::vector<std::string> found;
    for (const auto& object : all.value()) {
      found.push_back(std::to_string(object.klass) + ":" + object.id + ":" + object.label);
    }
    return found;
  }
  Result<void> leaveHalfMadeKey(const std::string& id) override {
    auto token = raw();
    // This library's pair under its own label, killed after the public half was made, and
    // the public half an earlier version left under a temporary id with the tag as label.
    if (Result<void> r = token->generatePair(id, std::string("orvane:") + kOwner + ":" + id, false); !r.ok()) {
      return r;
    }
    return token->generatePair("new-" + randomUUIDString(), id, false);
  }
  Result<bool> putForeignKey(const std::string& id) override {
    if (Result<void> r = raw()->generatePair(id, "someone else's key"); !r.ok()) return r.error();
    return true;
  }
  std::shared_ptr<KeyBackend> absent() override {
    return makePkcs11KeyBackend("pkcs11:token=elsewhere?module-path=" + token_->modulePath(),
                                makeCallbackPinProvider([](std::string_view) { return std::string("0"); }), check);
  }
  std::unique_ptr<RawToken> raw() override {
    return std::make_unique<RawToken>(token_->modulePath(), token_->secrets().pin);
  }

 private:
  testing::KeyToken* token_;
};

enum class Kind { software, fake, softHsm, tpm };

std::string nameOf(const ::testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::software:
      return "Software";
    case Kind::fake:
      return "Fake";
    case Kind::softHsm:
      return "SoftHSM2";
    case Kind::tpm:
      return "SoftwareTPM";
  }
  return "unknown";
}

class KeyBackendContract : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    switch (GetParam()) {
      case Kind::software:
        harness_ = std::make_unique<SoftwareHarness>();
        break;
      case Kind::fake:
        harness_ = std::make_unique<FakeHarness>();
        break;
      case Kind::softHsm: {
        auto token = testing::SoftHsmToken::create();
        ASSERT_TRUE(token.ok()) << token.error().message;
        softHsm_ = std::move(token).value();
        harness_ = std::make_unique<TokenHarness>(softHsm_.get());
        break;
      }
      case Kind::tpm: {
        auto token = testing::SoftwareTpm::shared();
        ASSERT_TRUE(token.ok()) << token.error().message;
        harness_ = std::make_unique<TokenHarness>(token.value());
        break;
      }
    }
    backend_ = harness_->open();
    // The TPM is shared by the tests of this process: each starts from a token with none of
    // this library's keys on it.
    ASSERT_TRUE(backend_->removeAllExcept({}).ok());
  }

  std::vector<std::string> objects() {
    Result<std::vector<std::string>> found = harness_->objects();
    EXPECT_TRUE(found.ok()) << found.error().message;
    if (!found.ok()) return {};
    std::sort(found.value().begin(), found.value().end());
    return found.value();
  }

  std::unique_ptr<testing::KeyToken> softHsm_;  // before the harness and backend that use it
  std::unique_ptr<Harness> harness_;
  std::shared_ptr<KeyBackend> backend_;
  const std::string id_ = randomUUIDString();
};

TEST_P(KeyBackendContract, CreatedKeySignsAfterTheCheckAndOpenSslVerifies) {
  Result<DeviceKeyRef> key = backend_->create(id_);
  ASSERT_TRUE(key.ok()) << key.error().message;
  EXPECT_EQ(key.value()->id(), id_);
  EXPECT_EQ(key.value()->publicPoint().size(), p256::kPointSize);

  Result<Bytes> signature = key.value()->sign(kDigest);
  ASSERT_TRUE(signature.ok()) << signature.error().message;
  EXPECT_TRUE(verifies(*key.value(), kDigest, signature.value()));
  EXPECT_EQ(harness_->check->asked.load(), 1);

  // The next start finds the same key, and it signs too.
  Result<std::optional<DeviceKeyRef>> found = harness_->open()->find(id_);
  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_TRUE(found.value().has_value());
  EXPECT_EQ((*found.value())->publicPoint(), key.value()->publicPoint());
  Result<Bytes> again = (*found.value())->sign(kDigest);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_TRUE(verifies(*key.value(), kDigest, again.value()));

  // An id in use is refused and the key under it stays.
  Result<DeviceKeyRef> twice = backend_->create(id_);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().kind, ErrorKind::invalidArgument);
  found = backend_->find(id_);
  ASSERT_TRUE(found.ok() && found.value().has_value());
  EXPECT_EQ((*found.value())->publicPoint(), key.value()->publicPoint());
  ASSERT_TRUE(backend_->remove(id_).ok());
}

TEST_P(KeyBackendContract, RefusedOrStoppedCheckSignsNothing) {
  Result<DeviceKeyRef> key = backend_->create(id_);
  ASSERT_TRUE(key.ok()) << key.error().message;
  harness_->check->outcome = UserCheckOutcome::cancelled;
  Result<Bytes> refused = key.value()->sign(kDigest);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::userCancelled);

  harness_->check->outcome = UserCheckOutcome::approved;
  std::stop_source stop;
  stop.request_stop();
  const int asked = harness_->check->asked.load();
  Result<Bytes> stopped = key.value()->sign(kDigest, stop.get_token());
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind, ErrorKind::userCancelled);
  EXPECT_EQ(harness_->check->asked.load(), asked) << "a stopped operation asks the owner nothing";

  Result<Bytes> shortDigest = key.value()->sign(ByteSpan(kDigest.data(), 20));
  ASSERT_FALSE(shortDigest.ok());
  EXPECT_EQ(harness_->check->asked.load(), asked) << "a digest that cannot be signed asks the owner nothing";
  ASSERT_TRUE(backend_->remove(id_).ok());
}

TEST_P(KeyBackendContract, RemoveLeavesNoObjectBehind) {
  const std::vector<std::string> before = objects();
  Result<DeviceKeyRef> key = backend_->create(id_);
  ASSERT_TRUE(key.ok()) << key.error().message;
  EXPECT_GT(objects().size(), before.size());

  Result<bool> removed = backend_->remove(id_);
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  EXPECT_TRUE(removed.value());
  EXPECT_EQ(objects(), before);
  Result<std::optional<DeviceKeyRef>> found = backend_->find(id_);
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_FALSE(found.value().has_value());
  removed = backend_->remove(id_);
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  EXPECT_FALSE(removed.value()) << "removing nothing succeeds and says so";
  // A key made from an earlier handle goes with it too, also one whose making never finished.
  ASSERT_TRUE(harness_->leaveHalfMadeKey(id_).ok());
  removed = backend_->remove(id_);
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  EXPECT_TRUE(removed.value());
  EXPECT_EQ(objects(), before);
}

TEST_P(KeyBackendContract, KeysNoRecordNamesAreGoneAfterTheNextStartAndOthersStay) {
  const std::vector<std::string> empty = objects();
  const std::string kept = randomUUIDString();
  ASSERT_TRUE(backend_->create(kept).ok());
  const std::vector<std::string> withKept = objects();

  const std::string foreign = randomUUIDString();
  Result<bool> hasForeign = harness_->putForeignKey(foreign);
  ASSERT_TRUE(hasForeign.ok()) << hasForeign.error().message;
  const std::vector<std::string> withForeign = objects();

  // A registration that failed after making its key, and one killed between the steps.
  ASSERT_TRUE(backend_->create(id_).ok());
  Result<void> killed = harness_->leaveHalfMadeKey(randomUUIDString());
  ASSERT_TRUE(killed.ok()) << killed.error().message;
  EXPECT_GT(objects().size(), withForeign.size());

  const std::shared_ptr<KeyBackend> nextStart = harness_->open();
  const std::string keep[] = {kept};
  Result<size_t> removed = nextStart->removeAllExcept(keep);
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  EXPECT_GT(removed.value(), 0u);
  EXPECT_EQ(objects(), withForeign) << "the account's key and the foreign pair stay, nothing else";
  Result<std::optional<DeviceKeyRef>> found = nextStart->find(kept);
  ASSERT_TRUE(found.ok() && found.value().has_value());
  EXPECT_TRUE((*found.value())->sign(kDigest).ok());

  // A start after that finds nothing more to do.
  removed = harness_->open()->removeAllExcept(keep);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed.value(), 0u);
  ASSERT_TRUE(nextStart->remove(kept).ok());
  if (hasForeign.value()) {
    EXPECT_NE(objects(), empty) << "the foreign pair is never touched";
  } else {
    EXPECT_EQ(objects(), empty);
  }
  (void)withKept;
}

// Two installations (two state folders, two applications) on one token: each sweep removes
// only its own keys.
TEST_P(KeyBackendContract, ASweepLeavesAnotherInstallationsKeys) {
  const std::shared_ptr<KeyBackend> neighbour = harness_->neighbour();
  if (!neighbour) GTEST_SKIP() << "the store belongs to one installation";
  ASSERT_TRUE(neighbour->removeAllExcept({}).ok());
  const std::string theirs = randomUUIDString();
  ASSERT_TRUE(neighbour->create(theirs).ok());
  ASSERT_TRUE(backend_->create(id_).ok());
  Result<size_t> removed = backend_->removeAllExcept({});
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  Result<std::optional<DeviceKeyRef>> found = neighbour->find(theirs);
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_TRUE(found.value().has_value()) << "another installation's key stays";
  found = backend_->find(id_);
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_FALSE(found.value().has_value());
  ASSERT_TRUE(neighbour->remove(theirs).ok());
}

TEST_P(KeyBackendContract, SignsFromManyThreadsAtOnce) {
  Result<DeviceKeyRef> key = backend_->create(id_);
  ASSERT_TRUE(key.ok()) << key.error().message;
  constexpr int kThreads = 8;
  constexpr int kEach = 3;
  std::latch start(kThreads);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Digest digest = kDigest;
      digest[0] = static_cast<uint8_t>(t);
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        Result<Bytes> signature = key.value()->sign(digest);
        if (signature.ok() && verifies(*key.value(), digest, signature.value())) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  ASSERT_TRUE(backend_->remove(id_).ok());
}

TEST_P(KeyBackendContract, AbsentOrBusyKeysAreUnavailableAndStoppingEndsTheWait) {
  if (std::shared_ptr<KeyBackend> gone = harness_->absent()) {
    const LogCapture quiet;
    Result<DeviceKeyRef> made = gone->create(id_);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().kind, ErrorKind::keyUnavailable);
    Result<std::optional<DeviceKeyRef>> found = gone->find(id_);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().kind, ErrorKind::keyUnavailable);
    Result<bool> removed = gone->remove(id_);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().kind, ErrorKind::keyUnavailable);
    Result<size_t> swept = gone->removeAllExcept({});
    ASSERT_FALSE(swept.ok());
    EXPECT_EQ(swept.error().kind, ErrorKind::keyUnavailable);
  }

  Result<DeviceKeyRef> key = backend_->create(id_);
  ASSERT_TRUE(key.ok()) << key.error().message;
  if (harness_->makeBusy(*backend_)) {
    std::stop_source stop;
    std::optional<Result<Bytes>> outcome;
    std::thread signer([&] { outcome = key.value()->sign(kDigest, stop.get_token()); });
    while (harness_->busyWaiting(*backend_) == 0) std::this_thread::yield();
    stop.request_stop();
    signer.join();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->ok());
    EXPECT_EQ(outcome->error().kind, ErrorKind::keyUnavailable);
  }
  ASSERT_TRUE(backend_->remove(id_).ok());
}

TEST_P(KeyBackendContract, TokenKeysSignAndDoNothingElse) {
  std::unique_ptr<RawToken> raw = harness_->raw();
  if (!raw) GTEST_SKIP() << "no token: the backend keeps no PKCS#11 objects";
  ASSERT_TRUE(raw->ready()) << raw->error();
  ASSERT_TRUE(backend_->create(id_).ok());
  Result<std::vector<RawToken::Object>> objects = raw->objectsWithId(id_);
  ASSERT_TRUE(objects.ok()) << objects.error().message;
  ASSERT_EQ(objects.value().size(), 2u);
  struct Expected {
    CK_ATTRIBUTE_TYPE type;
    bool value;
  };
  const Expected privateFlags[] = {{CKA_SENSITIVE, true}, {CKA_EXTRACTABLE, false}, {CKA_SIGN, true},
                                   {CKA_DECRYPT, false},  {CKA_UNWRAP, false},      {CKA_DERIVE, false}};
  const Expected publicFlags[] = {{CKA_ENCRYPT, false}, {CKA_WRAP, false}, {CKA_DERIVE, false}};
  for (const RawToken::Object& object : objects.value()) {
    EXPECT_EQ(object.label, "orvane:contract:" + id_);
    const bool isPrivate = object.klass == CKO_PRIVATE_KEY;
    ASSERT_TRUE(isPrivate || object.klass == CKO_PUBLIC_KEY);
    for (const Expected& e :
         isPrivate ? std::span<const Expected>(privateFlags) : std::span<const Expected>(publicFlags)) {
      SCOPED_TRACE(::testing::Message() << (isPrivate ? "private" : "public") << " attribute " << e.type);
      Result<std::optional<bool>> flag = raw->flag(object.handle, e.type);
      ASSERT_TRUE(flag.ok()) << flag.error().message;
      ASSERT_TRUE(flag.value().has_value());
      EXPECT_EQ(*flag.value(), e.value);
    }
  }
  ASSERT_TRUE(backend_->remove(id_).ok());
}

// The flag a signed standard assertion carries must be what the check found, known before the
// signed bytes are made; a required verification that the check cannot give signs nothing.
TEST_P(KeyBackendContract, ReportsWhetherTheCheckVerifiedBeforeTheBytesAreMade) {
  Result<DeviceKeyRef> key = backend_->create(id_);
  ASSERT_TRUE(key.ok()) << key.error().message;
  struct Case {
    UserCheckOutcome outcome;
    bool requireVerified;
  };
  for (const Case c : {Case{UserCheckOutcome::approved, false}, Case{UserCheckOutcome::verified, false},
                       Case{UserCheckOutcome::approved, true}, Case{UserCheckOutcome::verified, true}}) {
    SCOPED_TRACE(::testing::Message() << "outcome " << static_cast<int>(c.outcome) << " required "
                                      << c.requireVerified);
    harness_->check->outcome = c.outcome;
    // Only this library's own keys can tell; the fake counts as a key of the application's.
    const bool reports = GetParam() != Kind::fake;
    const bool expected = reports && (c.outcome == UserCheckOutcome::verified || harness_->pinVerifies());
    std::optional<bool> toldVerified;
    Digest digest = kDigest;
    Result<ReportedSignature> signature = signReportingVerification(
        *key.value(),
        [&](bool verified) -> Result<Bytes> {
          toldVerified = verified;
          digest[0] = verified ? 1 : 0;
          return Bytes(digest.begin(), digest.end());
        },
        c.requireVerified);
    if (c.requireVerified && !expected) {
      ASSERT_FALSE(signature.ok());
      EXPECT_EQ(signature.error().kind, ErrorKind::userCancelled);
      EXPECT_FALSE(toldVerified) << "no bytes are made, so nothing is signed";
      continue;
    }
    ASSERT_TRUE(signature.ok()) << signature.error().message;
    EXPECT_EQ(signature.value().userVerified, expected);
    EXPECT_EQ(toldVerified, std::optional<bool>(expected));
    EXPECT_TRUE(verifies(*key.value(), digest, signature.value().signature));
  }
  ASSERT_TRUE(backend_->remove(id_).ok());
}

INSTANTIATE_TEST_SUITE_P(Backends, KeyBackendContract,
                         ::testing::Values(Kind::software, Kind::fake, Kind::softHsm, Kind::tpm), nameOf);

}  // namespace
}  // namespace orvane
