// SPDX-License-Identifier: Apache-2.0
#include "keystore/account_state.h"

#include <gtest/gtest.h>

#include "platform/settings_keys.h"
#include "platform/testing/fake_key_backend.h"
#include "platform/testing/fake_key_layer.h"
#include "platform/testing/memory_settings_store.h"
#include "platform/testing/scripted_user_check.h"

namespace orvane {
namespace {

using testing::FakeKeyLayer;
using testing::MemorySettingsStore;

class AccountStateTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeKeyLayer> keys_ = std::make_shared<FakeKeyLayer>();
  std::shared_ptr<MemorySettingsStore> settings_ = std::make_shared<MemorySettingsStore>();
  AccountState state_{settings_, keys_};

  // Registers as a ceremony does: a pending key, then the commit with the server's answer.
  std::string registerAccount(const std::string& user) {
    auto key = state_.makeKey();
    EXPECT_TRUE(key.ok());
    EXPECT_TRUE(state_.commitRegistration(key.value().handle, 1, user, "cred-" + user, "token-" + user).ok());
    return key.value().handle;
  }
};

TEST_F(AccountStateTest, ReadTellsNoAccountFromAnUnreadableStore) {
  const auto empty = state_.read();
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty.value().hasCredential);
  EXPECT_FALSE(empty.value().credentialId);

  settings_->setFailReads(true);
  const auto unreadable = state_.read();
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().code, AccountState::kUnreadable);
  EXPECT_EQ(unreadable.error().message, "Account state unreadable: The settings store cannot be read");
}

TEST_F(AccountStateTest, CommitStoresEverythingAtOnceAndDeletesTheReplacedKey) {
  const std::string first = registerAccount("alice");
  const std::string second = registerAccount("bob");

  const auto stored = settings_->snapshot();
  EXPECT_EQ(stored.at(std::string(keys::kKeyHandle)), SettingValue(second));
  EXPECT_EQ(stored.at(std::string(keys::kKeyCounter)), SettingValue(int64_t{1}));
  EXPECT_EQ(stored.at(std::string(keys::kCredentialId)), SettingValue(std::string("cred-bob")));
  EXPECT_EQ(stored.at(std::string(keys::kUsername)), SettingValue(std::string("bob")));
  EXPECT_EQ(stored.at(std::string(keys::kAccessToken)), SettingValue(std::string("token-bob")));
  EXPECT_FALSE(stored.contains(std::string(keys::kPendingKeys)));
  EXPECT_EQ(keys_->items().size(), 1u);
  EXPECT_TRUE(keys_->items().contains(second));
}

TEST_F(AccountStateTest, AFailedRegistrationLeavesTheAccountAndItsKeyAsTheyWere) {
  const std::string handle = registerAccount("alice");
  const auto before = settings_->snapshot();

  // Refused by the server: the ceremony discards its key.
  const auto refused = state_.makeKey();
  ASSERT_TRUE(refused.ok());
  state_.discardKey(refused.value().handle);
  EXPECT_EQ(settings_->snapshot(), before);

  // The store will not take the commit.
  const auto unstored = state_.makeKey();
  ASSERT_TRUE(unstored.ok());
  settings_->failNextWrite();
  const auto commit = state_.commitRegistration(unstored.value().handle, 1, "bob", "cred-bob", "token-bob");
  ASSERT_FALSE(commit.ok());
  EXPECT_EQ(commit.error().message, "Failed to store account state");
  state_.discardKey(unstored.value().handle);
  EXPECT_EQ(settings_->snapshot(), before);

  // The process died mid-registration: the next ceremony's read finds the key pending
  // (beside the layer the account's key is in), and its sweep deletes it.
  const auto orphan = state_.makeKey();
  ASSERT_TRUE(orphan.ok());
  const AccountState next(settings_, keys_);
  const auto account = next.read();
  ASSERT_TRUE(account.ok());
  EXPECT_EQ(account.value().pendingKeys, std::vector<std::string>{orphan.value().handle});
  EXPECT_EQ(account.value().keyLayer, keys_->protection().layerName());
  next.sweep(account.value());
  EXPECT_EQ(settings_->snapshot(), before);
  EXPECT_EQ(keys_->items().size(), 1u);
  EXPECT_TRUE(keys_->items().contains(handle));
}

TEST_F(AccountStateTest, MakeKeyRecordsNothingAndMakesNoKeyWhenTheStoreRefuses) {
  settings_->setFailWrites(true);
  const auto key = state_.makeKey();
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message, "Failed to store account state");
  EXPECT_TRUE(keys_->creations().empty());
}

TEST_F(AccountStateTest, ClearDeletesEveryKeyItMadeAndReportsWhatItCouldNot) {
  registerAccount("a");
  registerAccount("b");
  ASSERT_TRUE(state_.makeKey().ok());  // a registration that never finished
  ASSERT_TRUE(state_.clear().ok());
  EXPECT_TRUE(keys_->items().empty());
  EXPECT_TRUE(settings_->snapshot().empty());

  const std::string handle = registerAccount("c");
  keys_->setFaults({.deleteStatus = errSecIO});
  const auto cleared = state_.clear();
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error().code, AccountState::kKeyDeleteFailed);
  EXPECT_FALSE(state_.read().value().credentialId);
  // The key that could not go stays recorded, and goes at the next sweep.
  keys_->setFaults({});
  state_.sweep();
  EXPECT_TRUE(keys_->items().empty());
  EXPECT_TRUE(settings_->snapshot().empty());
}

TEST_F(AccountStateTest, WritesThatFailAreReportedNeverSilent) {
  registerAccount("alice");
  const auto before = settings_->snapshot();
  settings_->setFailWrites(true);
  for (const auto& result :
       {state_.commitLogin("alice", "cred-alice", "new-token"), state_.clearToken(), state_.clear()}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Failed to store account state");
  }
  EXPECT_EQ(settings_->snapshot(), before);
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// A process killed after its key was made and before any record of it reached the store
// leaves a key no pending handle names. The next start's sweep removes it, and every other
// key of the backend's own that the account does not use, but never the account's key nor
// a key the backend did not make; later sweeps of the same backend leave the token alone.
TEST(AccountStateSweepTest, TheFirstSweepRemovesKeysNoRecordNamesAndKeepsTheAccountsAndOthers) {
  auto settings = std::make_shared<testing::MemorySettingsStore>();
  auto check = std::make_shared<testing::ScriptedUserCheck>();
  auto keys = std::make_shared<testing::FakeKeyBackend>(check);
  AccountState state(settings, std::shared_ptr<KeyBackend>(keys));
  Result<PendingKey> made = state.makeKey();
  ASSERT_TRUE(made.ok()) << made.error().message;
  ASSERT_TRUE(state.commitRegistration(made.value().handle, 1, "alice", "cred", "token").ok());

  ASSERT_TRUE(keys->create("never-recorded").ok());
  keys->putForeignKey("someone-else");
  AccountState(settings, std::shared_ptr<KeyBackend>(keys)).sweep();
  EXPECT_EQ(keys->objects(), (std::vector<std::string>{made.value().handle, "someone-else"}));

  ASSERT_TRUE(keys->create("made-later").ok());
  AccountState(settings, std::shared_ptr<KeyBackend>(keys)).sweep();
  EXPECT_EQ(keys->objects().size(), 3u) << "once per backend and process, not at every ceremony";
}

TEST(AccountStateSweepTest, AKeyThatCannotBeMadeLeavesNothingPendingOrKept) {
  auto settings = std::make_shared<testing::MemorySettingsStore>();
  auto keys = std::make_shared<testing::FakeKeyBackend>(std::make_shared<testing::ScriptedUserCheck>());
  keys->setFaults({.failCreate = true});
  AccountState state(settings, std::shared_ptr<KeyBackend>(keys));
  Result<PendingKey> made = state.makeKey();
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().kind, ErrorKind::keyUnavailable);
  Result<Account> account = state.read();
  ASSERT_TRUE(account.ok());
  EXPECT_TRUE(account.value().pendingKeys.empty());
  EXPECT_TRUE(keys->objects().empty());
}

TEST(AccountStateSweepTest, AKeyHandleThatIsNotTextKeepsEveryKey) {
  auto settings = std::make_shared<testing::MemorySettingsStore>();
  auto keys = std::make_shared<testing::FakeKeyBackend>(std::make_shared<testing::ScriptedUserCheck>());
  ASSERT_TRUE(keys->create("the-account-key").ok());
  ASSERT_TRUE(settings->setValue(keys::kKeyHandle, int64_t{7}).ok());
  AccountState(settings, std::shared_ptr<KeyBackend>(keys)).sweep();
  EXPECT_EQ(keys->objects(), (std::vector<std::string>{"the-account-key"}));
}

}  // namespace
}  // namespace orvane
