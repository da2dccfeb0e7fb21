// SPDX-License-Identifier: Apache-2.0
#include "platform/software_key_layer.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "platform/log.h"
#include "platform/p256.h"
#include "platform/testing/fake_key_layer.h"
#include "platform/testing/temp_dir.h"

namespace orvane {
namespace {

using testing::TempDir;

// Thirty-two bytes, the length createSignature accepts for this algorithm; the tests sign it as a
// digest and never hash it.
const Digest kDigest = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10,
                        0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20};

// A user check that gives a chosen answer and counts how often it was asked.
class CountingUserCheck : public UserCheck {
 public:
  // The outcome is fixed at construction, so a test chooses its answer by which instance it hands
  // to the layer.
  explicit CountingUserCheck(UserCheckOutcome outcome) : outcome_(outcome) {}
  UserCheckAnswer evaluate(std::string_view) override {
    ++asked;
    // Approvals carry an empty reason; every other outcome carries "said no", which the layer's
    // error text would include after its prefix.
    return {outcome_, outcome_ == UserCheckOutcome::approved ? "" : "said no"};
  }
  // Atomic so the count stays exact even if the layer asks from another thread; tests read it to
  // show whether a request reached the prompt.
  std::atomic<int> asked = 0;

 private:
  UserCheckOutcome outcome_;
};

class ThrowingUserCheck : public UserCheck {
 public:
  // Always throws, so a test can see how the layer treats a user check that throws instead of
  // answering.
  UserCheckAnswer evaluate(std::string_view) override { throw std::runtime_error("prompt crashed"); }
};

// Builds attributes that set only the private key's tag and permanence; other fields keep their
// defaults, which the layer accepts as a P-256 request.
KeyCreationAttributes attributesTagged(const std::string& tag, bool permanent = false) {
  KeyCreationAttributes attributes;
  attributes.privateKeyAttributes.applicationTag = tag;
  attributes.privateKeyAttributes.isPermanent = permanent;
  return attributes;
}

class SoftwareKeyLayerTest : public ::testing::Test {
 protected:
  // Each call opens a new layer over the same file, so a test can drop one layer and reopen to see
  // what the file kept.
  std::shared_ptr<KeyLayer> open(std::shared_ptr<UserCheck> check) const { return makeSoftwareKeyLayer(file_, check); }
  // The key is made under "rp.example" without isPermanent, so nothing reaches the file until a
  // test files it with itemAdd.
  SecKeyRef newKey(KeyLayer& layer) const {
    Result<SecKeyRef> key = layer.createRandomKey(attributesTagged("rp.example"));
    EXPECT_TRUE(key.ok());
    // EXPECT records the failure without stopping; callers get nullptr, and any use of it then
    // ends the test.
    return key.ok() ? key.value() : nullptr;
  }

  // The temporary directory holds the key file, so each test starts with no file at all.
  TempDir dir_;
  const std::filesystem::path file_ = dir_ / "keys.sqlite3";
  const std::shared_ptr<CountingUserCheck> approve_ = std::make_shared<CountingUserCheck>(UserCheckOutcome::approved);
};

TEST_F(SoftwareKeyLayerTest, ItemOperationsAnswerPlatformStatuses) {
  const auto layer = open(approve_);
  const SecKeyRef key = newKey(*layer);
  SecKeyRef found;
  EXPECT_EQ(layer->itemCopyMatching({.applicationTag = "H", .returnRef = true}, &found), errSecItemNotFound);
  EXPECT_EQ(layer->itemAdd({.applicationTag = "H", .valueRef = key}), errSecSuccess);
  EXPECT_EQ(layer->itemAdd({.applicationTag = "H", .valueRef = key}), errSecDuplicateItem);
  // A different key under a taken tag is refused too: the tag alone decides, not the key.
  EXPECT_EQ(layer->itemAdd({.applicationTag = "H", .valueRef = newKey(*layer)}), errSecDuplicateItem);
  EXPECT_EQ(layer->itemCopyMatching({.applicationTag = "H", .returnRef = true}, &found), errSecSuccess);
  ASSERT_TRUE(found);
  // Public points are compared because a private key exports nothing; equal points show the stored
  // key is the one filed.
  EXPECT_EQ(found->copyPublicKey()->copyExternalRepresentation(), key->copyPublicKey()->copyExternalRepresentation());
  EXPECT_EQ(layer->itemDelete({.applicationTag = "H"}), errSecSuccess);
  EXPECT_EQ(layer->itemDelete({.applicationTag = "H"}), errSecItemNotFound);
  EXPECT_EQ(layer->itemCopyMatching({.applicationTag = "H", .returnRef = true}, &found), errSecItemNotFound);
}

TEST_F(SoftwareKeyLayerTest, RefusesWhatItCannotServe) {
  const auto layer = open(approve_);
  // A key made outside this layer, a public key, an empty tag and a null key are all requests the
  // layer cannot serve.
  EXPECT_EQ(layer->itemAdd({.applicationTag = "H", .valueRef = testing::FakeSecKey::generate()}), errSecParam);
  EXPECT_EQ(layer->itemAdd({.applicationTag = "H", .valueRef = newKey(*layer)->copyPublicKey()}), errSecParam);
  EXPECT_EQ(layer->itemAdd({.applicationTag = "", .valueRef = newKey(*layer)}), errSecParam);
  EXPECT_EQ(layer->itemAdd({.applicationTag = "H", .valueRef = nullptr}), errSecParam);
  KeyCreationAttributes big = attributesTagged("t");
  big.keySizeInBits = 384;
  EXPECT_EQ(layer->createRandomKey(big).error().code, errSecParam);
  // A flag bit the layer does not know makes the whole request fail rather than being ignored.
  EXPECT_EQ(layer->createAccessControl(AccessControl::Protection::whenUnlockedThisDeviceOnly, 0x8000).error().code,
            errSecParam);
  const Result<AccessControl> control =
      layer->createAccessControl(AccessControl::Protection::whenUnlockedThisDeviceOnly,
                                 AccessControl::kPrivateKeyUsage | AccessControl::kBiometryAny);
  ASSERT_TRUE(control.ok());
  // The two known flags are combined into the single flags word the layer reports.
  EXPECT_EQ(control.value().flags, 0x40000002u);
}

TEST_F(SoftwareKeyLayerTest, FiledKeysOutliveTheLayerAndStillSign) {
  Bytes point;
  {
    const auto layer = open(approve_);
    const SecKeyRef key = newKey(*layer);
    // The point is copied out before the layer is destroyed at the end of the block, so it can be
    // compared after reopening.
    point = *key->copyPublicKey()->copyExternalRepresentation();
    ASSERT_EQ(layer->itemAdd({.applicationTag = "H", .valueRef = key}), errSecSuccess);
  }
  const auto reopened = open(approve_);
  SecKeyRef found;
  ASSERT_EQ(reopened->itemCopyMatching({.applicationTag = "H", .returnRef = true}, &found), errSecSuccess);
  EXPECT_EQ(*found->copyPublicKey()->copyExternalRepresentation(), point);
  // Signing after reopening shows the file held the usable private key, not just a reference to
  // it.
  const Result<Bytes> signature = found->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, kDigest);
  ASSERT_TRUE(signature.ok());
  Result<EvpPkey> verifier = p256::publicKeyFromPoint(point);
  ASSERT_TRUE(verifier.ok());
  EXPECT_TRUE(p256::verifyDigest(verifier.value().get(), kDigest, signature.value()));
}

TEST_F(SoftwareKeyLayerTest, SignsTheDigestItselfNotItsHash) {
  const auto layer = open(approve_);
  const SecKeyRef key = newKey(*layer);
  ASSERT_TRUE(key->isAlgorithmSupported(KeyOperationType::sign, KeyAlgorithm::ecdsaSignatureDigestX962SHA256));
  const Bytes message = bytesOf("authenticator data || client data hash");
  Digest digest{};
  unsigned int length = 0;
  // The digest is SHA-256 of the message, computed here so the layer receives exactly 32 bytes.
  ASSERT_EQ(EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);

  const Result<Bytes> signature = key->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, digest);
  ASSERT_TRUE(signature.ok());
  EXPECT_EQ(signature.value()[0], 0x30) << "DER SEQUENCE";

  // An ordinary ECDSA-with-SHA-256 verification of the message, from the exported point,
  // accepts it: the layer signed SHA-256(message) once.
  const std::optional<Bytes> point = key->copyPublicKey()->copyExternalRepresentation();
  ASSERT_TRUE(point);
  // 65 is one leading byte plus two 32-byte coordinates, the uncompressed X9.62 form of a P-256
  // point.
  ASSERT_EQ(point->size(), 65u);
  Result<EvpPkey> verifier = p256::publicKeyFromPoint(*point);
  ASSERT_TRUE(verifier.ok());
  const EvpMdCtx context(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, verifier.value().get()), 1);
  // EVP_DigestVerify hashes the message itself, so it accepts only a signature over
  // SHA-256(message); had the layer hashed the digest again, this would return 0.
  EXPECT_EQ(EVP_DigestVerify(context.get(), signature.value().data(), signature.value().size(), message.data(),
                             message.size()),
            1);
}

TEST_F(SoftwareKeyLayerTest, SignsOnlyWhenTheOwnerApproves) {
  struct Case {
    const char* name;
    std::shared_ptr<UserCheck> check;
    OSStatus status;  // errSecSuccess: a signature
  };
  const Case kCases[] = {
      {"approved", approve_, errSecSuccess},
      {"cancelled", std::make_shared<CountingUserCheck>(UserCheckOutcome::cancelled), errSecUserCanceled},
      {"failed", std::make_shared<CountingUserCheck>(UserCheckOutcome::failed), errSecAuthFailed},
      {"no user check", nullptr, errSecInteractionNotAllowed},
      {"nobody to ask", std::make_shared<CountingUserCheck>(UserCheckOutcome::unavailable),
       errSecInteractionNotAllowed},
      {"user check throws", std::make_shared<ThrowingUserCheck>(), errSecAuthFailed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh layer per case, since the user check is fixed when the layer is opened.
    const auto layer = open(c.check);
    const Result<Bytes> signature =
        newKey(*layer)->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, kDigest);
    if (c.status == errSecSuccess) {
      EXPECT_TRUE(signature.ok());
    } else {
      ASSERT_FALSE(signature.ok());
      // ASSERT stops this case before error() is read on a result that succeeded.
      EXPECT_EQ(signature.error().code, c.status);
    }
  }
}

TEST_F(SoftwareKeyLayerTest, HopelessRequestsDoNotAskTheOwner) {
  const auto layer = open(approve_);
  const SecKeyRef key = newKey(*layer);
  // One byte short of 32, so the length check must refuse it before any prompt.
  const Bytes shortDigest(31, 0);
  EXPECT_EQ(key->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, shortDigest).error().code, errSecParam);
  EXPECT_EQ(key->copyPublicKey()->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, kDigest).error().code,
            errSecParam);
  EXPECT_FALSE(
      key->copyPublicKey()->isAlgorithmSupported(KeyOperationType::sign, KeyAlgorithm::ecdsaSignatureDigestX962SHA256));
  // Zero asks shows that a wrong length and a public key are both refused before the user is
  // prompted.
  EXPECT_EQ(approve_->asked, 0);
}

TEST_F(SoftwareKeyLayerTest, KeyStaysWhileAnotherItemNamesIt) {
  const auto layer = open(approve_);
  const SecKeyRef key = newKey(*layer);
  ASSERT_EQ(layer->itemAdd({.applicationTag = "A", .valueRef = key}), errSecSuccess);
  ASSERT_EQ(layer->itemAdd({.applicationTag = "B", .valueRef = key}), errSecSuccess);
  // Deleting "A" must keep the key material, because "B" still names the same key.
  ASSERT_EQ(layer->itemDelete({.applicationTag = "A"}), errSecSuccess);
  SecKeyRef found;
  ASSERT_EQ(layer->itemCopyMatching({.applicationTag = "B", .returnRef = true}, &found), errSecSuccess);
  EXPECT_TRUE(found->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, kDigest).ok());
}

TEST_F(SoftwareKeyLayerTest, CreationTagIsNotAnItemTag) {
  const auto layer = open(approve_);
  ASSERT_TRUE(layer->createRandomKey(attributesTagged("rp.example", true)).ok());
  // Two permanent keys under one creation tag both succeed, so creation tags need not be unique.
  ASSERT_TRUE(layer->createRandomKey(attributesTagged("rp.example", true)).ok()) << "a second registration";
  SecKeyRef found;
  // The creation tag never becomes an item tag, so lookup finds nothing.
  EXPECT_EQ(layer->itemCopyMatching({.applicationTag = "rp.example", .returnRef = true}, &found), errSecItemNotFound);
}

// The private scalar as it sits in the file, read behind the layer's back.
Bytes storedPrivateScalar(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  // Read-only, so inspecting the file never changes what the layer sees.
  sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  const SqliteDb db(raw);
  sqlite3_stmt* rawStatement = nullptr;
  sqlite3_prepare_v2(db.get(), "SELECT private_key FROM keys", -1, &rawStatement, nullptr);
  const SqliteStmt statement(rawStatement);
  // Only the first row is read; no row gives an empty result, which tests take to mean no key is
  // stored.
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return {};
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(statement.get(), 0));
  Result<EvpPkey> key =
      p256::importPrivateKey(ByteSpan(data, static_cast<size_t>(sqlite3_column_bytes(statement.get(), 0))));
  if (!key.ok()) return {};
  BIGNUM* scalar = nullptr;
  EVP_PKEY_get_bn_param(key.value().get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar);
  const BigNum owned(scalar);
  Bytes bytes(32);
  // Padding to 32 keeps the length fixed even when the scalar starts with zero bytes, so size
  // checks of 32 hold for every key.
  BN_bn2binpad(owned.get(), bytes.data(), 32);
  return bytes;
}

bool containsHex(const std::string& text, ByteSpan bytes) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string lower, upper;
  for (const uint8_t b : bytes) {
    // High nibble then low nibble: byte 0xa7 becomes "a7" and "A7".
    lower += {kLower[b >> 4], kLower[b & 15]};
    upper += {kUpper[b >> 4], kUpper[b & 15]};
  }
  // The raw bytes are also searched, catching material written into text without any encoding.
  const std::string raw(bytes.begin(), bytes.end());
  return text.find(lower) != std::string::npos || text.find(upper) != std::string::npos ||
         text.find(raw) != std::string::npos;
}

TEST_F(SoftwareKeyLayerTest, DeletingATagAlsoDeletesAKeyMadeUnderItButNeverFiled) {
  // Its maker died between making the key and filing it.
  const auto layer = open(approve_);
  ASSERT_TRUE(layer->createRandomKey(attributesTagged("H", true)).ok());
  // A permanent key reaches the file at creation, before any itemAdd.
  EXPECT_EQ(storedPrivateScalar(file_).size(), 32u);
  // No item carries "H", so the delete falls back to the unfiled key made under that creation tag.
  EXPECT_EQ(layer->itemDelete({.applicationTag = "H"}), errSecSuccess);
  EXPECT_TRUE(storedPrivateScalar(file_).empty());
  // The fallback removed that key, so a second delete finds nothing.
  EXPECT_EQ(layer->itemDelete({.applicationTag = "H"}), errSecItemNotFound);

  // A key filed elsewhere is not touched by its creation tag.
  const auto kept = layer->createRandomKey(attributesTagged("K", true));
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(layer->itemAdd({.applicationTag = "OTHER", .valueRef = kept.value()}), errSecSuccess);
  // The key made under "K" is filed under "OTHER", so "K" no longer reaches it and the key stays.
  EXPECT_EQ(layer->itemDelete({.applicationTag = "K"}), errSecItemNotFound);
  SecKeyRef found;
  EXPECT_EQ(layer->itemCopyMatching({.applicationTag = "OTHER", .returnRef = true}, &found), errSecSuccess);
}

TEST_F(SoftwareKeyLayerTest, PrivateKeyNeverLeavesTheLayer) {
  const LogCapture capture;
  std::string everything;
  {
    // A cancelling check makes each signature fail, giving error texts to search for the key.
    const auto layer = open(std::make_shared<CountingUserCheck>(UserCheckOutcome::cancelled));
    const SecKeyRef key = newKey(*layer);
    EXPECT_FALSE(key->copyExternalRepresentation()) << "a private key exports nothing";
    ASSERT_EQ(layer->itemAdd({.applicationTag = "H", .valueRef = key}), errSecSuccess);
    everything += key->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, kDigest).error().message;
    // A three-byte digest gives the length error text too.
    everything += key->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, Bytes(3)).error().message;
  }
  const Bytes scalar = storedPrivateScalar(file_);
  ASSERT_EQ(scalar.size(), 32u);
  // A broken file makes the layer report; its reports must not carry the key either.
  {
    Bytes bytes = testing::readFileBytes(file_);
    // Flipping all bits of the byte at offset 100, just past SQLite's 100-byte header, damages the
    // file so that the layer's failure reports are captured as well.
    bytes[100] ^= 0xff;
    testing::writeFileBytes(file_, bytes);
    SecKeyRef found;
    const auto layer = open(approve_);
    (void)layer->itemCopyMatching({.applicationTag = "H", .returnRef = true}, &found);
  }
  // Log lines from both blocks, the working layer and the damaged file, join the error texts
  // before the search.
  for (const auto& line : capture.allLines()) everything += line + "\n";
  EXPECT_FALSE(containsHex(everything, scalar));
}

TEST_F(SoftwareKeyLayerTest, DeletedKeyLeavesNoTraceInTheFile) {
  const auto layer = open(approve_);
  ASSERT_EQ(layer->itemAdd({.applicationTag = "H", .valueRef = newKey(*layer)}), errSecSuccess);
  const Bytes scalar = storedPrivateScalar(file_);
  ASSERT_EQ(scalar.size(), 32u);
  const auto contains = [&](const Bytes& haystack) {
    // Searches the file's raw bytes, so the scalar must be gone from the whole file, not only
    // absent from the table.
    return std::search(haystack.begin(), haystack.end(), scalar.begin(), scalar.end()) != haystack.end();
  };
  EXPECT_TRUE(contains(testing::readFileBytes(file_)));
  ASSERT_EQ(layer->itemDelete({.applicationTag = "H"}), errSecSuccess);
  EXPECT_FALSE(contains(testing::readFileBytes(file_)));
  // The mode must remain 0600 after the layer's writes and deletes.
  EXPECT_EQ(testing::fileMode(file_), 0600u);
}

TEST_F(SoftwareKeyLayerTest, UnusableFileGivesIOStatusAndIsKept) {
  // The file exists but is not a key store, so opening it cannot succeed.
  testing::writeFileBytes(file_, bytesOf("not a key store"));
  const Bytes before = testing::readFileBytes(file_);
  const LogCapture capture;
  const auto layer = open(approve_);
  SecKeyRef found;
  EXPECT_EQ(layer->itemCopyMatching({.applicationTag = "H", .returnRef = true}, &found), errSecIO);
  EXPECT_EQ(layer->itemAdd({.applicationTag = "H", .valueRef = newKey(*layer)}), errSecIO);
  EXPECT_EQ(layer->itemDelete({.applicationTag = "H"}), errSecIO);
  EXPECT_FALSE(layer->createRandomKey(attributesTagged("rp", true)).ok());
  // Four failed operations, four platform log lines: one per failure.
  EXPECT_EQ(capture.platformLines().size(), 4u);
  // The unusable file is left exactly as it was, never replaced with a new store.
  EXPECT_EQ(testing::readFileBytes(file_), before);
}

}  // namespace
}  // namespace orvane
