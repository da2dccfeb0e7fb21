// SPDX-License-Identifier: Apache-2.0
// The doubles other subsystems test against must behave like the real layer where it
// matters: real signatures, the platform's statuses, and faults that hit one call each.
#include <gtest/gtest.h>

#include "platform/testing/fake_key_layer.h"
#include "platform/testing/memory_settings_store.h"

namespace orvane::testing {
namespace {

// A fixed 32-byte digest, the size an ECDSA P-256 signature over SHA-256 expects.
const Bytes kDigest(32, 0x5a);

TEST(FakeKeyTest, SignatureVerifiesAgainstExportedPoint) {
  const auto key = FakeSecKey::generate();
  const SecKeyRef publicKey = key->copyPublicKey();
  ASSERT_TRUE(publicKey);
  const std::optional<Bytes> point = publicKey->copyExternalRepresentation();
  ASSERT_TRUE(point);
  // 65 bytes with a leading 0x04 is the uncompressed point form of P-256: one prefix byte and two
  // 32-byte coordinates.
  EXPECT_EQ(point->size(), 65u);
  EXPECT_EQ((*point)[0], 0x04);
  EXPECT_FALSE(key->copyExternalRepresentation()) << "a private key never exports";

  const Result<Bytes> signature = key->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, kDigest);
  ASSERT_TRUE(signature.ok());
  EXPECT_TRUE(key->verifies(kDigest, signature.value()));
  // The fake records each digest it was asked to sign, so callers' requests can be checked.
  EXPECT_EQ(key->signRequests(), std::vector<Bytes>{kDigest});
}

TEST(FakeKeyTest, EachFaultBreaksOneOperation) {
  const auto broken = [](FakeKeyFaults f) { return FakeSecKey::generate(f); };
  EXPECT_FALSE(broken({.noPublicKey = true})->copyPublicKey());
  // The noExport fault is carried over to the derived public key, so that key refuses to export.
  EXPECT_FALSE(broken({.noExport = true})->copyPublicKey()->copyExternalRepresentation());
  EXPECT_FALSE(broken({.algorithmUnsupported = true})
                   ->isAlgorithmSupported(KeyOperationType::sign, KeyAlgorithm::ecdsaSignatureDigestX962SHA256));
  const Result<Bytes> refused =
      broken({.refuseSignature = true})->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, kDigest);
  ASSERT_FALSE(refused.ok());
  // A refused signature reports the cancelled-user status, as a declined user check would.
  EXPECT_EQ(refused.error().code, errSecUserCanceled);
}

TEST(FakeKeyLayerTest, AnswersWithPlatformStatusesAndRecordsQueries) {
  FakeKeyLayer layer;
  const Result<SecKeyRef> key = layer.createRandomKey({});
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(layer.itemAdd({.applicationTag = "T", .valueRef = key.value()}), errSecSuccess);
  // A second add under the same tag is refused, not replaced, but it is still recorded in adds().
  EXPECT_EQ(layer.itemAdd({.applicationTag = "T", .valueRef = key.value()}), errSecDuplicateItem);
  SecKeyRef found;
  EXPECT_EQ(layer.itemCopyMatching({.applicationTag = "T", .returnRef = true}, &found), errSecSuccess);
  EXPECT_EQ(found, key.value());
  EXPECT_EQ(layer.itemDelete({.applicationTag = "T"}), errSecSuccess);
  EXPECT_EQ(layer.itemDelete({.applicationTag = "T"}), errSecItemNotFound);
  EXPECT_EQ(layer.itemCopyMatching({.applicationTag = "T", .returnRef = true}, &found), errSecItemNotFound);
  // Both copy-matching calls are recorded, including the one that found nothing.
  ASSERT_EQ(layer.copyQueries().size(), 2u);
  EXPECT_TRUE(layer.copyQueries()[0].returnRef);
  EXPECT_EQ(layer.adds().size(), 2u);
}

TEST(FakeKeyLayerTest, InjectedStatusesWin) {
  FakeKeyLayer layer;
  layer.putItem("T", FakeSecKey::generate());
  // Each injected status replaces that call's normal outcome, even though tag "T" exists.
  layer.setFaults({.addStatus = errSecIO, .findStatus = errSecInteractionNotAllowed, .deleteStatus = errSecAuthFailed});
  EXPECT_EQ(layer.itemAdd({.applicationTag = "U", .valueRef = FakeSecKey::generate()}), errSecIO);
  SecKeyRef found;
  EXPECT_EQ(layer.itemCopyMatching({.applicationTag = "T", .returnRef = true}, &found), errSecInteractionNotAllowed);
  // The find returns before writing found, so it stays empty.
  EXPECT_FALSE(found);
  EXPECT_EQ(layer.itemDelete({.applicationTag = "T"}), errSecAuthFailed);
  // Only "T" remains, because the add of "U" and the delete of "T" were both failed by the
  // injected statuses.
  EXPECT_EQ(layer.items().size(), 1u);

  layer.setFaults({.refuseAccessControl = true, .refuseCreate = true});
  EXPECT_FALSE(layer.createAccessControl(AccessControl::Protection::whenUnlockedThisDeviceOnly, 0).ok());
  EXPECT_FALSE(layer.createRandomKey({}).ok());
}

TEST(MemorySettingsStoreTest, FailNextWriteHitsOneWriteOnly) {
  MemorySettingsStore store;
  store.failNextWrite();
  EXPECT_FALSE(store.setValue("a", int64_t{1}).ok());
  // The failed write stored nothing.
  EXPECT_FALSE(store.valueForKey("a"));
  EXPECT_TRUE(store.setValue("a", int64_t{1}).ok());
  store.setFailReads(true);
  EXPECT_FALSE(store.valueForKey("a"));
  // With reads failing, an increment also fails, with kStoreFailure, since it must read the
  // counter first.
  EXPECT_EQ(store.incrementCounter("a").error().code, SettingsStore::kStoreFailure);
  store.setFailReads(false);
  // Once reads work again the stored 1 advances to 2, so the earlier failures changed nothing.
  EXPECT_EQ(store.incrementCounter("a").value(), 2u);
}

}  // namespace
}  // namespace orvane::testing
