// SPDX-License-Identifier: Apache-2.0
#include "ceremony/sign_with_key.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "formats/authenticator_formats.h"
#include "platform/key_adapters.h"
#include "platform/log.h"
#include "platform/settings_keys.h"
#include "platform/testing/fake_key_backend.h"
#include "platform/testing/fake_key_layer.h"
#include "platform/testing/memory_settings_store.h"
#include "platform/testing/scripted_user_check.h"
#include "platform/user_check.h"

namespace orvane {
namespace {

using testing::FakeKeyFaults;
using testing::FakeSecKey;
using testing::MemorySettingsStore;

// SetUp stores this handle under keys::kKeyHandle, and a successful ceremony is expected to hand
// the same text back as its key handle.
constexpr const char* kHandle = "6B29FC40-CA47-4E3F-9E2E-9A5B1C4D7F80";

// Verifies with OpenSSL alone, from the exported point: ECDSA-SHA256 over
// authenticatorData || SHA-256(clientData). Shares no code with the signer.
bool verifiesIndependently(const Bytes& point, const Bytes& authData, const Bytes& clientData, const Bytes& der) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  // Stays null when the point cannot be imported as a P-256 public key; the check below then
  // returns false without attempting verification.
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(fromData);
  EVP_PKEY_fromdata(fromData, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  // The signed message is the authenticator data followed by the SHA-256 of the client data, built
  // on a copy so the caller's bytes are left as they were.
  Bytes message = authData;
  Digest cdh{};
  EVP_Digest(clientData.data(), clientData.size(), cdh.data(), nullptr, EVP_sha256(), nullptr);
  message.insert(message.end(), cdh.begin(), cdh.end());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Short-circuits when no key was imported; EVP_DigestVerify returns 1 only for a valid DER
  // signature, so a mismatch (0) and an error (negative) both read as false.
  const bool ok = pkey && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
                  EVP_DigestVerify(md, der.data(), der.size(), message.data(), message.size()) == 1;
  // Freed in reverse order of creation; each OpenSSL free function accepts null, so this cleanup
  // also holds when an earlier step failed.
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(fromData);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return ok;
}

// Runs posted work on a thread of its own, so a test can tell which thread completed.
class WorkerQueue : public DispatchQueue {
 public:
  // Joins whatever threads are still held, including ones posted after the last join(), so no
  // posted work outlives the queue it captured.
  ~WorkerQueue() override {
    for (auto& t : threads_) t.join();
  }
  // Every post gets a thread of its own, so work never waits behind other work; the mutex guards
  // the vector while the thread is added.
  void async(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, work = std::move(work)] {
      {
        // The id is recorded before the work runs, so a completion called from this work already
        // counts for ranOnWorker. The new thread blocks here until async has released the lock.
        std::lock_guard lock(mutex_);
        ids_.insert(std::this_thread::get_id());
      }
      work();
    });
  }
  bool ranOnWorker(std::thread::id id) const {
    std::lock_guard lock(mutex_);
    return ids_.count(id) > 0;
  }
  // Swaps the threads out under the lock and joins them unlocked, so work that posts more work
  // while being joined does not deadlock on mutex_; threads posted during the join stay for a
  // later join or the destructor.
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::set<std::thread::id> ids_;
};

// Records what the completion received. Each optional stays absent unless a value was passed, and
// calls counts the invocations so a test can insist on exactly one.
struct Outcome {
  int calls = 0;
  std::thread::id thread;
  std::optional<std::string> keyHandle;
  std::optional<Bytes> clientData, authData, signature;
  std::optional<Error> error;
};

class SignWithKeyTest : public ::testing::Test {
 protected:
  // Seeds a key handle and a counter of 0; the failure test calls SetUp again for each case to
  // reset the same store.
  void SetUp() override {
    ASSERT_TRUE(settings_->setValue(keys::kKeyHandle, std::string(kHandle)).ok());
    ASSERT_TRUE(settings_->setValue(keys::kKeyCounter, int64_t{0}).ok());
  }

  // Runs one ceremony against the fixture's store and queue with a fixed origin and relying party.
  // Joining the queue afterwards lets any work posted by signWithKey, and a completion run from
  // it, finish before the Outcome is returned.
  Outcome sign(const SecKeyRef& key, const std::string& type = "webauthn.get", Bytes challenge = bytesOf("chal")) {
    Outcome out;
    SigningEnvironment env{settings_, "https://origin.example", &queue_};
    signWithKey(env, key, "rp.example", challenge, type,
                [&out](auto handle, auto clientData, auto authData, auto signature, auto error) {
                  ++out.calls;
                  out.thread = std::this_thread::get_id();
                  out.keyHandle = std::move(handle);
                  out.clientData = std::move(clientData);
                  out.authData = std::move(authData);
                  out.signature = std::move(signature);
                  out.error = std::move(error);
                });
    queue_.join();
    return out;
  }

  // The raw stored value, so a test can see a missing counter (absent) or a non-integer one, not
  // only a number.
  std::optional<SettingValue> counter() const { return settings_->valueForKey(keys::kKeyCounter); }

  // Shared with every SigningEnvironment the fixture builds, so counter() reads what the ceremony
  // wrote.
  std::shared_ptr<MemorySettingsStore> settings_ = std::make_shared<MemorySettingsStore>();
  WorkerQueue queue_;
};

TEST_F(SignWithKeyTest, SignatureVerifiesOverAuthDataAndClientDataHash) {
  const auto key = FakeSecKey::generate();
  // The same key signs twice, so the second pass runs with an already advanced counter; both
  // ceremony types must yield a verifiable signature.
  for (const char* type : {"webauthn.get", "webauthn.create"}) {
    SCOPED_TRACE(type);
    const Outcome out = sign(key, type);
    ASSERT_EQ(out.calls, 1);
    ASSERT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(out.keyHandle, kHandle);
    // The completion must run on a thread the queue created, not on the test thread.
    EXPECT_TRUE(queue_.ranOnWorker(out.thread));
    // The client data must equal what formats::buildClientData builds from the type, the challenge
    // as text and the environment's origin.
    EXPECT_EQ(*out.clientData, formats::buildClientData(type, "chal", "https://origin.example").value());
    EXPECT_TRUE(verifiesIndependently(key->publicPoint(), *out.authData, *out.clientData, *out.signature));
  }
}

// A backend's key signs through the same ceremony after the owner's check; a token that fails
// to sign is reported with its own message, never as the owner's refusal.
TEST_F(SignWithKeyTest, ABackendKeySignsAfterTheCheckAndItsFaultsKeepTheirMessage) {
  auto check = std::make_shared<testing::ScriptedUserCheck>();
  auto backend = std::make_shared<testing::FakeKeyBackend>(check);
  // The key is made by a backend holding the scripted check, so signing with it consults that
  // check.
  Result<DeviceKeyRef> key = backend->create(kHandle);
  ASSERT_TRUE(key.ok()) << key.error().message;
  const Outcome good = sign(secKeyOf(key.value()));
  ASSERT_FALSE(good.error) << good.error->message;
  EXPECT_TRUE(verifiesIndependently(key.value()->publicPoint(), *good.authData, *good.clientData, *good.signature));
  // One successful signature asked the owner exactly once.
  EXPECT_EQ(check->asked.load(), 1);

  // Faults and the scripted answer persist on the backend and the check, so each case sets both;
  // the last case's empty faults clear the absent-token fault left by the case before it.
  const struct {
    const char* name;
    testing::FakeKeyBackend::Faults faults;
    UserCheckOutcome answer;
    std::string message;
    ErrorKind kind;
  } cases[] = {
      {"token fails to sign",
       {.failSign = true},
       UserCheckOutcome::approved,
       "key token failed: scripted",
       ErrorKind::keyUnavailable},
      {"token absent",
       {.absent = true},
       UserCheckOutcome::approved,
       "key token not present",
       ErrorKind::keyUnavailable},
      {"owner refuses", {}, UserCheckOutcome::cancelled, "Failed to sign with touchId", ErrorKind::userCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend->setFaults(c.faults);
    check->outcome = c.answer;
    // Every case signs with the same key; only the faults and the answer change between cases.
    const Outcome out = sign(secKeyOf(key.value()));
    ASSERT_EQ(out.calls, 1);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message, c.message);
    EXPECT_EQ(out.error->kind, c.kind);
    EXPECT_FALSE(out.signature);
  }
}

// One message for every refusal of the user check; its kind and detail say which one it
// was, so that an application can tell the person what to do.
TEST_F(SignWithKeyTest, EachUserCheckRefusalSaysWhichCaseItWas) {
  // A check that gives the same answer for any prompt, so a case can script both the outcome and
  // its text.
  class Answering final : public UserCheck {
   public:
    explicit Answering(UserCheckAnswer answer) : answer_(std::move(answer)) {}
    UserCheckAnswer evaluate(std::string_view) override { return answer_; }

   private:
    UserCheckAnswer answer_;
  };
  // Every case expects the same message; only the kind and the detail differ. The null check
  // stands for no user check being installed.
  const struct {
    const char* name;
    std::shared_ptr<UserCheck> check;
    ErrorKind kind;
    const char* detail;
  } cases[] = {
      // The terminal check's answers, as it gives them.
      {"declined by the person",
       std::make_shared<Answering>(UserCheckAnswer{UserCheckOutcome::failed, "The owner declined"}),
       ErrorKind::userCancelled, "the person declined the user check"},
      {"cancelled by the person", makeFixedUserCheck(UserCheckOutcome::cancelled), ErrorKind::userCancelled,
       "the person cancelled the user check: The check was cancelled"},
      {"no terminal to ask on",
       std::make_shared<Answering>(UserCheckAnswer{UserCheckOutcome::unavailable, "No terminal to ask on"}),
       ErrorKind::userCheckUnavailable,
       "no terminal to ask the person on: the process has no controlling terminal (/dev/tty); run it from a "
       "terminal, or install a user check that asks another way"},
      {"none installed", nullptr, ErrorKind::userCheckUnavailable,
       "no user check is installed, so no signature can be approved: install one with Platform::install "
       "(makeTerminalUserCheck() or the application's own)"},
      {"the platform's default, which refuses", makeRefusingUserCheck(), ErrorKind::userCheckUnavailable,
       "no user check is installed, so no signature can be approved: install one with Platform::install "
       "(makeTerminalUserCheck() or the application's own)"},
      {"an application's check that cannot ask",
       std::make_shared<Answering>(UserCheckAnswer{UserCheckOutcome::unavailable, "The screen is locked"}),
       ErrorKind::userCheckUnavailable, "the user check could not ask the person: The screen is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh backend per case, because the check is given when the backend is made.
    auto backend = std::make_shared<testing::FakeKeyBackend>(c.check);
    Result<DeviceKeyRef> key = backend->create(kHandle);
    ASSERT_TRUE(key.ok()) << key.error().message;
    // Captures the log for this case only; the detail must appear as its single platform line.
    const LogCapture log;
    const Outcome out = sign(secKeyOf(key.value()));
    ASSERT_EQ(out.calls, 1);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message, "Failed to sign with touchId");
    EXPECT_EQ(out.error->kind, c.kind);
    EXPECT_EQ(out.error->detail, c.detail);
    EXPECT_EQ(log.platformLines(), std::vector<std::string>{c.detail});
  }
}

// A caller already on the signing queue signs where it is: nothing is posted, and the
// completion has run, with a signature that verifies, by the time signWithKey returns.
TEST_F(SignWithKeyTest, CallerOnTheQueueSignsInPlace) {
  const auto key = FakeSecKey::generate();
  Outcome out;
  SigningEnvironment env{settings_, "https://origin.example", &queue_};
  // Tells signWithKey that the caller already runs on the queue; the call is then made from inside
  // a queue thread to match.
  env.onQueue = true;
  // The expectations inside this work check that the completion ran synchronously, on the same
  // worker thread that called signWithKey.
  queue_.async([&] {
    signWithKey(env, key, "rp.example", bytesOf("chal"), "webauthn.get",
                [&out](auto handle, auto clientData, auto authData, auto signature, auto error) {
                  ++out.calls;
                  out.thread = std::this_thread::get_id();
                  out.keyHandle = std::move(handle);
                  out.clientData = std::move(clientData);
                  out.authData = std::move(authData);
                  out.signature = std::move(signature);
                  out.error = std::move(error);
                });
    EXPECT_EQ(out.calls, 1) << "the completion ran before signWithKey returned";
    EXPECT_EQ(out.thread, std::this_thread::get_id());
  });
  queue_.join();
  ASSERT_EQ(out.calls, 1);
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_TRUE(verifiesIndependently(key->publicPoint(), *out.authData, *out.clientData, *out.signature));
  // One signature advances the stored counter from 0 to 1.
  EXPECT_EQ(counter(), SettingValue(int64_t{1}));
}

// A ceremony that read the handle with the account (under its lock) passes it on; the
// settings are not asked for it again, so their copy does not matter here.
TEST_F(SignWithKeyTest, AHandleReadWithTheAccountIsUsedAsGiven) {
  // With the stored handle removed, reading it from the store would end in "Missing key handle!"
  // (as the failure cases show), so success here means the handle came from env.accountKeyHandle.
  ASSERT_TRUE(settings_->removeObjectForKey(keys::kKeyHandle).ok());
  const auto key = FakeSecKey::generate();
  Outcome out;
  SigningEnvironment env{settings_, "https://origin.example", &queue_};
  env.accountKeyHandle = "handle-read-with-the-account";
  signWithKey(env, key, "rp.example", bytesOf("chal"), "webauthn.get",
              [&out](auto handle, auto, auto authData, auto, auto error) {
                ++out.calls;
                out.keyHandle = std::move(handle);
                out.authData = std::move(authData);
                out.error = std::move(error);
              });
  queue_.join();
  ASSERT_EQ(out.calls, 1);
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(out.keyHandle, "handle-read-with-the-account");
  EXPECT_EQ(counter(), SettingValue(int64_t{1})) << "the counter still advances in the store";
}

TEST_F(SignWithKeyTest, EachSignatureCarriesTheNextCounter) {
  const auto key = FakeSecKey::generate();
  // Starting from the stored 0, signatures one, two and three must carry counters 1, 2 and 3.
  for (uint8_t expected = 1; expected <= 3; ++expected) {
    const Outcome out = sign(key);
    ASSERT_TRUE(out.authData);
    // Bytes 33 to 36 of authenticator data hold the signature counter, big-endian, after the
    // 32-byte relying-party ID hash and the flags byte; for expected 2 they read 00 00 00 02.
    EXPECT_EQ(Bytes(out.authData->begin() + 33, out.authData->begin() + 37), (Bytes{0, 0, 0, expected}));
    EXPECT_EQ(counter(), SettingValue(int64_t{expected}));
  }
}

TEST_F(SignWithKeyTest, RegistrationAuthDataCarriesTheKeyThatSigned) {
  const auto key = FakeSecKey::generate();
  const Outcome out = sign(key, "webauthn.create");
  ASSERT_TRUE(out.authData);
  // Registration authenticator data, with the attested credential data, is expected to be exactly
  // 168 bytes.
  ASSERT_EQ(out.authData->size(), 168u);
  const Bytes point = key->publicPoint();
  // Byte 0 of the exported point is the uncompressed-point prefix, so bytes 1 to 32 are the x
  // coordinate, which must sit at offset 101 of the authenticator data.
  EXPECT_EQ(Bytes(out.authData->begin() + 101, out.authData->begin() + 133),
            Bytes(point.begin() + 1, point.begin() + 33));
}

// One way a ceremony can fail: faults in the key, damage done to the store, the challenge to sign,
// and what is expected afterwards.
struct FailureCase {
  const char* name;
  FakeKeyFaults keyFaults;
  // Runs after SetUp has re-seeded the store, to break it for this case.
  std::function<void(MemorySettingsStore&)> prepare;
  Bytes challenge;
  const char* message;
  std::optional<SettingValue> counterAfter;  // what is stored under the counter afterwards
  bool onWorker;                             // completion ran on the signing queue
};

TEST_F(SignWithKeyTest, EveryFailureEndsInOneCompletionWithItsMessage) {
  const auto none = [](MemorySettingsStore&) {};
  // The counter left behind pins the order of checks. The public key is checked before the counter
  // is touched (still 0). The counter is read and stored before the handle, client data, algorithm
  // and signature (1 by then). 4294967295 is the largest value the four counter bytes can hold, so
  // it cannot advance. Only the owner's refusal completes on the worker; every earlier failure
  // completes on the caller's thread.
  const FailureCase cases[] = {
      {"no public key",
       {.noPublicKey = true},
       none,
       bytesOf("c"),
       "Missing public key!",
       SettingValue(int64_t{0}),
       false},
      {"public key not exportable",
       {.noExport = true},
       none,
       bytesOf("c"),
       "Missing public key!",
       SettingValue(int64_t{0}),
       false},
      {"no counter",
       {},
       [](auto& s) { (void)s.removeObjectForKey(keys::kKeyCounter); },
       bytesOf("c"),
       "Missing key counter!",
       std::nullopt,
       false},
      {"counter not a number",
       {},
       [](auto& s) { (void)s.setValue(keys::kKeyCounter, std::string("1")); },
       bytesOf("c"),
       "Missing key counter!",
       SettingValue(std::string("1")),
       false},
      {"counter exhausted",
       {},
       [](auto& s) { (void)s.setValue(keys::kKeyCounter, int64_t{4294967295}); },
       bytesOf("c"),
       "Key counter exhausted!",
       SettingValue(int64_t{4294967295}),
       false},
      {"counter cannot be stored",
       {},
       [](auto& s) { s.failNextWrite(); },
       bytesOf("c"),
       "Failed to store key counter!",
       SettingValue(int64_t{0}),
       false},
      {"no key handle",
       {},
       [](auto& s) { (void)s.removeObjectForKey(keys::kKeyHandle); },
       bytesOf("c"),
       "Missing key handle!",
       SettingValue(int64_t{1}),
       false},
      {"key handle not text",
       {},
       [](auto& s) { (void)s.setValue(keys::kKeyHandle, int64_t{4}); },
       bytesOf("c"),
       "Missing key handle!",
       SettingValue(int64_t{1}),
       false},
      {"challenge not UTF-8",
       {},
       none,
       Bytes{0xc3, 0x28},
       "Failed to generate client data!",
       SettingValue(int64_t{1}),
       false},
      {"algorithm unsupported",
       {.algorithmUnsupported = true},
       none,
       bytesOf("c"),
       "Error invalid algorithm!",
       SettingValue(int64_t{1}),
       false},
      {"owner refused",
       {.refuseSignature = true},
       none,
       bytesOf("c"),
       "Failed to sign with touchId",
       SettingValue(int64_t{1}),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the handle and counter, because the fixture and its store are shared by every case in
    // this loop.
    SetUp();
    c.prepare(*settings_);
    // Each case gets a fresh key carrying its own faults.
    const Outcome out = sign(FakeSecKey::generate(c.keyFaults), "webauthn.get", c.challenge);
    EXPECT_EQ(out.calls, 1);
    ASSERT_TRUE(out.error);
    // Every failure shares this domain and code; only the message and a kind other than none tell
    // them apart.
    EXPECT_EQ(out.error->domain, "signWithKey");
    EXPECT_EQ(out.error->code, 3);
    EXPECT_EQ(out.error->message, c.message);
    EXPECT_NE(out.error->kind, ErrorKind::none);
    // No partial result accompanies an error.
    EXPECT_FALSE(out.keyHandle || out.clientData || out.authData || out.signature);
    EXPECT_EQ(counter(), c.counterAfter);
    EXPECT_EQ(queue_.ranOnWorker(out.thread), c.onWorker);
    // A failure found before any work is posted completes on the test thread, before signWithKey
    // returns.
    if (!c.onWorker) {
      EXPECT_EQ(out.thread, std::this_thread::get_id());
    }
  }
}

// No fixture and no queue: the environment gets a null queue, and 8 threads sign 25 times each,
// starting from a stored counter of 100.
TEST(SignWithKeyConcurrencyTest, ManyThreadsGetDistinctCountersAndAllComplete) {
  auto settings = std::make_shared<MemorySettingsStore>();
  ASSERT_TRUE(settings->setValue(keys::kKeyHandle, std::string(kHandle)).ok());
  ASSERT_TRUE(settings->setValue(keys::kKeyCounter, int64_t{100}).ok());
  const auto key = FakeSecKey::generate();
  constexpr int kThreads = 8, kEach = 25;

  std::mutex mutex;
  std::multiset<uint32_t> counters;
  // Counted down in every completion, success or not, so wait() returns once all 200 have run,
  // whichever thread ran them.
  std::latch done(kThreads * kEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        signWithKey(
            SigningEnvironment{settings, "o", nullptr}, key, "rp", bytesOf("c"), "webauthn.get",
            [&](auto, auto, auto authData, auto, auto error) {
              EXPECT_FALSE(error);
              if (authData) {
                const Bytes& a = *authData;
                std::lock_guard lock(mutex);
                // Reassembles the counter from bytes 33 to 36, big-endian.
                counters.insert((uint32_t{a[33]} << 24) | (uint32_t{a[34]} << 16) | (uint32_t{a[35]} << 8) | a[36]);
              }
              done.count_down();
            });
      }
    });
  }
  // The signing threads are joined first; the latch then also covers any completion that finishes
  // on another thread.
  for (auto& t : threads) t.join();
  done.wait();
  EXPECT_EQ(counters.size(), size_t{kThreads * kEach});
  // The set keeps the multiset's size only if no counter was handed out twice.
  EXPECT_EQ(std::set<uint32_t>(counters.begin(), counters.end()).size(), counters.size());
  // 200 distinct values running from 101 to 300 mean every counter in that range was used exactly
  // once, and the store must end at 300.
  EXPECT_EQ(*counters.begin(), 101u);
  EXPECT_EQ(*counters.rbegin(), 100u + kThreads * kEach);
  EXPECT_EQ(settings->valueForKey(keys::kKeyCounter), SettingValue(int64_t{100 + kThreads * kEach}));
}

}  // namespace
}  // namespace orvane
