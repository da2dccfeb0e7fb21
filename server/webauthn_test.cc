// SPDX-License-Identifier: Apache-2.0
// The parsers the server applies to untrusted device messages, and its access tokens.

#include "webauthn.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "crypto.h"
#include "encoding/base64url.h"
#include "formats/authenticator_formats.h"
#include "test_device.h"
#include "token.h"

namespace orvane::server {
namespace {

using testing::TestDevice;

// Joins byte vectors in order, so the tests can build CBOR and authenticator data by hand, with
// head bytes and members side by side.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Gives 32 bytes of one value, used where the parser reads an rpIdHash without comparing it.
Bytes bytes32(uint8_t fill) { return Bytes(32, fill); }

// Checks both the status and the exact message, so a refusal reached by another path fails the
// test even when its status agrees.
void expectRefused(const Error& error, int status, const std::string& message) {
  EXPECT_EQ(error.code, status);
  EXPECT_EQ(error.message, message);
}

// Parses a registration signed by the test device and checks every field: flags 0x41, a counter of
// 1, an all-zero AAGUID, the key handle's text bytes as credential id, and the device's public
// point.
TEST(AuthenticatorDataParserTest, ReadsEveryFieldOfRegistrationData) {
  TestDevice device;
  const auto m = device.sign(kTypeCreate, "abc", "example.com", "https://example.com");
  ASSERT_EQ(m.authData.size(), 168u);  // 37 + 16 + 2 + 36-character key handle + 77
  const auto parsed = parseAuthenticatorData(m.authData);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  const AuthenticatorData& d = parsed.value();
  EXPECT_EQ(d.rpIdHash, sha256(bytesOf("example.com")));
  EXPECT_EQ(d.flags, 0x41);
  EXPECT_EQ(d.signCount, 1u);
  ASSERT_TRUE(d.attested.has_value());
  EXPECT_TRUE(std::ranges::all_of(d.attested->aaguid, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(d.attested->credentialId, bytesOf(device.keyHandle()));
  EXPECT_EQ(d.attested->publicKey, device.publicPoint());
}

// Uses thirty-seven bytes with flag 0x01 and no attested data, the shortest input the parser
// accepts. The counter bytes 01 02 03 04 must read as 0x01020304, most significant byte first.
TEST(AuthenticatorDataParserTest, ReadsTheCounterBigEndian) {
  const Bytes data = concat({bytes32(0), {0x01, 0x01, 0x02, 0x03, 0x04}});
  const auto parsed = parseAuthenticatorData(data);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value().signCount, 0x01020304u);
  EXPECT_FALSE(parsed.value().attested.has_value());
}

// Cuts the registration data at every length from 0 to one short of whole. Each cut must be a 400,
// wherever it falls: in the head, the credential id or the COSE key.
TEST(AuthenticatorDataParserTest, EveryStrictPrefixIsRefused) {
  TestDevice device;
  const auto m = device.sign(kTypeCreate, "abc", "example.com", "https://example.com");
  for (size_t n = 0; n < m.authData.size(); ++n) {
    SCOPED_TRACE(n);
    const auto parsed = parseAuthenticatorData(ByteSpan(m.authData).first(n));
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().code, 400);
  }
}

TEST(AuthenticatorDataParserTest, RefusesLengthsTheDataDoesNotHold) {
  // head is 37 bytes with flags 0x41 plus a zero AAGUID, so each case built on it continues at the
  // credential id length.
  const Bytes head = concat({bytes32(0), {0x41, 0, 0, 0, 1}, Bytes(16, 0)});
  struct Case {
    const char* name;
    Bytes data;
    const char* message;
  };
  // The cases are a length of 0xffff over 10 bytes, and a 17-byte remainder one short of AAGUID
  // plus length. They also cover an empty id followed by an empty COSE input (which fails as
  // CBOR), an assertion with one extra byte, and the extension flag set.
  const Case kCases[] = {
      {"credential id length past the end", concat({head, {0xff, 0xff}, Bytes(10, 'A')}),
       "authenticator data is too short"},
      {"no room for the length", concat({bytes32(0), {0x41, 0, 0, 0, 1}, Bytes(17, 0)}),
       "authenticator data is too short"},
      {"empty credential id and no key", concat({head, {0x00, 0x00}}), "COSE key is not valid CBOR"},
      {"assertion with a trailing byte", concat({bytes32(0), {0x01, 0, 0, 0, 1, 0x00}}),
       "authenticator data has trailing bytes"},
      {"extension flag", concat({bytes32(0), {0x81, 0, 0, 0, 1, 0xa0}}),
       "authenticator data extensions are not supported"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parseAuthenticatorData(c.data);
    ASSERT_FALSE(parsed.ok());
    expectRefused(parsed.error(), 400, c.message);
  }
}

// The device's own COSE key must decode to its public point; each case below breaks one thing and
// expects the exact refusal.
TEST(COSEKeyTest, ReadsTheDevicesKeyAndRefusesOthers) {
  TestDevice device;
  const Bytes good = device.coseKey();
  const auto point = publicKeyFromCOSE(good);
  ASSERT_TRUE(point.ok()) << point.error().message;
  EXPECT_EQ(point.value(), device.publicPoint());

  const auto withByte = [&good](size_t index, uint8_t value) {
    Bytes b = good;
    b[index] = value;
    return b;
  };
  // These offsets rely on the layout device.coseKey() writes: x at bytes 10 to 41 and y in the
  // last 32, with the kty, alg and crv values at the indices 2, 4 and 6 that the first cases
  // change.
  const Bytes x(good.begin() + 10, good.begin() + 42);
  const Bytes y(good.end() - 32, good.end());
  struct Case {
    const char* name;
    Bytes key;
    const char* message;
  };
  // Wrong labels, missing or short coordinates and off-curve points are valid CBOR, so they reach
  // the key checks, while the cases from "an array" on fail in decoding. Both groups are 400, told
  // apart only by the message.
  const Case kCases[] = {
      {"kty OKP", withByte(2, 0x01), "COSE key is not an ES256 P-256 key"},
      {"alg -8", withByte(4, 0x27), "COSE key is not an ES256 P-256 key"},
      {"crv P-384", withByte(6, 0x02), "COSE key is not an ES256 P-256 key"},
      {"y missing", concat({{0xa4, 0x01, 0x02, 0x03, 0x26, 0x20, 0x01, 0x21, 0x58, 0x20}, x}),
       "COSE key is not an ES256 P-256 key"},
      {"x of 31 bytes",
       concat({{0xa5, 0x01, 0x02, 0x03, 0x26, 0x20, 0x01, 0x21, 0x58, 0x1f},
               Bytes(x.begin(), x.end() - 1),
               {0x22, 0x58, 0x20},
               y}),
       "COSE key is not an ES256 P-256 key"},
      {"x as an integer", concat({{0xa5, 0x01, 0x02, 0x03, 0x26, 0x20, 0x01, 0x21, 0x00, 0x22, 0x58, 0x20}, y}),
       "COSE key is not an ES256 P-256 key"},
      {"point off the curve", withByte(good.size() - 1, good.back() ^ 0x01), "COSE key is not a point on P-256"},
      {"all-zero point",
       concat({Bytes(good.begin(), good.begin() + 10), Bytes(32, 0), {0x22, 0x58, 0x20}, Bytes(32, 0)}),
       "COSE key is not a point on P-256"},
      {"an array", {0x80}, "COSE key is not valid CBOR"},
      {"trailing byte", concat({good, {0x00}}), "COSE key is not valid CBOR"},
      {"cut short", Bytes(good.begin(), good.end() - 1), "COSE key is not valid CBOR"},
      {"reserved initial byte", {0x1c}, "COSE key is not valid CBOR"},
      // Second spellings, which the strict mode refuses.
      {"kty twice", concat({{0xa6, 0x01, 0x02}, Bytes(good.begin() + 1, good.end())}), "COSE key is not valid CBOR"},
      {"kty in a long head", concat({{0xa5, 0x01, 0x18, 0x02}, Bytes(good.begin() + 3, good.end())}),
       "COSE key is not valid CBOR"},
      {"indefinite map", concat({{0xbf}, Bytes(good.begin() + 1, good.end()), {0xff}}), "COSE key is not valid CBOR"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto parsed = publicKeyFromCOSE(c.key);
    ASSERT_FALSE(parsed.ok());
    expectRefused(parsed.error(), 400, c.message);
  }
}

// Requires the exact leading bytes before parsing, so a change in how devices lay out fmt,
// attStmt, alg and sig shows up here.
TEST(AttestationObjectTest, ReadsTheFormatDevicesWrite) {
  TestDevice device;
  const auto m = device.sign(kTypeCreate, "abc", "example.com", "https://example.com");
  const Bytes object = device.attestationObject(m);
  // The first bytes of every attestation object our devices send.
  const Bytes start = {0xa3, 0x63, 'f', 'm', 't',  0x64, 'n', 'o', 'n', 'e',  0x67, 'a', 't', 't',
                       'S',  't',  'm', 't', 0xa2, 0x63, 'a', 'l', 'g', 0x26, 0x63, 's', 'i', 'g'};
  ASSERT_TRUE(std::equal(start.begin(), start.end(), object.begin()));
  const auto parsed = parseAttestationObject(object);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed.value().fmt, "none");
  EXPECT_EQ(parsed.value().alg, -7);
  EXPECT_EQ(parsed.value().signature, m.signature);
  EXPECT_EQ(parsed.value().authData, m.authData);
}

// Objects are hand-built from the pieces below; sig and authData are tiny byte strings, enough
// because only the object's shape is judged here.
TEST(AttestationObjectTest, RefusesWhatIsNotANoneStatementWithES256) {
  const Bytes sig = {0x43, 1, 2, 3};
  const Bytes authData = {0x68, 'a', 'u', 't', 'h', 'D', 'a', 't', 'a', 0x41, 0x00};
  const Bytes fmtNone = {0x63, 'f', 'm', 't', 0x64, 'n', 'o', 'n', 'e'};
  const Bytes attStmtKey = {0x67, 'a', 't', 't', 'S', 't', 'm', 't'};
  const Bytes algKey = {0x63, 'a', 'l', 'g'};
  const Bytes sigKey = {0x63, 's', 'i', 'g'};
  struct Case {
    const char* name;
    Bytes object;
    int status;
    const char* message;
  };
  // Malformed shapes give 400, and only a well-formed object with another format or algorithm
  // gives 401. An alg below int64's range fails as lacking alg or sig, because asInt64() gives
  // nothing for it.
  const Case kCases[] = {
      {"empty", {}, 400, "attestation object is not valid CBOR"},
      {"a text", {0x61, 'a'}, 400, "attestation object is not valid CBOR"},
      {"trailing byte", concat({{0xa3}, fmtNone, attStmtKey, {0xa2}, algKey, {0x26}, sigKey, sig, authData, {0x00}}),
       400, "attestation object is not valid CBOR"},
      {"no authData", concat({{0xa2}, fmtNone, attStmtKey, {0xa2}, algKey, {0x26}, sigKey, sig}), 400,
       "attestation object lacks fmt, attStmt or authData"},
      {"authData as text",
       concat({{0xa3}, fmtNone, attStmtKey, {0xa0}, {0x68, 'a', 'u', 't', 'h', 'D', 'a', 't', 'a', 0x60}}), 400,
       "attestation object lacks fmt, attStmt or authData"},
      {"packed",
       concat({{0xa3, 0x63, 'f', 'm', 't', 0x66, 'p', 'a', 'c', 'k', 'e', 'd'},
               attStmtKey,
               {0xa2},
               algKey,
               {0x26},
               sigKey,
               sig,
               authData}),
       401, "attestation format is not none"},
      {"no sig", concat({{0xa3}, fmtNone, attStmtKey, {0xa1}, algKey, {0x26}, authData}), 400,
       "attestation statement lacks alg or sig"},
      {"alg as text", concat({{0xa3}, fmtNone, attStmtKey, {0xa2}, algKey, {0x62, '-', '7'}, sigKey, sig, authData}),
       400, "attestation statement lacks alg or sig"},
      {"alg beyond int64",
       concat({{0xa3},
               fmtNone,
               attStmtKey,
               {0xa2},
               algKey,
               {0x3b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
               sigKey,
               sig,
               authData}),
       400, "attestation statement lacks alg or sig"},
      {"RS256", concat({{0xa3}, fmtNone, attStmtKey, {0xa2}, algKey, {0x39, 0x01, 0x00}, sigKey, sig, authData}), 401,
       "attestation algorithm is not ES256 (-7)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parseAttestationObject(c.object);
    ASSERT_FALSE(parsed.ok());
    expectRefused(parsed.error(), c.status, c.message);
  }
}

// The server reads with the codec's strict mode: well-formed CBOR that spells the same
// message another way is refused, so no second parser can read it differently.
TEST(AttestationObjectTest, RefusesSecondSpellingsOfTheSameObject) {
  const Bytes sig = {0x43, 1, 2, 3};
  const Bytes authData = {0x68, 'a', 'u', 't', 'h', 'D', 'a', 't', 'a', 0x41, 0x00};
  const Bytes fmtNone = {0x63, 'f', 'm', 't', 0x64, 'n', 'o', 'n', 'e'};
  const Bytes attStmtKey = {0x67, 'a', 't', 't', 'S', 't', 'm', 't'};
  const Bytes algKey = {0x63, 'a', 'l', 'g'};
  const Bytes sigKey = {0x63, 's', 'i', 'g'};
  const Bytes good = concat({{0xa3}, fmtNone, attStmtKey, {0xa2}, algKey, {0x26}, sigKey, sig, authData});
  // The plain spelling must parse, so each refusal below comes from the changed spelling alone.
  ASSERT_TRUE(parseAttestationObject(good).ok());
  struct Case {
    const char* name;
    Bytes object;
  };
  // Each case is the good object with the one change its name gives. All must fail as "not valid
  // CBOR", before any member is looked at.
  const Case kCases[] = {
      {"indefinite maps",
       concat({{0xbf}, fmtNone, attStmtKey, {0xbf}, algKey, {0x26}, sigKey, sig, {0xff}, authData, {0xff}})},
      {"fmt twice", concat({{0xa4}, fmtNone, fmtNone, attStmtKey, {0xa2}, algKey, {0x26}, sigKey, sig, authData})},
      {"sig twice in the statement",
       concat({{0xa3}, fmtNone, attStmtKey, {0xa3}, algKey, {0x26}, sigKey, sig, sigKey, {0x40}, authData})},
      {"map count in a long head",
       concat({{0xb8, 0x03}, fmtNone, attStmtKey, {0xa2}, algKey, {0x26}, sigKey, sig, authData})},
      {"alg in a long head",
       concat({{0xa3}, fmtNone, attStmtKey, {0xa2}, algKey, {0x38, 0x06}, sigKey, sig, authData})},
      {"indefinite signature bytes",
       concat({{0xa3}, fmtNone, attStmtKey, {0xa2}, algKey, {0x26}, sigKey, {0x5f}, sig, {0xff}, authData})},
      {"break as the statement", concat({{0xa3}, fmtNone, attStmtKey, {0xff}, authData})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parseAttestationObject(c.object);
    ASSERT_FALSE(parsed.ok());
    expectRefused(parsed.error(), 400, "attestation object is not valid CBOR");
  }
}

// Escaped slashes decode, an extra member is ignored, and member order does not matter.
TEST(ClientDataTest, ReadsEscapedMembersAndRefusesOtherShapes) {
  const auto escaped =
      parseClientData(bytesOf(R"({"challenge":"abc","origin":"https:\/\/127.0.0.1","type":"webauthn.get","extra":1})"));
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped.value().origin, "https://127.0.0.1");
  EXPECT_EQ(escaped.value().type, "webauthn.get");
  EXPECT_EQ(escaped.value().challenge, "abc");

  // The inputs are empty text, a non-object, a missing member, non-string members, a byte that is
  // not UTF-8, and trailing text; all get the one message.
  const char* kBroken[] = {
      "",
      "[]",
      R"({"type":"webauthn.get","challenge":"abc"})",
      R"({"type":"webauthn.get","challenge":1,"origin":"o"})",
      R"({"type":null,"challenge":"abc","origin":"o"})",
      "{\"type\":\"webauthn.get\",\"challenge\":\"\xff\",\"origin\":\"o\"}",
      R"({"type":"webauthn.get","challenge":"abc","origin":"o"} x)",
  };
  for (const char* text : kBroken) {
    SCOPED_TRACE(text);
    const auto parsed = parseClientData(bytesOf(text));
    ASSERT_FALSE(parsed.ok());
    expectRefused(parsed.error(), 400,
                  "client data is not a JSON object with string members type, challenge and origin");
  }
}

// The library's own message builders, as a device uses them, produce what the server
// accepts: a mismatch between the two sides shows up here first.
TEST(ClientInteropTest, MessagesBuiltByTheLibraryVerify) {
  // Builds both ceremonies with the library's formats functions, not TestDevice's helpers, so the
  // client's builders and the server's checks meet directly.
  TestDevice device;
  const Expectation create{kTypeCreate, "c1", "https://127.0.0.1", "127.0.0.1"};
  const auto clientData = formats::buildClientData(create.type, create.challenge, create.origin);
  ASSERT_TRUE(clientData.ok());
  const auto authData = formats::packedAuthData(create.type, create.rpId, device.keyHandle(), device.publicPoint(), 1);
  ASSERT_TRUE(authData.ok());
  // Rebuilds the signed message on the client side with the client's own sha256, the counterpart
  // of signedMessage() in webauthn.cc.
  const auto signedPart = [](const Bytes& auth, const Bytes& client) {
    const Digest hash = formats::sha256(client);
    return concat({auth, Bytes(hash.begin(), hash.end())});
  };
  const Bytes signature = device.signRaw(signedPart(authData.value(), clientData.value()));
  const auto attestation = formats::buildAttestationObject(authData.value(), signature);
  ASSERT_TRUE(attestation.has_value());
  // The key handle goes in as its text bytes, the form in which it was passed to packedAuthData.
  const auto registration = verifyRegistration(create, clientData.value(), *attestation, bytesOf(device.keyHandle()));
  ASSERT_TRUE(registration.ok()) << registration.error().message;
  EXPECT_EQ(registration.value().publicKey, device.publicPoint());
  EXPECT_EQ(registration.value().signCount, 1u);

  const Expectation get{kTypeGet, "c2", "https://127.0.0.1", "127.0.0.1"};
  const auto getClientData = formats::buildClientData(get.type, get.challenge, get.origin);
  // Uses counter 2 against the stored 1, so the strict increase verifyAssertion demands holds and
  // 2 comes back.
  const auto getAuthData = formats::packedAuthData(get.type, get.rpId, device.keyHandle(), device.publicPoint(), 2);
  ASSERT_TRUE(getClientData.ok() && getAuthData.ok());
  const auto counter = verifyAssertion(get, getClientData.value(), getAuthData.value(),
                                       device.signRaw(signedPart(getAuthData.value(), getClientData.value())),
                                       registration.value().publicKey, registration.value().signCount);
  ASSERT_TRUE(counter.ok()) << counter.error().message;
  EXPECT_EQ(counter.value(), 2u);
}

// The token MAC is this server's own HMAC construction: it must be the standard one for
// every key length (a key longer than SHA-256's block is hashed first) and message length.
TEST(AccessTokenTest, HmacIsTheStandardOne) {
  // RFC 4231, test case 6: a 131-byte key.
  EXPECT_EQ(
      hexEncodedString(
          hmacSha256(Bytes(131, 0xaa), bytesOf("Test Using Larger Than Block-Size Key - Hash Key First")).value()),
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // Key lengths 63, 64 and 65 straddle SHA-256's 64-byte block, where a key is zero-padded, used
  // as is, or hashed first. Data lengths 55 and 56 straddle the point where the hash padding needs
  // an extra block.
  for (const size_t keyLength : {0, 1, 32, 63, 64, 65, 200}) {
    for (const size_t dataLength : {0, 1, 55, 56, 64, 300}) {
      SCOPED_TRACE(std::to_string(keyLength) + " " + std::to_string(dataLength));
      Bytes key(keyLength), data(dataLength);
      // Patterned bytes are used rather than zeros, so a dropped or reordered key or message byte
      // changes the MAC.
      for (size_t i = 0; i < keyLength; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
      for (size_t i = 0; i < dataLength; ++i) data[i] = static_cast<uint8_t>(i * 13 + 5);
      Digest expected{};
      unsigned int length = 0;
      // OpenSSL takes no null key, even an empty one.
      const uint8_t none = 0;
      // HMAC() returns null on failure, and the assertion stops the case before an unset digest is
      // compared.
      ASSERT_NE(HMAC(EVP_sha256(), key.empty() ? &none : key.data(), static_cast<int>(key.size()), data.data(),
                     data.size(), expected.data(), &length),
                nullptr);
      EXPECT_EQ(hmacSha256(key, data), expected);
    }
  }
}

// Signs claims issued at 1000 and expiring at 4600, checks them back at 1000, then changes one
// thing at a time.
TEST(AccessTokenTest, VerifiesItsOwnTokensAndRefusesAlteredOnes) {
  const Bytes secret(32, 0x5a);
  const TokenClaims claims{"https://127.0.0.1", "alice", "uid-1", "device", 1000, 4600, "jti-1"};
  const std::string token = signToken(claims, secret).value();
  const auto checked = verifyToken(token, "https://127.0.0.1", secret, 1000);
  ASSERT_TRUE(checked.ok()) << checked.error().message;
  EXPECT_EQ(checked.value().subject, "alice");
  EXPECT_EQ(checked.value().uid, "uid-1");
  EXPECT_EQ(checked.value().via, "device");
  EXPECT_EQ(checked.value().expiresAt, 4600);

  // Splits the token at its first and last dots into header, payload and MAC, still as base64url
  // text, so the cases can recombine them.
  const size_t dot1 = token.find('.');
  const size_t dot2 = token.rfind('.');
  const std::string header = token.substr(0, dot1);
  const std::string payload = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string mac = token.substr(dot2 + 1);
  const auto encoded = [](std::string_view text) { return base64urlEncodedString(bytesOf(text)); };
  std::string flippedMac = mac;
  // Swapping between 'A' and 'B' always changes the first character, so the decoded MAC differs in
  // its leading bits.
  flippedMac[0] = flippedMac[0] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string token;
    std::string issuer;
    int64_t now;
    const char* message;
  };
  // Every refusal is 401, and the message tells which check fired: shape, MAC, issuer or expiry.
  // Shape covers a none algorithm, padding, part counts, and a key id that is not text, holds
  // other characters or sits out of place. At now 4600, equal to exp, the token has already
  // expired.
  const Case kCases[] = {
      {"alg none", encoded(R"({"alg":"none","typ":"JWT"})") + "." + payload + ".", "https://127.0.0.1", 1000,
       "token is malformed"},
      {"other subject",
       header + "." +
           encoded(
               R"({"iss":"https://127.0.0.1","sub":"mallory","uid":"uid-1","via":"device","iat":1000,"exp":4600,"jti":"j"})") +
           "." + mac,
       "https://127.0.0.1", 1000, "token signature is invalid"},
      {"altered MAC", header + "." + payload + "." + flippedMac, "https://127.0.0.1", 1000,
       "token signature is invalid"},
      {"padded", token + "=", "https://127.0.0.1", 1000, "token is malformed"},
      {"two parts", header + "." + payload, "https://127.0.0.1", 1000, "token is malformed"},
      {"four parts", token + ".x", "https://127.0.0.1", 1000, "token is malformed"},
      {"other issuer", token, "https://elsewhere", 1000, "token issuer is wrong"},
      {"at expiry", token, "https://127.0.0.1", 4600, "token has expired"},
      {"key id not text", encoded(R"({"alg":"HS256","typ":"JWT","kid":7})") + "." + payload + "." + mac,
       "https://127.0.0.1", 1000, "token is malformed"},
      {"key id of other characters", encoded(R"({"alg":"HS256","typ":"JWT","kid":"a\"b"})") + "." + payload + "." + mac,
       "https://127.0.0.1", 1000, "token is malformed"},
      {"key id moved in front", encoded(R"({"kid":"k","alg":"HS256","typ":"JWT"})") + "." + payload + "." + mac,
       "https://127.0.0.1", 1000, "token is malformed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto r = verifyToken(c.token, c.issuer, secret, c.now);
    ASSERT_FALSE(r.ok());
    expectRefused(r.error(), 401, c.message);
  }
  // The same token under a secret that differs in every byte fails on the MAC.
  EXPECT_EQ(verifyToken(token, "https://127.0.0.1", Bytes(32, 0x5b), 1000).error().message,
            "token signature is invalid");

  // With a key id: it is in the header, read back, and covered by the MAC.
  const std::string keyed = signToken(claims, secret, "key-1").value();
  // tokenKeyIdOf reads only the header and does not check the MAC, so it can name the secret to
  // try before verifyToken runs.
  EXPECT_EQ(tokenKeyIdOf(keyed).value(), "key-1");
  EXPECT_EQ(tokenKeyIdOf(token).value(), "");
  EXPECT_TRUE(verifyToken(keyed, "https://127.0.0.1", secret, 1000).ok());
  // Puts the keyed token's payload and MAC under a header naming another key. Because the MAC
  // covers the header, even the right secret refuses it.
  const std::string relabelled =
      encoded(R"({"alg":"HS256","typ":"JWT","kid":"key-2"})") + keyed.substr(keyed.find('.'));
  EXPECT_EQ(verifyToken(relabelled, "https://127.0.0.1", secret, 1000).error().message, "token signature is invalid");
}

}  // namespace
}  // namespace orvane::server
