// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <thread>

#include "orvane/testing.h"

namespace orvane::testing {
namespace {

// A fresh check per case keeps asked() at exactly one, so the count and lastPrompt() reflect only
// that case's single evaluate call.
TEST(FakeUserCheckTest, AnswersWhatItIsSetTo) {
  const std::pair<FakeUserCheck::Mode, UserCheckOutcome> cases[] = {
      {FakeUserCheck::Mode::approve, UserCheckOutcome::approved},
      {FakeUserCheck::Mode::decline, UserCheckOutcome::failed},
      {FakeUserCheck::Mode::cancel, UserCheckOutcome::cancelled},
      {FakeUserCheck::Mode::unavailable, UserCheckOutcome::unavailable},
  };
  for (const auto& [mode, outcome] : cases) {
    FakeUserCheck check(mode);
    EXPECT_EQ(check.evaluate("sign?").outcome, outcome);
    EXPECT_EQ(check.asked(), 1);
    EXPECT_EQ(check.lastPrompt(), "sign?");
  }
}

TEST(FakeUserCheckTest, WaitsUntilReleasedOrStopped) {
  FakeUserCheck check(FakeUserCheck::Mode::wait);
  std::stop_source stop;
  UserCheckAnswer released, stopped;
  // A default-constructed std::stop_token has no stop state, so this first call can only end
  // through release().
  std::jthread first([&] { released = check.evaluate("a", std::stop_token()); });
  std::jthread second([&] { stopped = check.evaluate("b", stop.get_token()); });
  while (check.waiting() < 2) std::this_thread::yield();
  // Only the second call's token stops: it must come back cancelled while the first call keeps
  // waiting.
  stop.request_stop();
  second.join();
  EXPECT_EQ(stopped.outcome, UserCheckOutcome::cancelled);
  // Released only after the stopped thread has joined, so the release cannot be what ended the
  // second wait.
  check.release(UserCheckOutcome::approved);
  first.join();
  EXPECT_EQ(released.outcome, UserCheckOutcome::approved);
  EXPECT_EQ(check.evaluate("c").outcome, UserCheckOutcome::approved) << "released stays released";
}

// Rebuilds a public EVP_PKEY on P-256 ("prime256v1" is OpenSSL's name for it) from the point the
// key reports, then runs ECDSA verification over the digest as given, without hashing it again.
bool verifies(const DeviceKey& key, ByteSpan digest, ByteSpan signature) {
  // The signature checks with the public point the key gives out.
  EVP_PKEY* pkey = nullptr;
  {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY_fromdata_init(ctx);
    Bytes point = key.publicPoint();
    // A writable array because OSSL_PARAM_construct_utf8_string takes char*; the size 0 passed
    // below makes OpenSSL take the length from the terminating NUL.
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("group", group, 0),
                           OSSL_PARAM_construct_octet_string("pub", point.data(), point.size()), OSSL_PARAM_END};
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  // A null context yields false without calling verify; EVP_PKEY_verify returns 1 only for a good
  // signature, and both 0 and negative results count as false.
  const bool good = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return good;
}

TEST(FakeKeyBackendTest, SignsWithRealKeysAfterTheOwnersCheck) {
  auto check = std::make_shared<FakeUserCheck>();
  FakeKeyBackend keys(check);
  const DeviceKeyRef key = keys.create("k").value();
  // A second create with an id already in use fails rather than replacing the first key.
  EXPECT_FALSE(keys.create("k").ok()) << "an id is taken once";
  // 32 bytes of value 7, the size of a SHA-256 digest; sign() takes it as an already-hashed
  // message.
  const Bytes digest(32, 7);
  const auto signature = key->sign(digest);
  ASSERT_TRUE(signature.ok());
  EXPECT_TRUE(verifies(*key, digest, signature.value()));
  // One owner prompt per successful signature.
  EXPECT_EQ(check->asked(), 1);

  // A declined check maps to userCancelled and an unavailable one to userCheckUnavailable; neither
  // yields a signature, which is why signatures() below is still 1.
  check->setMode(FakeUserCheck::Mode::decline);
  EXPECT_EQ(key->sign(digest).error().kind, ErrorKind::userCancelled);
  check->setMode(FakeUserCheck::Mode::unavailable);
  EXPECT_EQ(key->sign(digest).error().kind, ErrorKind::userCheckUnavailable);
  EXPECT_EQ(keys.signatures(), 1);
}

TEST(FakeKeyBackendTest, HasTheFaultsOfAKeyToken) {
  auto check = std::make_shared<FakeUserCheck>();
  FakeKeyBackend keys(check);
  const DeviceKeyRef key = keys.create("k").value();
  const Bytes digest(32, 1);

  // Each setFaults call replaces the whole set: later cases leave failCreate unset, and the slow
  // sign at the end succeeds only because absent is no longer on.
  keys.setFaults({.failCreate = true});
  EXPECT_EQ(keys.create("other").error().kind, ErrorKind::keyUnavailable);
  EXPECT_EQ(keys.objects(), std::vector<std::string>{"k"}) << "a failed create makes nothing";

  keys.setFaults({.failSign = true});
  EXPECT_EQ(key->sign(digest).error().kind, ErrorKind::keyUnavailable);

  keys.setFaults({.absent = true});
  EXPECT_EQ(keys.find("k").error().kind, ErrorKind::keyUnavailable);
  EXPECT_EQ(key->sign(digest).error().kind, ErrorKind::keyUnavailable);
  // The absent fault also shows through protection(), not only through failing calls.
  EXPECT_FALSE(keys.protection().tokenPresent);

  keys.setFaults({.slow = true});
  std::stop_source stop;
  // Given a value first so the threads overwrite a valid Result and a leftover default cannot be
  // mistaken for a result.
  Result<Bytes> stopped = Bytes(), released = Bytes();
  std::jthread a([&] { stopped = key->sign(digest, stop.get_token()); });
  std::jthread b([&] { released = key->sign(digest); });
  while (keys.waiting() < 2) std::this_thread::yield();
  stop.request_stop();
  a.join();
  // A stopped slow sign reports keyUnavailable, not a cancel kind.
  EXPECT_EQ(stopped.error().kind, ErrorKind::keyUnavailable);
  keys.releaseSlow();
  b.join();
  EXPECT_TRUE(released.ok());
}

TEST(MemorySettingsStoreTest, UpdateIsAllOrNothing) {
  MemorySettingsStore store;
  ASSERT_TRUE(store.setValue("a", std::string("1")).ok());
  const SettingsStore::KeyValue values[] = {{"b", int64_t{2}}, {"c", true}};
  const std::string_view removals[] = {"a"};
  store.failNextWrite();
  EXPECT_EQ(store.update(values, removals).error().code, SettingsStore::kStoreFailure);
  EXPECT_EQ(store.snapshot().size(), 1u) << "a failed update changes nothing";
  ASSERT_TRUE(store.update(values, removals).ok());
  EXPECT_EQ(store.snapshot(), (std::map<std::string, SettingValue>{{"b", int64_t{2}}, {"c", true}}));
  EXPECT_EQ(store.writeCount(), 2u);

  store.setFailReads(true);
  EXPECT_FALSE(store.valueForKey("b"));
  EXPECT_EQ(store.readValue("b").error().code, SettingsStore::kStoreFailure);
}

TEST(MemorySettingsStoreTest, CounterKeepsItsLimits) {
  MemorySettingsStore store;
  EXPECT_EQ(store.incrementCounter("n").error().code, SettingsStore::kCounterMissing);
  ASSERT_TRUE(store.setValue("n", int64_t{41}).ok());
  EXPECT_EQ(store.incrementCounter("n").value(), 42u);
  ASSERT_TRUE(store.setValue("n", int64_t{4294967295}).ok());
  EXPECT_EQ(store.incrementCounter("n").error().code, SettingsStore::kCounterExhausted);
  ASSERT_TRUE(store.setValue("n", std::string("7")).ok());
  EXPECT_EQ(store.incrementCounter("n").error().code, SettingsStore::kCounterMissing);
}

}  // namespace
}  // namespace orvane::testing
