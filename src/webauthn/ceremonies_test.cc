// SPDX-License-Identifier: Apache-2.0
// The standard mode through its public interface: the bytes a relying party verifies, the
// user-verified flag, the counter, and every refusal, each leaving the credentials as they were.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "encoding/base64url.h"
#include "formats/authenticator_formats.h"
#include "orvane/cbor.h"
#include "orvane/testing/fake_user_check.h"
#include "orvane/webauthn.h"
#include "platform/p256.h"
#include "platform/testing/scripted_user_check.h"
#include "platform/testing/temp_dir.h"

namespace orvane::webauthn {
namespace {

using nlohmann::json;
using orvane::testing::FakeUserCheck;
using orvane::testing::ScriptedUserCheck;
using orvane::testing::TempDir;

// The origin carries a port, and the client data must repeat it exactly. Its host,
// login.example.com, has example.com as a registrable suffix, so the relying party id in the
// options is accepted.
constexpr char kOrigin[] = "https://login.example.com:8443";
// Holds only base64url characters and no padding, so it must appear unchanged in the client data
// JSON.
constexpr char kChallenge[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// Invalid base64url gives empty bytes, so a test fails on the comparison that follows rather than
// on a missing optional. A JSON value that is not a string still throws from get.
Bytes decoded(const json& text) {
  std::optional<Bytes> bytes = base64urlDecoded(text.get<std::string>());
  return bytes.value_or(Bytes{});
}

// Turns bytes into text so client data can be compared byte for byte with the expected JSON.
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Offers -8 before -7, and the tests expect -7 back, so the authenticator must choose the
// algorithm it supports rather than the first one listed. The user id text comes back unchanged as
// the stored user handle.
json creationOptions() {
  return {{"rp", {{"id", "example.com"}, {"name", "Example"}}},
          {"user", {{"id", "dXNlci0x"}, {"name", "ann"}, {"displayName", "Ann"}}},
          {"challenge", kChallenge},
          {"pubKeyCredParams", {{{"type", "public-key"}, {"alg", -8}}, {{"type", "public-key"}, {"alg", -7}}}},
          {"authenticatorSelection", {{"residentKey", "required"}, {"userVerification", "preferred"}}},
          {"attestation", "none"}};
}

// Names no allowCredentials, so the get uses the discoverable credentials of example.com. It
// requires verification, which the default scripted outcome of verified satisfies.
json requestOptions() { return {{"challenge", kChallenge}, {"rpId", "example.com"}, {"userVerification", "required"}}; }

class WebAuthnTest : public ::testing::Test {
 protected:
  // Each test starts with its own authenticator over its own temporary state directory.
  void SetUp() override { authenticator_ = std::make_unique<Authenticator>(config()); }

  // Builds the config from the same directory and check each time, so a test can make a second
  // authenticator that reads the state the first one left on disk.
  AuthenticatorConfig config() {
    AuthenticatorConfig c;
    c.stateDirectory = dir_.path();
    c.userCheck = check_;
    return c;
  }

  // wait blocks until the operation ends. Default operation options mean no timeout is set here.
  Response create(const json& options, const std::string& origin = kOrigin, OperationOptions op = {}) {
    return authenticator_->create(origin, options.dump(), op).wait();
  }
  Response get(const json& options, const std::string& origin = kOrigin, OperationOptions op = {}) {
    return authenticator_->get(origin, options.dump(), op).wait();
  }
  // A failed creation is reported with its error code and message before the response text is
  // parsed.
  json created(const json& options = creationOptions()) {
    const Response r = create(options);
    EXPECT_TRUE(r.success) << r.errorCode << ": " << r.errorMessage;
    return json::parse(r.json);
  }

  // What a refusal must leave as it was: every credential with its counter, every key.
  std::string everything() {
    // Builds one comparable text from both the credential list and the key database, so a refusal
    // that touches either one changes the text.
    std::string out;
    // With no relying party argument, this lists the credentials of every relying party.
    Result<std::vector<Credential>> all = authenticator_->list();
    EXPECT_TRUE(all.ok());
    // If listing fails, the loop runs over nothing, and the missing lines make the comparison fail
    // as well.
    for (const Credential& c : all.ok() ? all.value() : std::vector<Credential>{}) {
      out += c.id + " " + c.rpId + " " + std::to_string(c.signCount) + "\n";
    }
    // Reads the key file directly and read-only, so keys left behind by a half-finished ceremony
    // show up even if the authenticator's interface would hide them.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((dir_ / "webauthn-keys.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      // Ordering by tag keeps the text the same from call to call however the rows are stored.
      if (sqlite3_prepare_v2(db, "SELECT tag FROM items ORDER BY tag", -1, &s, nullptr) == SQLITE_OK) {
        while (sqlite3_step(s) == SQLITE_ROW)
          out += std::string("key ") + reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) + "\n";
      }
      // Finalizing a null statement does nothing, so this also runs when prepare failed.
      sqlite3_finalize(s);
    }
    // Closed outside the open check, because SQLite can hand back a handle even when the open
    // fails, and closing a null handle does nothing.
    sqlite3_close(db);
    return out;
  }

  // Declared before the authenticator, so the authenticator is destroyed first and the directory
  // is removed only after it.
  TempDir dir_;
  // Shared with the authenticator through the config, so a test can change the outcome between
  // calls and the running authenticator sees the new one.
  std::shared_ptr<ScriptedUserCheck> check_ = [] {
    auto c = std::make_shared<ScriptedUserCheck>();
    c->outcome = UserCheckOutcome::verified;
    return c;
  }();
  std::unique_ptr<Authenticator> authenticator_;
};

struct AuthData {
  uint8_t flags = 0;
  uint32_t counter = 0;
  Digest rpIdHash{};
};

// Authenticator data starts with a 32-byte relying party id hash, one flags byte and a 4-byte
// counter, 37 bytes in all. Shorter input fails the expectation and returns zeros.
AuthData readAuthData(const Bytes& bytes) {
  AuthData a;
  EXPECT_GE(bytes.size(), 37u);
  if (bytes.size() < 37) return a;
  std::copy(bytes.begin(), bytes.begin() + 32, a.rpIdHash.begin());
  a.flags = bytes[32];
  // The counter is big-endian: bytes 00 00 00 02 give 2.
  a.counter = (uint32_t{bytes[33]} << 24) | (uint32_t{bytes[34]} << 16) | (uint32_t{bytes[35]} << 8) | bytes[36];
  return a;
}

// Rebuilds the signed message as authenticator data followed by SHA-256 of the client data. It
// then hashes that whole message and checks the signature over the digest with the P-256 key at
// the given point.
bool signatureVerifies(ByteSpan point, const Bytes& authData, const Bytes& clientData, const Bytes& signature) {
  Bytes message = authData;
  const Digest hash = formats::sha256(clientData);
  message.insert(message.end(), hash.begin(), hash.end());
  const Digest digest = formats::sha256(message);
  Result<EvpPkey> key = p256::publicKeyFromPoint(point);
  return key.ok() && p256::verifyDigest(key.value().get(), digest, signature);
}

TEST_F(WebAuthnTest, RegistrationIsStandardJsonWithNoneAttestationAndTheClientDataInItsOrder) {
  json options = creationOptions();
  // The options are wrapped under "publicKey" here, while other tests send them bare, so both
  // forms must be accepted.
  const json r = created(json{{"publicKey", options}});
  EXPECT_EQ(r["id"], r["rawId"]);
  EXPECT_EQ(r["type"], "public-key");
  EXPECT_EQ(r["authenticatorAttachment"], "platform");
  EXPECT_EQ(r["clientExtensionResults"], json::object());
  EXPECT_EQ(r["response"]["publicKeyAlgorithm"], -7);
  EXPECT_EQ(r["response"]["transports"], json::array({"internal"}));
  // The key order is checked as well as the values: type, challenge, origin, then crossOrigin.
  EXPECT_EQ(textOf(decoded(r["response"]["clientDataJSON"])),
            std::string(R"({"type":"webauthn.create","challenge":")") + kChallenge +
                R"(","origin":"https://login.example.com:8443","crossOrigin":false})");
  // Any '+', '/' or '=' means standard or padded base64 rather than unpadded base64url.
  for (const char* binary : {"clientDataJSON", "attestationObject", "authenticatorData", "publicKey"}) {
    const std::string text = r["response"][binary];
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << binary << " is not unpadded base64url";
  }

  const Bytes object = decoded(r["response"]["attestationObject"]);
  // Strict decoding also refuses CBOR that is valid but not in the expected encoding.
  CBORDecodeResult decodedObject = CBOR::decode(object, CBORDecodeMode::strict);
  ASSERT_TRUE(decodedObject.ok() && decodedObject.value());
  const CBOR& attestation = *decodedObject.value();
  ASSERT_TRUE(attestation["fmt"] && attestation["fmt"]->asText());
  EXPECT_EQ(*attestation["fmt"]->asText(), "none");
  ASSERT_TRUE(attestation["attStmt"] && attestation["attStmt"]->asMap());
  EXPECT_TRUE(attestation["attStmt"]->asMap()->empty()) << "\"none\" has an empty statement";
  ASSERT_TRUE(attestation["authData"] && attestation["authData"]->asBytes());
  const Bytes authData = *attestation["authData"]->asBytes();
  EXPECT_EQ(authData, decoded(r["response"]["authenticatorData"]));

  const AuthData a = readAuthData(authData);
  // The hash covers the relying party id, not the origin's host.
  EXPECT_EQ(a.rpIdHash, formats::sha256(Bytes{'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'}));
  // 0x01 | 0x04 | 0x40 gives 0x45.
  EXPECT_EQ(a.flags, 0x01 | 0x04 | 0x40) << "UP, UV and AT; BE and BS clear: the key never leaves the device";
  EXPECT_EQ(a.counter, 0u);
  const Bytes credentialId = decoded(r["rawId"]);
  // The credential id starts at offset 55: 37 bytes of header, a 16-byte AAGUID and a 2-byte id
  // length.
  ASSERT_GE(authData.size(), 55 + credentialId.size());
  EXPECT_EQ(Bytes(authData.begin() + 55, authData.begin() + 55 + static_cast<long>(credentialId.size())), credentialId);

  // Filtering by relying party id still finds the new credential.
  Result<std::vector<Credential>> kept = authenticator_->list("example.com");
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept.value().size(), 1u);
  EXPECT_EQ(kept.value()[0].id, r["id"]);
  // The user handle is kept as the base64url text from the options, not as decoded bytes.
  EXPECT_EQ(kept.value()[0].userHandle, "dXNlci0x");
  EXPECT_EQ(kept.value()[0].userName, "ann");
}

TEST_F(WebAuthnTest, DirectAttestationIsPackedSelfAttestationByTheCredentialKey) {
  json options = creationOptions();
  // With "direct", the attestation must be packed self-attestation signed by the credential key
  // itself.
  options["attestation"] = "direct";
  const json r = created(options);
  CBORDecodeResult decodedObject = CBOR::decode(decoded(r["response"]["attestationObject"]));
  ASSERT_TRUE(decodedObject.ok() && decodedObject.value());
  const CBOR& attestation = *decodedObject.value();
  EXPECT_EQ(*attestation["fmt"]->asText(), "packed");
  const CBOR* statement = attestation["attStmt"];
  ASSERT_TRUE(statement && statement->asMap());
  EXPECT_EQ(statement->asMap()->size(), 2u) << "alg and sig, no certificate";
  // The statement's algorithm must match the credential key, ES256.
  EXPECT_EQ((*statement)["alg"]->asInt64(), std::optional<int64_t>(-7));
  const Bytes spki = decoded(r["response"]["publicKey"]);
  // A P-256 SubjectPublicKeyInfo is 91 bytes: a 26-byte header and then the 65-byte uncompressed
  // point, so subspan(26) is the point.
  ASSERT_EQ(spki.size(), 91u);
  EXPECT_TRUE(signatureVerifies(ByteSpan(spki).subspan(26), *attestation["authData"]->asBytes(),
                                decoded(r["response"]["clientDataJSON"]), *(*statement)["sig"]->asBytes()));
}

TEST_F(WebAuthnTest, TheVerifiedFlagIsSetOnlyWhenTheCheckVerified) {
  for (const UserCheckOutcome outcome : {UserCheckOutcome::approved, UserCheckOutcome::verified}) {
    SCOPED_TRACE(static_cast<int>(outcome));
    check_->outcome = outcome;
    json options = creationOptions();
    // Distinct user ids give each round its own credential instead of replacing the previous one.
    options["user"]["id"] = outcome == UserCheckOutcome::approved ? "cHJlc2VudA" : "dmVyaWZpZWQ";
    const json r = created(options);
    const bool verified = outcome == UserCheckOutcome::verified;
    EXPECT_EQ(readAuthData(decoded(r["response"]["authenticatorData"])).flags & 0x04, verified ? 0x04 : 0);
    json request = requestOptions();
    // Set to "preferred" so the get succeeds when the check only approved; with "required" it
    // would be refused.
    request["userVerification"] = "preferred";
    request["allowCredentials"] = {{{"type", "public-key"}, {"id", r["id"]}}};
    const Response got = get(request);
    ASSERT_TRUE(got.success) << got.errorMessage;
    const json assertion = json::parse(got.json);
    const AuthData a = readAuthData(decoded(assertion["response"]["authenticatorData"]));
    // An assertion carries no attested credential data, so the flags are 0x05 (UP and UV) or 0x01
    // (UP only), never with 0x40.
    EXPECT_EQ(a.flags, verified ? 0x05 : 0x01);
  }
}

TEST_F(WebAuthnTest, TwoGetsInARowGiveIncreasingCountersThatAreKept) {
  const json r = created();
  const Bytes spki = decoded(r["response"]["publicKey"]);
  // Registration leaves the counter at 0, so each get must return a strictly larger value.
  uint32_t last = 0;
  for (int i = 0; i < 2; ++i) {
    const Response got = get(requestOptions());
    ASSERT_TRUE(got.success) << got.errorMessage;
    const json assertion = json::parse(got.json);
    EXPECT_EQ(assertion["id"], r["id"]);
    EXPECT_EQ(assertion["response"]["userHandle"], "dXNlci0x");
    EXPECT_EQ(textOf(decoded(assertion["response"]["clientDataJSON"])),
              std::string(R"({"type":"webauthn.get","challenge":")") + kChallenge +
                  R"(","origin":"https://login.example.com:8443","crossOrigin":false})");
    const Bytes authData = decoded(assertion["response"]["authenticatorData"]);
    const AuthData a = readAuthData(authData);
    EXPECT_GT(a.counter, last);
    last = a.counter;
    EXPECT_TRUE(signatureVerifies(ByteSpan(spki).subspan(26), authData,
                                  decoded(assertion["response"]["clientDataJSON"]),
                                  decoded(assertion["response"]["signature"])));
  }
  // On disk, for the next process.
  authenticator_ = std::make_unique<Authenticator>(config());
  // The second authenticator reads the counter back from the state directory. at throws if no
  // credential was kept.
  Result<std::vector<Credential>> kept = authenticator_->list();
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.value().at(0).signCount, last);
}

TEST_F(WebAuthnTest, RegisteringAUserAgainReplacesTheirCredentialAndRemoveTakesItsKey) {
  const json first = created();
  // Both creations use the same user id, so the second replaces the first.
  const json second = created();
  Result<std::vector<Credential>> kept = authenticator_->list();
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept.value().size(), 1u);
  EXPECT_EQ(kept.value()[0].id, second["id"]);
  // Exactly one credential with counter 0 and one key tagged "webauthn-" plus its id must remain;
  // the replaced credential's key must be gone too.
  EXPECT_EQ(everything(),
            second["id"].get<std::string>() + " example.com 0\nkey webauthn-" + second["id"].get<std::string>() + "\n");
  Result<bool> removed = authenticator_->remove(second["id"].get<std::string>());
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(removed.value());
  // Removal deletes both the credential and its key.
  EXPECT_EQ(everything(), "");
  removed = authenticator_->remove(first["id"].get<std::string>());
  ASSERT_TRUE(removed.ok());
  // The replaced credential is already gone, so removing it succeeds but reports that nothing was
  // removed.
  EXPECT_FALSE(removed.value());
}

// Every refusal gets its WebAuthn error and leaves every credential, counter and key as it was.
TEST_F(WebAuthnTest, RefusalsCarryTheirWebAuthnErrorAndChangeNothing) {
  // Gives the refusals something to leave unchanged, and supplies the id the excluded case refers
  // to.
  const json existing = created();
  struct Case {
    const char* name;
    bool creating;
    std::function<void(json&)> change;
    const char* origin;
    UserCheckOutcome outcome;
    const char* errorCode;
    std::string raw = {};  // sent instead of the options when set
  };
  const std::string id = existing["id"];
  // Each case changes one thing from the standard options. The oversized case adds 70 KiB, over
  // the 64 KiB limit, and the deeply nested case sends 5000 open and 5000 close brackets as raw
  // text.
  const std::vector<Case> cases = {
      {"wrong origin", false, [](json&) {}, "https://login.example.org", UserCheckOutcome::verified, "SecurityError"},
      {"rp.id not a suffix of the host", true, [](json& o) { o["rp"]["id"] = "other.com"; }, kOrigin,
       UserCheckOutcome::verified, "SecurityError"},
      {"rp.id a public suffix", true, [](json& o) { o["rp"]["id"] = "co.uk"; }, "https://shop.example.co.uk",
       UserCheckOutcome::verified, "SecurityError"},
      {"http to another host than localhost", true, [](json&) {}, "http://login.example.com",
       UserCheckOutcome::verified, "SecurityError"},
      {"verification required, presence only: create", true,
       [](json& o) { o["authenticatorSelection"]["userVerification"] = "required"; }, kOrigin,
       UserCheckOutcome::approved, "NotAllowedError"},
      {"verification required, presence only: get", false, [](json&) {}, kOrigin, UserCheckOutcome::approved,
       "NotAllowedError"},
      {"the owner declines", false, [](json&) {}, kOrigin, UserCheckOutcome::failed, "NotAllowedError"},
      {"an excluded credential", true,
       [id](json& o) {
         // A different user, so the refusal comes from the exclusion and not from replacing the
         // existing user.
         o["user"]["id"] = "b3RoZXI";
         o["excludeCredentials"] = {{{"type", "public-key"}, {"id", id}}};
       },
       kOrigin, UserCheckOutcome::verified, "InvalidStateError"},
      {"-7 missing", true,
       [](json& o) {
         // Offers only -257, so no algorithm the authenticator supports remains.
         o["pubKeyCredParams"] = {{{"type", "public-key"}, {"alg", -257}}};
       },
       kOrigin, UserCheckOutcome::verified, "NotSupportedError"},
      {"a challenge not in base64url", false, [](json& o) { o["challenge"] = "a+b/c=="; }, kOrigin,
       UserCheckOutcome::verified, "EncodingError"},
      {"a user id not in base64url", true, [](json& o) { o["user"]["id"] = "not base64url!"; }, kOrigin,
       UserCheckOutcome::verified, "EncodingError"},
      {"a challenge that is not text", false, [](json& o) { o["challenge"] = 42; }, kOrigin, UserCheckOutcome::verified,
       "TypeError"},
      {"no user", true, [](json& o) { o.erase("user"); }, kOrigin, UserCheckOutcome::verified, "TypeError"},
      {"malformed JSON", true, [](json&) {}, kOrigin, UserCheckOutcome::verified, "TypeError", "{\"rp\": {"},
      {"not an object", false, [](json&) {}, kOrigin, UserCheckOutcome::verified, "TypeError", "[1, 2]"},
      {"oversized JSON", true, [](json& o) { o["padding"] = std::string(70 * 1024, 'x'); }, kOrigin,
       UserCheckOutcome::verified, "TypeError"},
      {"nested too deeply", false, [](json&) {}, kOrigin, UserCheckOutcome::verified, "TypeError",
       "{\"challenge\": \"" + std::string(kChallenge) + "\", \"extensions\": " + std::string(5000, '[') +
           std::string(5000, ']') + "}"},
      {"an unknown credential", false,
       [](json& o) {
         // An id that is valid base64url but matches no stored credential.
         o["allowCredentials"] = {{{"type", "public-key"}, {"id", "dW5rbm93bg"}}};
       },
       kOrigin, UserCheckOutcome::verified, "NotAllowedError"},
      {"another relying party's credential", false, [](json& o) { o["rpId"] = "login.example.com"; }, kOrigin,
       UserCheckOutcome::verified, "NotAllowedError"},
      {"a roaming authenticator asked for", true,
       [](json& o) { o["authenticatorSelection"]["authenticatorAttachment"] = "cross-platform"; }, kOrigin,
       UserCheckOutcome::verified, "NotAllowedError"},
  };
  const std::string before = everything();
  ASSERT_NE(before, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json options = c.creating ? creationOptions() : requestOptions();
    if (c.creating) options["user"]["id"] = "bmV3";  // a new user: only the refusal keeps it from being made
    c.change(options);
    // The approved cases check that "required" verification is not met by presence alone.
    check_->outcome = c.outcome;
    const std::string text = c.raw.empty() ? options.dump() : c.raw;
    const Response r =
        c.creating ? authenticator_->create(c.origin, text).wait() : authenticator_->get(c.origin, text).wait();
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.errorCode, c.errorCode) << r.errorMessage;
    // A refusal returns no response JSON at all, not even partial JSON.
    EXPECT_TRUE(r.json.empty());
    EXPECT_EQ(everything(), before);
  }
}

TEST_F(WebAuthnTest, ACancelIsAnAbortAndADeadlineNotAllowedNeitherSigns) {
  const json existing = created();
  const std::string before = everything();
  // This check blocks until the operation is cancelled or times out, which holds each ceremony in
  // its owner step.
  auto waiting = std::make_shared<FakeUserCheck>(FakeUserCheck::Mode::wait);
  AuthenticatorConfig c = config();
  c.userCheck = waiting;
  // Shares the state directory with the fixture's authenticator, so everything() sees whatever
  // this one writes.
  Authenticator authenticator(c);
  for (const bool creating : {true, false}) {
    SCOPED_TRACE(creating ? "create" : "get");
    json options = creating ? creationOptions() : requestOptions();
    if (creating) options["user"]["id"] = "bmV3";
    const OperationFor<Response> op =
        creating ? authenticator.create(kOrigin, options.dump()) : authenticator.get(kOrigin, options.dump());
    while (waiting->waiting() == 0) std::this_thread::yield();
    // Cancelling must give AbortError with the cancelled kind.
    op.cancel();
    const Response r = op.wait();
    EXPECT_EQ(r.errorCode, "AbortError") << r.errorMessage;
    EXPECT_EQ(r.kind, ErrorKind::cancelled);
    EXPECT_EQ(everything(), before);

    // A 20 ms timeout expires while the check waits, and a deadline must give NotAllowedError
    // rather than AbortError.
    const Response late = creating
                              ? authenticator.create(kOrigin, options.dump(), {std::chrono::milliseconds(20)}).wait()
                              : authenticator.get(kOrigin, options.dump(), {std::chrono::milliseconds(20)}).wait();
    EXPECT_EQ(late.errorCode, "NotAllowedError") << late.errorMessage;
    EXPECT_EQ(everything(), before);
  }
}

}  // namespace
}  // namespace orvane::webauthn
