// SPDX-License-Identifier: Apache-2.0
#include "formats/authenticator_formats.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <tuple>

#include "encoding/base64url.h"
#include "formats/testdata.h"

namespace orvane {
namespace {

// Copies n bytes starting at from; nothing checks bounds, so the caller keeps from + n within b.
Bytes slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

TEST(Sha256Test, MatchesThePublishedVectors) {
  EXPECT_EQ(hexEncodedString(formats::sha256(bytesOf("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The empty input covers a zero-length span, which still yields a full 32-byte digest.
  EXPECT_EQ(hexEncodedString(formats::sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ClientDataTest, IsCompactJsonWithExactlyTheThreeMembers) {
  const auto data = formats::buildClientData("webauthn.get", "abc", "https://o.example");
  ASSERT_TRUE(data.ok());
  const std::string text = textOf(data.value());
  // No space anywhere shows the text is compact, since none of the three values contains one.
  EXPECT_EQ(text.find(' '), std::string::npos);
  const auto json = nlohmann::json::parse(text);
  EXPECT_EQ(json, (nlohmann::json{{"type", "webauthn.get"}, {"challenge", "abc"}, {"origin", "https://o.example"}}));
}

TEST(ClientDataTest, EscapesAndKeepsNonAsciiText) {
  // Quote, backslash and newline must be escaped, while the non-ASCII characters may pass through;
  // parsing back must return the same characters.
  const auto data = formats::buildClientData("webauthn.get", "a\"b\\c\n\u00e9\U0001F600", "o");
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(nlohmann::json::parse(textOf(data.value()))["challenge"], "a\"b\\c\n\u00e9\U0001F600");
}

TEST(ClientDataTest, RefusesTextThatIsNotUtf8) {
  // Invalid UTF-8 is refused whether it sits in the challenge or in the origin, including a lead
  // byte cut off at the end.
  EXPECT_FALSE(formats::buildClientData("webauthn.get", "\xff\xfe", "o").ok());
  EXPECT_FALSE(formats::buildClientData("webauthn.get", "ok", "\xc3").ok());
}

// The bytes are signed, so they must be exactly what the JSON library prints for the same
// three members, and a refusal must carry the library's own error.
TEST(ClientDataTest, BytesAndRefusalsAreTheJsonLibrarys) {
  // Each text is tried in each of the three positions; the explicit length of 12 keeps the
  // embedded NUL, which a plain literal would end at.
  const std::string texts[] = {"",
                               "plain",
                               "quote \" backslash \\ slash /",
                               "\b\f\n\r\t",
                               std::string("nul \0 inside", 12),
                               "\x01\x1F\x7F",
                               "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                               "\xFF",
                               "\xC0\xAF",
                               "\xED\xA0\x80",
                               "\xF4\x90\x80\x80",
                               "cut \xE2\x82"};
  for (const std::string& text : texts) {
    for (const auto& [type, challenge, origin] : {std::tuple<std::string, std::string, std::string>{text, "c", "o"},
                                                  {"webauthn.get", text, "o"},
                                                  {"webauthn.get", "c", text}}) {
      // The expected bytes come from ordered_json with the same insertion order, so any difference
      // in member order or escaping shows.
      nlohmann::ordered_json object;
      object["type"] = type;
      object["challenge"] = challenge;
      object["origin"] = origin;
      const auto made = formats::buildClientData(type, challenge, origin);
      // dump() throws for text the library refuses; buildClientData must then fail too, with the
      // exception's id as code and what() as message.
      try {
        const std::string expected = object.dump();
        ASSERT_TRUE(made.ok()) << made.error().message;
        EXPECT_EQ(textOf(made.value()), expected);
      } catch (const nlohmann::json::exception& e) {
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error().code, e.id);
        EXPECT_EQ(made.error().message, e.what());
      }
    }
  }
}

TEST(AuthenticatorDataTest, AssertionIs37Bytes) {
  // For any type but create, the key handle and public key are not used and only the 37-byte
  // prefix is written.
  const auto data = formats::packedAuthData("webauthn.get", "rp.example", testdata::kKeyHandle, testdata::ansiKey(), 1);
  ASSERT_TRUE(data.ok());
  const Digest rpIdHash = formats::sha256(bytesOf("rp.example"));
  Bytes expected(rpIdHash.begin(), rpIdHash.end());
  expected.insert(expected.end(), {
                                      0x01,                    // flags: user present
                                      0x00, 0x00, 0x00, 0x01,  // signCount, big-endian
                                  });
  EXPECT_EQ(data.value(), expected);
}

TEST(AuthenticatorDataTest, AnyTypeButCreateGivesTheShortForm) {
  // Matching is exact: a different case, a trailing space or an empty type all give the short
  // form.
  for (const char* type : {"webauthn.get", "WebAuthn.Create", "webauthn.create ", ""}) {
    SCOPED_TRACE(type);
    // A 3-byte key would fail the COSE step, so success shows the key is never read here;
    // 0xfffffffe checks the counter's byte order.
    const auto data = formats::packedAuthData(type, "rp", "H", Bytes(3), 0xfffffffe);
    ASSERT_TRUE(data.ok());
    ASSERT_EQ(data.value().size(), 37u);
    EXPECT_EQ(data.value()[32], 0x01);
    EXPECT_EQ(slice(data.value(), 33, 4), (Bytes{0xff, 0xff, 0xff, 0xfe}));
  }
}

TEST(AuthenticatorDataTest, RegistrationCarriesTheCredentialAndItsCoseKey) {
  const auto data =
      formats::packedAuthData("webauthn.create", "rp.example", testdata::kKeyHandle, testdata::ansiKey(), 1);
  ASSERT_TRUE(data.ok());
  const Bytes& d = data.value();
  // With a 36-byte handle: 37 + 16 + 2 + 36 + 77 = 168.
  ASSERT_EQ(d.size(), 168u);
  EXPECT_EQ(d[32], 0x41);                           // flags: user present, attested data
  EXPECT_EQ(slice(d, 33, 4), (Bytes{0, 0, 0, 1}));  // signCount
  EXPECT_EQ(slice(d, 37, 16), Bytes(16, 0));        // aaguid
  EXPECT_EQ(slice(d, 53, 2), (Bytes{0x00, 0x24}));  // credentialIdLength = 36
  EXPECT_EQ(slice(d, 55, 36), bytesOf(testdata::kKeyHandle));
  // The COSE key starts at 55 + 36 = 91; these are its map header, first three pairs and the x
  // label.
  EXPECT_EQ(slice(d, 91, 10), (Bytes{0xa5, 0x01, 0x02, 0x03, 0x26, 0x20, 0x01, 0x21, 0x58, 0x20}));
}

TEST(AuthenticatorDataTest, CredentialLengthCountsUtf8Bytes) {
  const std::string handle = "cl\u00e9-\u96fb";  // 2 + 2 + 1 + 3 bytes
  const auto data = formats::packedAuthData("webauthn.create", "rp", handle, testdata::ansiKey(), 0);
  ASSERT_TRUE(data.ok());
  // The length field counts bytes, not characters: five characters here make 8 bytes.
  EXPECT_EQ(slice(data.value(), 53, 2), (Bytes{0x00, 0x08}));
  EXPECT_EQ(slice(data.value(), 55, 8), bytesOf(handle));
  // 132 fixed bytes for a registration (37 + 16 + 2 + 77) plus the 8 handle bytes.
  EXPECT_EQ(data.value().size(), 132u + 8);
}

TEST(AuthenticatorDataTest, RegistrationRefusesWhatItCannotDescribe) {
  // A 64-byte key fails the COSE length check; a 65536-byte handle overflows the 16-bit length
  // field, while 65535 still fits.
  EXPECT_FALSE(formats::packedAuthData("webauthn.create", "rp", "H", Bytes(64), 0).ok());
  EXPECT_FALSE(formats::packedAuthData("webauthn.create", "rp", std::string(65536, 'h'), testdata::ansiKey(), 0).ok());
  EXPECT_TRUE(formats::packedAuthData("webauthn.create", "rp", std::string(65535, 'h'), testdata::ansiKey(), 0).ok());
}

TEST(CoseKeyTest, WritesTheFivePairsInTheirFixedOrder) {
  const Bytes key = testdata::ansiKey();
  const auto cose = formats::createCosePublicKey(key);
  ASSERT_TRUE(cose.ok());
  Bytes expected{0xa5,               // map of 5 pairs
                 0x01, 0x02,         // kty: EC2
                 0x03, 0x26,         // alg: ES256 (-7)
                 0x20, 0x01,         // crv: P-256
                 0x21, 0x58, 0x20};  // x: bytes(32)
  expected.insert(expected.end(), key.begin() + 1, key.begin() + 33);
  expected.insert(expected.end(), {0x22, 0x58, 0x20});  // y: bytes(32)
  expected.insert(expected.end(), key.begin() + 33, key.end());
  EXPECT_EQ(cose.value(), expected);
}

TEST(CoseKeyTest, OnlyTheLengthIsChecked) {
  // Empty, short and long keys all give the same error, and the 0x04 filler shows a correct
  // leading byte does not rescue a wrong length.
  for (size_t size : {0, 64, 66}) {
    SCOPED_TRACE(size);
    const auto cose = formats::createCosePublicKey(Bytes(size, 0x04));
    ASSERT_FALSE(cose.ok());
    EXPECT_EQ(cose.error(), (Error{"coseEncoding", 1, "expected length of 65 for ansikey"}));
  }
  Bytes odd = testdata::ansiKey();
  // Changing only the leading byte still succeeds, so that byte is dropped unchecked.
  odd[0] = 0x07;
  EXPECT_TRUE(formats::createCosePublicKey(odd).ok());
}

TEST(AttestationObjectTest, KeysInEncodedOrderWithTheSignatureInTheStatement) {
  // Lengths from 24 to 255 take the 0x58 form with a one-byte length: 71 is 0x47 and 168 is 0xa8,
  // as the prefixes expect.
  const Bytes signature(71, 0x5a);
  const Bytes authData(168, 0xad);
  const auto object = formats::buildAttestationObject(authData, signature);
  ASSERT_TRUE(object);
  // Keys come out shortest first (fmt, attStmt, authData), not in the map's alphabetical order,
  // and alg precedes sig.
  const Bytes prefix{0xa3, 0x63, 'f', 'm', 't',  0x64, 'n', 'o', 'n',  'e',          // "fmt": "none"
                     0x67, 'a',  't', 't', 'S',  't',  'm', 't', 0xa2,               // "attStmt": {
                     0x63, 'a',  'l', 'g', 0x26,                                     //   "alg": -7
                     0x63, 's',  'i', 'g', 0x58, 0x47};                              //   "sig": bytes(71)
  const Bytes authPrefix{0x68, 'a', 'u', 't', 'h', 'D', 'a', 't', 'a', 0x58, 0xa8};  // "authData": bytes(168)
  const Bytes& o = *object;
  ASSERT_EQ(o.size(), prefix.size() + 71 + authPrefix.size() + 168);
  EXPECT_EQ(slice(o, 0, prefix.size()), prefix);
  EXPECT_EQ(slice(o, prefix.size(), 71), signature);
  EXPECT_EQ(slice(o, prefix.size() + 71, authPrefix.size()), authPrefix);
  EXPECT_EQ(slice(o, o.size() - 168, 168), authData);
}

}  // namespace
}  // namespace orvane
