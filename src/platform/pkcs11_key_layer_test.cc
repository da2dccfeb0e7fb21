// SPDX-License-Identifier: Apache-2.0
// The key layer on real tokens: a SoftHSM2 token per test, and a software TPM 2.0 behind
// tpm2-pkcs11. The token's own view is checked through the module directly, not only through
// the layer.

#include "platform/pkcs11_key_layer.h"

#include <gtest/gtest.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <atomic>
#include <latch>
#include <thread>

#include "platform/log.h"
#include "platform/p256.h"
#include "platform/testing/key_tokens.h"
#include "platform/testing/raw_token.h"
#include "platform/testing/scripted_user_check.h"
#include "platform/uuid.h"

namespace orvane {

// gtest uses this overload to print an Error in a failed expectation, as {domain, code, message};
// the error's kind is not printed, so two errors differing only in kind print alike.
void PrintTo(const Error& e, std::ostream* out) {
  *out << "{" << e.domain << ", " << e.code << ", " << e.message << "}";
}

namespace {

using testing::KeyToken;

// A fixed 32-byte value, the length of a SHA-256 digest, signed in every test and checked again by
// verifies(); its bytes are simply counting values.
const Digest kDigest = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10,
                        0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20};

using testing::ScriptedUserCheck;

// A PIN provider that counts its calls and answers what the test sets.
struct CountedPins {
  // asked and pin live behind shared pointers, so the lambda in provider() captures the pointers
  // and not copies: the test can change the answer or read the count after a layer already holds
  // the provider, and every provider made from one CountedPins shares both.
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::optional<std::string>> pin = std::make_shared<std::optional<std::string>>();
  std::shared_ptr<PinProvider> provider() const {
    // Each call counts first and then answers; an empty optional stands for a user who gives no
    // PIN. The string_view argument is ignored.
    return makeCallbackPinProvider([asked = asked, pin = pin](std::string_view) {
      ++*asked;
      return *pin;
    });
  }
};

// Attributes for createRandomKey: the tag becomes the key's creation tag, and isPermanent asks for
// a key kept on the token.
KeyCreationAttributes permanentKey(const std::string& tag) {
  KeyCreationAttributes attributes;
  attributes.privateKeyAttributes.applicationTag = tag;
  attributes.privateKeyAttributes.isPermanent = true;
  return attributes;
}

// Checks the signature in software against the public point the key itself reports, so it proves
// the token signed kDigest with that very key. It is false when the key exports no point or the
// point does not parse as P-256.
bool verifies(const SecKeyRef& key, ByteSpan signature) {
  const auto point = key->copyPublicKey()->copyExternalRepresentation();
  if (!point) return false;
  Result<EvpPkey> publicKey = p256::publicKeyFromPoint(*point);
  return publicKey.ok() && p256::verifyDigest(publicKey.value().get(), kDigest, signature);
}

// The token as the module shows it, in a logged-in session of its own.
class RawSession {
 public:
  // Each failing step returns early and leaves session_ invalid, so ready() is false. Only the
  // first of at most eight slots that hold a token is used, and this object loads its own instance
  // of the module, apart from the layer.
  RawSession(const std::string& modulePath, const std::string& pin) {
    module_ = p11_kit_module_load(modulePath.c_str(), 0);
    if (module_ == nullptr || p11_kit_module_initialize(module_) != CKR_OK) return;
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    // CK_TRUE lists only slots with a token present; count goes in as the array's capacity (8) and
    // comes back as the number of slots found.
    if (module_->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) return;
    if (module_->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_) != CKR_OK) {
      return;
    }
    module_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
  }
  // The session is closed before the module is finalised and released; a null module_ means
  // loading failed and there is nothing to undo.
  ~RawSession() {
    if (module_ == nullptr) return;
    if (session_ != CK_INVALID_HANDLE) module_->C_CloseSession(session_);
    p11_kit_module_finalize(module_);
    p11_kit_module_release(module_);
  }
  bool ready() const { return session_ != CK_INVALID_HANDLE; }

  // Finds objects whose CKA_ID equals the bytes of id, and of one class when klass is given. A
  // single C_FindObjects call returns at most 16 handles. count starts at 0, so a search that sets
  // nothing yields an empty list, and init and final are always paired so the session can search
  // again.
  std::vector<CK_OBJECT_HANDLE> objectsWithId(std::string_view id, std::optional<CK_OBJECT_CLASS> klass = {}) {
    std::vector<CK_ATTRIBUTE> query = {{CKA_ID, const_cast<char*>(id.data()), id.size()}};
    // &*klass points into the by-value parameter, which lives until the function returns, so the
    // template stays valid for the whole search.
    if (klass) query.push_back({CKA_CLASS, &*klass, sizeof *klass});
    std::vector<CK_OBJECT_HANDLE> found(16);
    CK_ULONG count = 0;
    module_->C_FindObjectsInit(session_, query.data(), query.size());
    module_->C_FindObjects(session_, found.data(), found.size(), &count);
    module_->C_FindObjectsFinal(session_);
    found.resize(count);
    return found;
  }

  // Reads one attribute into a 256-byte buffer and trims it to the length the module reports. On
  // failure value keeps its 256 zero bytes and the CK_RV tells why, e.g. CKR_ATTRIBUTE_SENSITIVE;
  // a boolean attribute comes back as one byte.
  CK_RV read(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes& value) {
    value.assign(256, 0);
    CK_ATTRIBUTE attribute{type, value.data(), value.size()};
    const CK_RV rv = module_->C_GetAttributeValue(session_, object, &attribute, 1);
    if (rv == CKR_OK) value.resize(attribute.ulValueLen);
    return rv;
  }

  // Destroys every object carrying this CKA_ID, both halves of a pair, without the layer knowing.
  void destroyAll(std::string_view id) {
    for (const CK_OBJECT_HANDLE object : objectsWithId(id)) module_->C_DestroyObject(session_, object);
  }

 private:
  CK_FUNCTION_LIST* module_ = nullptr;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
};

// Picks the token each parametrised test runs on; PrintTo and nameOf give the parameter and the
// generated test names readable forms.
enum class TokenKind { softHsm, tpm };
void PrintTo(TokenKind kind, std::ostream* out) { *out << (kind == TokenKind::softHsm ? "SoftHSM2" : "SoftwareTPM"); }

std::string nameOf(const ::testing::TestParamInfo<TokenKind>& info) {
  return info.param == TokenKind::softHsm ? "SoftHSM2" : "SoftwareTPM";
}

class Pkcs11KeyLayerTest : public ::testing::TestWithParam<TokenKind> {
 protected:
  // A SoftHSM2 token is made fresh and owned by the test (owned_ keeps it alive, token_ points at
  // it); the software TPM is shared by the process and only borrowed, so owned_ stays null. The
  // provider then answers with the token's right PIN unless a test changes it.
  void SetUp() override {
    if (GetParam() == TokenKind::softHsm) {
      auto token = testing::SoftHsmToken::create();
      ASSERT_TRUE(token.ok()) << token.error().message;
      owned_ = std::move(token).value();
      token_ = owned_.get();
    } else {
      auto token = testing::SoftwareTpm::shared();
      ASSERT_TRUE(token.ok()) << token.error().message;
      token_ = token.value();
    }
    *pins_.pin = token_->secrets().pin;
  }

  // An empty uri means the test token's own URI. Every layer made here shares one pin provider and
  // one user check, so their counts add up across layers.
  std::shared_ptr<KeyLayer> layer(const std::string& uri = {}) const {
    return makePkcs11KeyLayer(uri.empty() ? token_->uri() : uri, pins_.provider(), check_);
  }

  // A key made and filed under kHandle, as the key store does it.
  SecKeyRef filedKey(KeyLayer& keys) const {
    // The creation tag "rp.example" differs from kHandle, so filing has to move the key from its
    // temporary id to kHandle. A failure is recorded and null is returned for the caller to
    // assert.
    Result<SecKeyRef> key = keys.createRandomKey(permanentKey("rp.example"));
    EXPECT_TRUE(key.ok()) << key.error().message;
    if (!key.ok()) return nullptr;
    EXPECT_EQ(keys.itemAdd(KeyItem{ItemClass::key, kHandle, key.value()}), errSecSuccess);
    return key.value();
  }

  // The TPM may be shared by the tests of this process, so each test files its key under a
  // handle of its own.
  const std::string kHandle = randomUUIDString();
  std::unique_ptr<KeyToken> owned_;
  KeyToken* token_ = nullptr;
  CountedPins pins_;
  std::shared_ptr<ScriptedUserCheck> check_ = std::make_shared<ScriptedUserCheck>();
};

// Walks a key's life: filing, a refused second filing, lookup, one checked signature, the layer's
// protection report, the token's raw view of both halves, then deletion.
TEST_P(Pkcs11KeyLayerTest, KeyLivesOnTheTokenSignsAfterTheCheckAndGoesWithItsItem) {
  auto keys = layer();
  const SecKeyRef created = filedKey(*keys);
  ASSERT_TRUE(created);
  // Filing the same key under the same handle a second time is refused rather than done again.
  EXPECT_EQ(keys->itemAdd(KeyItem{ItemClass::key, kHandle, created}), errSecDuplicateItem);

  SecKeyRef found;
  ASSERT_EQ(keys->itemCopyMatching(KeyQuery{ItemClass::key, kHandle, true}, &found), errSecSuccess);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->copyExternalRepresentation()) << "a private key exports nothing";
  EXPECT_EQ(found->copyPublicKey()->copyExternalRepresentation(),
            created->copyPublicKey()->copyExternalRepresentation());
  Result<Bytes> signature = found->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, kDigest);
  ASSERT_TRUE(signature.ok()) << signature.error().message;
  EXPECT_TRUE(verifies(found, signature.value()));
  EXPECT_EQ(check_->asked.load(), 1);
  // Creating, filing, looking up and signing all touch private objects, yet the provider is asked
  // only once.
  EXPECT_EQ(pins_.asked->load(), 1) << "one login for the whole layer";

  const KeyProtection protection = keys->protection();
  EXPECT_EQ(protection.kind, KeyProtection::Kind::pkcs11);
  EXPECT_EQ(protection.tokenLabel, "orvane");
  // layerName() is the kind and the token label joined by a colon: "pkcs11" and "orvane" give
  // "pkcs11:orvane".
  EXPECT_EQ(protection.layerName(), "pkcs11:orvane");
  EXPECT_FALSE(protection.manufacturer.empty());
  EXPECT_FALSE(protection.model.empty());

  {
    // The raw session sits in its own block, so it is closed before the layer deletes the key
    // below.
    RawSession raw(token_->modulePath(), token_->secrets().pin);
    ASSERT_TRUE(raw.ready());
    // Exactly one private and one public object carry kHandle as CKA_ID, which shows itemAdd moved
    // both halves off the temporary id.
    const auto privates = raw.objectsWithId(kHandle, CKO_PRIVATE_KEY);
    ASSERT_EQ(privates.size(), 1u);
    EXPECT_EQ(raw.objectsWithId(kHandle, CKO_PUBLIC_KEY).size(), 1u);
    Bytes value;
    // SoftHSM2 keeps the scalar and refuses to show it; the TPM's module has no scalar to show.
    const CK_RV unreadable = raw.read(privates[0], CKA_VALUE, value);
    if (GetParam() == TokenKind::softHsm) {
      EXPECT_EQ(unreadable, CKR_ATTRIBUTE_SENSITIVE);
    } else {
      EXPECT_TRUE(unreadable == CKR_ATTRIBUTE_SENSITIVE || unreadable == CKR_ATTRIBUTE_TYPE_INVALID) << unreadable;
    }
    ASSERT_EQ(raw.read(privates[0], CKA_LABEL, value), CKR_OK);
    // The label now names the handle, not the creation tag "rp.example".
    EXPECT_EQ(std::string(value.begin(), value.end()), "orvane::" + kHandle) << "marked as this library's";
    // Each flag is read back as a single CK_TRUE byte.
    for (const CK_ATTRIBUTE_TYPE flag : {CKA_TOKEN, CKA_PRIVATE, CKA_SENSITIVE}) {
      ASSERT_EQ(raw.read(privates[0], flag, value), CKR_OK);
      EXPECT_EQ(value, Bytes{CK_TRUE}) << "attribute " << flag;
    }
    ASSERT_EQ(raw.read(privates[0], CKA_EXTRACTABLE, value), CKR_OK);
    EXPECT_EQ(value, Bytes{CK_FALSE});
  }

  EXPECT_EQ(keys->itemDelete(KeyQuery{ItemClass::key, kHandle, false}), errSecSuccess);
  // A second delete of the same handle finds nothing.
  EXPECT_EQ(keys->itemDelete(KeyQuery{ItemClass::key, kHandle, false}), errSecItemNotFound);
  EXPECT_EQ(keys->itemCopyMatching(KeyQuery{ItemClass::key, kHandle, true}, &found), errSecItemNotFound);
  RawSession raw(token_->modulePath(), token_->secrets().pin);
  ASSERT_TRUE(raw.ready());
  // Without a class, objectsWithId matches any object, so an empty list means neither half is
  // left.
  EXPECT_TRUE(raw.objectsWithId(kHandle).empty()) << "both objects are destroyed";
}

// A key made under the handle as its creation tag and never filed (the registration failed
// after making it) keeps its temporary id; deleting the handle removes it all the same, so
// nothing of it stays on the token.
TEST_P(Pkcs11KeyLayerTest, DeletingATagRemovesTheKeyMadeUnderItAndNeverFiled) {
  auto keys = layer();
  Result<SecKeyRef> made = keys->createRandomKey(permanentKey(kHandle));
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ(keys->itemDelete(KeyQuery{ItemClass::key, kHandle, false}), errSecSuccess);

  // A label that still contains kHandle anywhere would mean the key's temporary-id objects
  // survived, whatever their CKA_ID.
  testing::RawToken raw(token_->modulePath(), token_->secrets().pin);
  ASSERT_TRUE(raw.ready()) << raw.error();
  Result<std::vector<testing::RawToken::Object>> objects = raw.allObjects();
  ASSERT_TRUE(objects.ok()) << objects.error().message;
  for (const auto& object : objects.value()) {
    EXPECT_EQ(object.label.find(kHandle), std::string::npos) << "left on the token: " << object.id;
  }
}

// Both refusals fail the signature with the matching status, and neither counts as a token fault.
TEST_P(Pkcs11KeyLayerTest, RefusedCheckSignsNothing) {
  auto keys = layer();
  const SecKeyRef key = filedKey(*keys);
  ASSERT_TRUE(key);
  for (const auto& [outcome, status] : {std::pair{UserCheckOutcome::cancelled, errSecUserCanceled},
                                        std::pair{UserCheckOutcome::failed, errSecAuthFailed}}) {
    check_->outcome = outcome;
    Result<Bytes> signature = key->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, kDigest);
    ASSERT_FALSE(signature.ok());
    EXPECT_EQ(signature.error().code, status);
    EXPECT_FALSE(isKeyTokenFault(signature.error()));
  }
  // An operation already cancelled: the token key asks nobody and signs nothing.
  check_->outcome = UserCheckOutcome::approved;
  std::stop_source stop;
  stop.request_stop();
  // The count before the call; an unchanged count after it shows the check is never shown once
  // stop is requested.
  const int asked = check_->asked;
  Result<Bytes> stopped = key->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, kDigest, stop.get_token());
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().code, errSecUserCanceled);
  EXPECT_EQ(check_->asked, asked);
}

// Sixteen threads look the key up through a second layer and sign at the same time; every
// signature must verify.
TEST_P(Pkcs11KeyLayerTest, SixteenThreadsSignAtOnceWithOneLogin) {
  auto keys = layer();
  ASSERT_TRUE(filedKey(*keys));
  // A second layer on the same token, as a restarted process would have: it logs in itself.
  auto again = layer();
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Every thread waits here until all sixteen arrive, so their lookups and signatures overlap
      // as much as they can.
      start.arrive_and_wait();
      SecKeyRef key;
      // A failing thread simply returns, so good falls short and the EXPECT_EQ after the joins
      // reports it.
      if (again->itemCopyMatching(KeyQuery{ItemClass::key, kHandle, true}, &key) != errSecSuccess) return;
      Result<Bytes> signature = key->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, kDigest);
      if (signature.ok() && verifies(key, signature.value())) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads);
  // A token's login belongs to the process, so the second layer finds the token open.
  EXPECT_EQ(pins_.asked->load(), 1);
}

// The key's objects are destroyed behind the layer's back while the test still holds a reference:
// lookup then finds nothing, and signing with the old reference fails with the layer's own
// missing-key error.
TEST_P(Pkcs11KeyLayerTest, VanishedKeyIsNotFoundAndAHeldReferenceFailsCleanly) {
  auto keys = layer();
  const SecKeyRef key = filedKey(*keys);
  ASSERT_TRUE(key);
  {
    RawSession raw(token_->modulePath(), token_->secrets().pin);
    ASSERT_TRUE(raw.ready());
    raw.destroyAll(kHandle);
  }
  SecKeyRef found;
  EXPECT_EQ(keys->itemCopyMatching(KeyQuery{ItemClass::key, kHandle, true}, &found), errSecItemNotFound);
  Result<Bytes> signature = key->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, kDigest);
  ASSERT_FALSE(signature.ok());
  EXPECT_EQ(signature.error(), (Error{"KeyLayer", errSecItemNotFound, "The device key is missing"}));
}

// Each case makes its own layer from its URI and PIN; lookup, creation and itemCopyMatching must
// all fail with the same error. URI faults come from the domain "KeyLayer" with errSecParam and no
// kind, token faults from kKeyTokenErrorDomain with keyUnavailable.
TEST_P(Pkcs11KeyLayerTest, TokenFaultsComeBackAsClearErrors) {
  struct Case {
    const char* name;
    std::string uri;
    std::optional<std::string> pin;
    Error error;
  };
  const std::string module = token_->modulePath();
  // The "no such token" case names the real module but a token label that is not there; "no such
  // module" names a path that does not exist. Both end as "key token not present".
  const Case cases[] = {
      {"wrong PIN",
       token_->uri(),
       "000000",
       {kKeyTokenErrorDomain, errSecAuthFailed, "incorrect PIN", ErrorKind::keyUnavailable}},
      {"no PIN given",
       token_->uri(),
       std::nullopt,
       {kKeyTokenErrorDomain, errSecUserCanceled, "no PIN was given", ErrorKind::keyUnavailable}},
      {"no such token",
       "pkcs11:token=elsewhere?module-path=" + module,
       token_->secrets().pin,
       {kKeyTokenErrorDomain, errSecNotAvailable, "key token not present", ErrorKind::keyUnavailable}},
      {"no such module",
       "pkcs11:token=orvane?module-path=/nonexistent/libnothing.so",
       token_->secrets().pin,
       {kKeyTokenErrorDomain, errSecNotAvailable, "key token not present", ErrorKind::keyUnavailable}},
      {"not a pkcs11 URI",
       "https://example.com/",
       token_->secrets().pin,
       {"KeyLayer", errSecParam, "invalid key token URI: URI scheme must be 'pkcs11:'"}},
      {"no module named",
       "pkcs11:token=orvane",
       token_->secrets().pin,
       {"KeyLayer", errSecParam, "invalid key token URI: it names no module (module-path=...)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *pins_.pin = c.pin;
    // Captures the log lines written during this case so they can be searched below.
    const LogCapture quiet;
    auto keys = layer(c.uri);
    Result<std::optional<SecKeyRef>> found = keys->copyMatchingKey(KeyQuery{ItemClass::key, kHandle, true});
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), c.error);
    Result<SecKeyRef> made = keys->createRandomKey(permanentKey("rp.example"));
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), c.error);
    // With a null output itemCopyMatching returns only its status, which must equal the error's
    // code.
    EXPECT_EQ(keys->itemCopyMatching(KeyQuery{ItemClass::key, kHandle, true}, nullptr), c.error.code);
    // No captured line may contain the right PIN, including in the cases where that PIN was given.
    for (const std::string& line : quiet.allLines()) {
      EXPECT_EQ(line.find(token_->secrets().pin), std::string::npos) << "the PIN is never logged: " << line;
    }
  }
  // A refused PIN is asked for again next time (and refused without troubling the token),
  // and the right one then opens the token in the same layer.
  *pins_.pin = "000000";
  // A fresh layer with a wrong PIN: each of the two attempts asks the provider again (before + 2),
  // so a refused PIN is not kept.
  auto keys = layer();
  const int before = pins_.asked->load();
  for (int i = 0; i < 2; ++i) {
    Result<SecKeyRef> refused = keys->createRandomKey(permanentKey("rp.example"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "incorrect PIN");
  }
  EXPECT_EQ(pins_.asked->load(), before + 2);
  *pins_.pin = token_->secrets().pin;
  // The same layer then opens the token once the provider answers with the right PIN.
  Result<SecKeyRef> made = keys->createRandomKey(permanentKey("rp.example"));
  EXPECT_TRUE(made.ok()) << made.error().message;
}

// Runs every TEST_P on both tokens, named SoftHSM2 and SoftwareTPM through nameOf.
INSTANTIATE_TEST_SUITE_P(Tokens, Pkcs11KeyLayerTest, ::testing::Values(TokenKind::softHsm, TokenKind::tpm), nameOf);

// The TPM's resource manager going away is the nearest a test gets to pulling the chip:
// the signature that needs it fails through the result, and nothing crashes.
TEST(Pkcs11KeyLayerTpmTest, LosingTheTpmMidwayFailsTheSignatureCleanly) {
  auto tpm = testing::SoftwareTpm::shared();
  ASSERT_TRUE(tpm.ok()) << tpm.error().message;
  auto check = std::make_shared<ScriptedUserCheck>();
  const std::string pin = tpm.value()->secrets().pin;
  // The PIN is captured by value, so this provider always answers the TPM's right PIN.
  auto keys =
      makePkcs11KeyLayer(tpm.value()->uri(), makeCallbackPinProvider([pin](std::string_view) { return pin; }), check);
  Result<SecKeyRef> key = keys->createRandomKey(permanentKey("rp.example"));
  ASSERT_TRUE(key.ok()) << key.error().message;
  // The resource manager stops only after the key exists, so the signature is the first call that
  // needs the TPM once it is gone.
  tpm.value()->stopResourceManager();
  const LogCapture quiet;
  Result<Bytes> signature = key.value()->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, kDigest);
  EXPECT_FALSE(signature.ok());
  if (!signature.ok()) {
    // The failure must be reported as a token fault, not as a missing key or a refused check.
    EXPECT_TRUE(isKeyTokenFault(signature.error())) << signature.error().message;
  }
  // The layer is released before the resource manager starts again, and the restart is asserted,
  // because the TPM is shared with the other tests of this process.
  keys.reset();
  ASSERT_TRUE(tpm.value()->startResourceManager().ok());
}

}  // namespace
}  // namespace orvane
