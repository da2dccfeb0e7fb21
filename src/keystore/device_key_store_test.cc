// SPDX-License-Identifier: Apache-2.0
#include "keystore/device_key_store.h"

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/testing/fake_key_layer.h"
#include "platform/testing/memory_settings_store.h"

namespace orvane {
namespace {

using testing::FakeKeyLayer;
using testing::FakeSecKey;
using testing::MemorySettingsStore;

// Each test gets a fresh fake layer and memory store. The store is built from the layer, so
// storeKeyHandle() has a layer to file into. settings_ serves only to show that nothing is written
// there.
class DeviceKeyStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeKeyLayer> keys_ = std::make_shared<FakeKeyLayer>();
  std::shared_ptr<MemorySettingsStore> settings_ = std::make_shared<MemorySettingsStore>();
  DeviceKeyStore store_{keys_};
};

TEST_F(DeviceKeyStoreTest, CreateAsksForAnOwnerGuardedPermanentP256KeyTaggedWithItsHandle) {
  const auto key = store_.createSecurityKey("HANDLE-1");
  ASSERT_TRUE(key.ok()) << key.error().message;

  ASSERT_EQ(keys_->accessControlRequests().size(), 1u);
  // The raw flags value is compared as it stands. The creation's own access control below must
  // carry the same value.
  EXPECT_EQ(keys_->accessControlRequests()[0].flags, 0x40000002u);
  EXPECT_EQ(keys_->accessControlRequests()[0].protection, AccessControl::Protection::whenUnlockedThisDeviceOnly);
  ASSERT_EQ(keys_->creations().size(), 1u);
  const KeyCreationAttributes c = keys_->creations()[0];
  EXPECT_EQ(c.keyType, KeyCreationAttributes::KeyType::ec);
  EXPECT_EQ(c.keySizeInBits, 256);
  EXPECT_EQ(c.tokenId, KeyCreationAttributes::Token::secureEnclave);
  EXPECT_TRUE(c.privateKeyAttributes.isPermanent);
  EXPECT_EQ(c.privateKeyAttributes.applicationTag, "HANDLE-1");
  EXPECT_EQ(c.privateKeyAttributes.accessControl.flags, 0x40000002u);
  // A lookup right after creation gives back the very reference that was created.
  EXPECT_EQ(store_.getKeyHandle("HANDLE-1"), std::optional<SecKeyRef>(key.value()));
}

TEST_F(DeviceKeyStoreTest, StoreFilesUnderTheHandleAndNeverTouchesTheAccountState) {
  LogCapture log;
  const auto first = FakeSecKey::generate();
  const auto second = FakeSecKey::generate();
  ASSERT_TRUE(store_.storeKeyHandle(first, "A"));
  ASSERT_TRUE(store_.storeKeyHandle(second, "B"));

  EXPECT_EQ(store_.getKeyHandle("A"), SecKeyRef(first));
  EXPECT_EQ(store_.getKeyHandle("B"), SecKeyRef(second));
  // back() is the second add, the one filed under "B".
  const KeyItem add = keys_->adds().back();
  EXPECT_EQ(add.itemClass, ItemClass::key);
  EXPECT_EQ(add.applicationTag, "B");
  EXPECT_TRUE(settings_->snapshot().empty());
  // One line is logged for each successful filing, and no other line.
  EXPECT_EQ(log.platformLines(), (std::vector<std::string>{"store key success", "store key success"}));
}

TEST_F(DeviceKeyStoreTest, RefusedStoreFailsCreateWithItsOwnError) {
  FakeKeyLayer::Faults faults;
  // Every add is refused from here on, so both the direct filing and the filing inside
  // createSecurityKey() fail.
  faults.addStatus = errSecDuplicateItem;
  keys_->setFaults(faults);

  LogCapture log;
  EXPECT_FALSE(store_.storeKeyHandle(FakeSecKey::generate(), "x"));
  const auto created = store_.createSecurityKey("rp");
  ASSERT_FALSE(created.ok());
  // The create fails with the filing error of kind storage, not with the backend's creation error.
  EXPECT_EQ(created.error(), (Error{"SecKey", 1, "failed to store sec key", ErrorKind::storage}));
  // Neither failure logs anything, because "store key success" follows success only.
  EXPECT_TRUE(log.allLines().empty());
}

TEST_F(DeviceKeyStoreTest, CreateFailsCleanlyWhenTheLayerMakesNoKey) {
  const struct {
    const char* name;
    FakeKeyLayer::Faults faults;
  } cases[] = {
      {"access control refused", {.refuseAccessControl = true}},
      {"key generation refused", {.refuseCreate = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // setFaults() replaces the previous case's faults rather than adding to them.
    keys_->setFaults(c.faults);
    EXPECT_FALSE(store_.createSecurityKey("rp").ok());
    // Either refusal leaves no item behind in the layer.
    EXPECT_TRUE(keys_->items().empty());
  }
}

// Each case states whether the lookup finds the key, whether the delete answers true, and which
// debug lines are expected.
TEST_F(DeviceKeyStoreTest, LookupAndDeleteAnswerByStatus) {
  const struct {
    const char* name;
    FakeKeyLayer::Faults faults;
    bool found;
    bool deleted;
    std::vector<std::string> lines;
  } cases[] = {
      {"present", {}, true, true, {}},
      {"nothing matches",
       {.findStatus = errSecItemNotFound, .deleteStatus = errSecItemNotFound},
       false,
       true,
       {"key query failed ", "key query failed "}},
      {"layer fails",
       {.findStatus = errSecIO, .deleteStatus = errSecIO},
       false,
       false,
       {"key query failed ", "key query failed ", "delete key failed "}},
      {"success without a key", {.findGivesNoKey = true}, false, true, {"key query failed ", "key query failed "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults are cleared before putItem() so the setup item is stored even in a failing case. Only
    // then do the case's own faults apply.
    keys_->setFaults({});
    keys_->putItem("TAG", FakeSecKey::generate());
    keys_->setFaults(c.faults);
    LogCapture log;
    EXPECT_EQ(store_.getKeyHandle("TAG").has_value(), c.found);
    if (!c.found) {
      // findKey tells a missing key from a layer that failed, so no local fault reads as
      // "no key on this device".
      const auto found = store_.findKey("TAG");
      ASSERT_FALSE(found.ok());
      // Only errSecIO is kept; every other case, including a success without a key, reads as
      // errSecItemNotFound.
      EXPECT_EQ(found.error().code, c.faults.findStatus == errSecIO ? errSecIO : errSecItemNotFound);
    }
    EXPECT_EQ(store_.deleteKeyHandle("TAG"), c.deleted);
    // A missing key logs "key query failed " twice, once from getKeyHandle() and once from
    // findKey(). The delete line appears only when the delete answers false, so errSecItemNotFound
    // on delete adds none.
    EXPECT_EQ(log.debugLines(), c.lines);
  }
}

TEST_F(DeviceKeyStoreTest, QueriesCarryTheHandleAsText) {
  (void)store_.getKeyHandle("ABC");
  (void)store_.deleteKeyHandle("ABC");
  // Exactly one copy query and one delete query are sent, each carrying the handle as its text
  // tag. The copy query also asks for the key reference back.
  ASSERT_EQ(keys_->copyQueries().size(), 1u);
  EXPECT_EQ(keys_->copyQueries()[0].applicationTag, "ABC");
  EXPECT_TRUE(keys_->copyQueries()[0].returnRef);
  ASSERT_EQ(keys_->deleteQueries().size(), 1u);
  EXPECT_EQ(keys_->deleteQueries()[0].applicationTag, "ABC");
}

}  // namespace
}  // namespace orvane
