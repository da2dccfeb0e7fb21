// SPDX-License-Identifier: Apache-2.0
// The pure half of the server protocol: interpreting (status, body), and the reading
// functions that turn a reply dictionary into a record.

#include "http/http_reply.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "http/curl_transport.h"
#include "http/http_client.h"
#include "http/testdata.h"

namespace orvane {
namespace {

// Runs each shared reply case through interpretReply. Rows without an error must hand over exactly
// the dictionary that parsing the body yields. Error rows must match the message and status and
// get a kind derived from the row.
TEST(HttpReplyTest, EveryOutcomeRow) {
  for (const auto& c : testdata::kReplyCases) {
    SCOPED_TRACE(c.name);
    // The row's contentType is not passed, so the outcome rests on status and body alone. That is
    // why "200 object served as HTML" still succeeds.
    const Result<ReplyDictionary> reply = interpretReply(c.status, c.body);
    if (!c.error) {
      ASSERT_TRUE(reply.ok()) << reply.error().message;
      // Comparing with a fresh parse of the whole body shows that success keeps every member. For
      // example, "200 object with a message" keeps its "message".
      EXPECT_EQ(reply.value(), ReplyDictionary::parse(c.body));
      continue;
    }
    ASSERT_FALSE(reply.ok());
    // Every protocol error, refused or unreadable, carries this domain and code 1; the rows differ
    // only in message, status and kind.
    EXPECT_EQ(reply.error().domain, "NSURLErrorDomain");
    EXPECT_EQ(reply.error().code, 1);
    EXPECT_EQ(reply.error().message, *c.error);
    // Whatever failed, the server answered: its status is given, and the kind says whether
    // it refused or sent something unusable.
    EXPECT_EQ(reply.error().httpStatus, c.status);
    // The 503 test comes first, so "503 HTML" is serverUnavailable even though its message is a
    // parse error. Otherwise a message equal to kParseResponseError means badServerReply, and any
    // other message, including the failure-reply fallback, means serverRefused.
    const ErrorKind expected = c.status == 503                                ? ErrorKind::serverUnavailable
                               : *c.error == std::string(kParseResponseError) ? ErrorKind::badServerReply
                                                                              : ErrorKind::serverRefused;
    EXPECT_EQ(reply.error().kind, expected);
  }
}

// kindOfReply decides from the status and whether the body was a JSON object. Only 200 with an
// object is none, and 201 is refused like any other status. 429 is rateLimited with or without an
// object. 502 and 504 are unavailable even without one. 500 is refused with an object but
// badServerReply without.
TEST(HttpReplyTest, KindsOfReplies) {
  const struct {
    long status;
    // True when the body parsed as a JSON object.
    bool object;
    ErrorKind kind;
  } table[] = {
      {200, true, ErrorKind::none},
      {200, false, ErrorKind::badServerReply},
      {400, true, ErrorKind::serverRefused},
      {401, true, ErrorKind::serverRefused},
      {404, true, ErrorKind::serverRefused},
      {429, true, ErrorKind::rateLimited},
      {429, false, ErrorKind::rateLimited},
      {500, true, ErrorKind::serverRefused},
      {500, false, ErrorKind::badServerReply},
      {502, false, ErrorKind::serverUnavailable},
      {503, true, ErrorKind::serverUnavailable},
      {504, false, ErrorKind::serverUnavailable},
      {201, true, ErrorKind::serverRefused},
  };
  // Streaming the status labels a failing row; rows sharing a status, such as 200, 429 and 500,
  // differ only in `object`.
  for (const auto& row : table) EXPECT_EQ(kindOfReply(row.status, row.object), row.kind) << row.status;
}

// Groups curl results into kinds. A timeout maps to timeout and an abort from a callback to
// cancelled. Connect, resolve, TLS and receive failures map to network. Bad URLs, protocols or CA
// files map to invalidArgument. Write, size and odd-reply errors map to badServerReply.
TEST(HttpReplyTest, KindsOfTransportFailures) {
  const std::pair<CURLcode, ErrorKind> table[] = {
      {CURLE_OK, ErrorKind::none},
      {CURLE_OPERATION_TIMEDOUT, ErrorKind::timeout},
      {CURLE_ABORTED_BY_CALLBACK, ErrorKind::cancelled},
      {CURLE_COULDNT_CONNECT, ErrorKind::network},
      {CURLE_COULDNT_RESOLVE_HOST, ErrorKind::network},
      {CURLE_PEER_FAILED_VERIFICATION, ErrorKind::network},
      {CURLE_SSL_PINNEDPUBKEYNOTMATCH, ErrorKind::network},
      {CURLE_SSL_CONNECT_ERROR, ErrorKind::network},
      {CURLE_RECV_ERROR, ErrorKind::network},
      {CURLE_GOT_NOTHING, ErrorKind::network},
      {CURLE_URL_MALFORMAT, ErrorKind::invalidArgument},
      {CURLE_UNSUPPORTED_PROTOCOL, ErrorKind::invalidArgument},
      {CURLE_SSL_CACERT_BADFILE, ErrorKind::invalidArgument},
      {CURLE_WRITE_ERROR, ErrorKind::badServerReply},
      {CURLE_FILESIZE_EXCEEDED, ErrorKind::badServerReply},
      {CURLE_WEIRD_SERVER_REPLY, ErrorKind::badServerReply},
  };
  // curl_easy_strerror names the failing code in the output.
  for (const auto& [code, kind] : table) EXPECT_EQ(kindOfCurlCode(code), kind) << curl_easy_strerror(code);
}

// Each strict prefix of a valid object must fail as a parse error, at 200 and at 500 alike. At 500
// no "message" can be read from a truncated object, so the server-message path is never reached.
TEST(HttpReplyTest, EveryPrefixOfAnObjectIsRefused) {
  const std::string body = R"({"jwt":"a.b.c","username":"ann","uid":"u-1","n":[1,2.5,null]})";
  for (long status : {200L, 500L}) {
    // Lengths run from 0, the empty body, to one short of the full object, which itself would
    // succeed.
    for (size_t length = 0; length < body.size(); ++length) {
      SCOPED_TRACE(body.substr(0, length));
      const Result<ReplyDictionary> reply = interpretReply(status, body.substr(0, length));
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error().message, "parse response error");
    }
  }
}

// 500,000 opening and 500,000 closing brackets make 1,000,000 bytes. The top level is an array, so
// the reply fails whether or not depth is refused. The object case checks that 200,000 levels
// inside an object are still read.
TEST(HttpReplyTest, DeepNestingIsRefusedOrReadWithoutCrashing) {
  // A hostile body inside the 1 MiB cap: half a million nested arrays.
  const std::string deep = std::string(500'000, '[') + std::string(500'000, ']');
  // error() is called unguarded, so this line assumes interpretReply failed.
  EXPECT_EQ(interpretReply(200, deep).error().message, "parse response error");
  // 5 + 200,000 + 200,000 + 1 = 400,006 bytes, an object whose one member is deeply nested.
  const std::string deepObject = "{\"a\":" + std::string(200'000, '[') + std::string(200'000, ']') + "}";
  EXPECT_TRUE(interpretReply(200, deepObject).ok());
}

// One reading function applied to one reply, and what must come out.
struct ParseCase {
  // Label shown by SCOPED_TRACE when a row fails.
  const char* name;
  // Reading function plus its text form, so records of different types compare as strings.
  std::function<std::optional<std::string>(const ReplyDictionary&)> parse;  // record as text
  // Raw JSON text, parsed only when the row runs.
  const char* reply;
  std::optional<std::string> record;  // nullopt: the reading yields nothing
};

// Each record written as text, so that one table covers all eight types.
std::optional<std::string> show(const std::optional<RegisterRequestResponse>& r) {
  if (!r) return std::nullopt;
  return r->uid + "|" + r->rpId + "|" + textOf(r->challenge);
}
template <typename Record>
std::optional<std::string> showToken(const std::optional<Record>& r) {
  if (!r) return std::nullopt;
  return r->token + "|" + r->username + "|" + r->credId;
}
template <typename Record>
std::optional<std::string> showChallenge(const std::optional<Record>& r) {
  if (!r) return std::nullopt;
  return r->rpId + "|" + textOf(r->challenge);
}
template <typename Record>
std::optional<std::string> showCode(const std::optional<Record>& r) {
  if (!r) return std::nullopt;
  return r->code;
}

// Each adapter binds one reading function to its text form so that all eight fit ParseCase::parse.
const auto registerRequest = [](const ReplyDictionary& d) { return show(OrvaneHttpClient::parseRegisterRequest(d)); };
const auto registerAttest = [](const ReplyDictionary& d) {
  return showToken(OrvaneHttpClient::parseRegisterAttest(d));
};
const auto verifySign = [](const ReplyDictionary& d) { return showToken(OrvaneHttpClient::parseVerifySign(d)); };
const auto verifyRequest = [](const ReplyDictionary& d) {
  return showChallenge(OrvaneHttpClient::parseVerifyRequest(d));
};
const auto remoteRequest = [](const ReplyDictionary& d) {
  return showChallenge(OrvaneHttpClient::parseRemoteRequest(d));
};
const auto codeRequest = [](const ReplyDictionary& d) {
  return showChallenge(OrvaneHttpClient::parseRegistrationCodeRequest(d));
};
const auto remoteSign = [](const ReplyDictionary& d) { return showCode(OrvaneHttpClient::parseRemoteSign(d)); };
const auto codeSign = [](const ReplyDictionary& d) { return showCode(OrvaneHttpClient::parseRegistrationCodeSign(d)); };

// The rows set the readers against each other. The register request reads the nested rp.id and
// ignores a top-level rpId, while the three other request readers need the top-level rpId. Remote
// sign reads "accesscode" and registration code sign reads "code". A member of any non-string type
// yields nothing, and strings are kept verbatim, spaces and empties included.
const ParseCase kParseCases[] = {
    {"register request", registerRequest,
     R"({"uid":"u1","challenge":"abc","rp":{"id":"example.com","name":"Ex"},"x":1})", "u1|example.com|abc"},
    {"register request with top-level rpId only", registerRequest,
     R"({"uid":"u1","challenge":"abc","rpId":"example.com"})", std::nullopt},
    {"register request reads rp.id, not rpId", registerRequest,
     R"({"uid":"u1","challenge":"c","rpId":"top","rp":{"id":"nested"}})", "u1|nested|c"},
    {"register request with rp as a string", registerRequest, R"({"uid":"u1","challenge":"abc","rp":"example.com"})",
     std::nullopt},
    {"register request with rp as an array", registerRequest,
     R"({"uid":"u1","challenge":"abc","rp":[{"id":"example.com"}]})", std::nullopt},
    {"register request with numeric rp.id", registerRequest, R"({"uid":"u1","challenge":"abc","rp":{"id":7}})",
     std::nullopt},
    {"register request without uid", registerRequest, R"({"challenge":"abc","rp":{"id":"example.com"}})", std::nullopt},
    {"register attest", registerAttest, R"({"jwt":"h.p.s","username":"ann","uid":"c1"})", "h.p.s|ann|c1"},
    {"register attest with numeric uid", registerAttest, R"({"jwt":"h.p.s","username":"ann","uid":5})", std::nullopt},
    {"register attest with null username", registerAttest, R"({"jwt":"h.p.s","username":null,"uid":"c1"})",
     std::nullopt},
    {"register attest keeps strings verbatim", registerAttest, R"({"jwt":" T ","username":"","uid":"C1"})", " T ||C1"},
    {"verify sign", verifySign, R"({"jwt":"t","username":"bob","uid":"c2","extra":[]})", "t|bob|c2"},
    {"verify sign without jwt", verifySign, R"({"username":"bob","uid":"c2"})", std::nullopt},
    {"verify request", verifyRequest, R"({"challenge":"abc","rpId":"example.com"})", "example.com|abc"},
    {"verify request with nested rp only", verifyRequest, R"({"challenge":"abc","rp":{"id":"example.com"}})",
     std::nullopt},
    {"verify request with boolean challenge", verifyRequest, R"({"challenge":true,"rpId":"example.com"})",
     std::nullopt},
    {"remote request", remoteRequest, R"({"challenge":"xyz","rpId":"r"})", "r|xyz"},
    {"remote request with array challenge", remoteRequest, R"({"challenge":["x"],"rpId":"r"})", std::nullopt},
    {"registration code request", codeRequest, R"({"challenge":"q","rpId":"r"})", "r|q"},
    {"registration code request without rpId", codeRequest, R"({"challenge":"q"})", std::nullopt},
    {"remote sign", remoteSign, R"({"accesscode":"123456"})", "123456"},
    {"remote sign with its value under code", remoteSign, R"({"code":"123456"})", std::nullopt},
    {"remote sign with numeric accesscode", remoteSign, R"({"accesscode":123456})", std::nullopt},
    {"registration code sign", codeSign, R"({"code":"RC-1"})", "RC-1"},
    {"registration code sign with its value under accesscode", codeSign, R"({"accesscode":"RC-1"})", std::nullopt},
    {"registration code sign with object code", codeSign, R"({"code":{}})", std::nullopt},
};

TEST(ReplyRecordTest, ReadingFunctionsTakeStringMembersOnly) {
  for (const auto& c : kParseCases) {
    SCOPED_TRACE(c.name);
    // A row expected to yield nothing compares nullopt with nullopt, so a reader that wrongly
    // builds a record fails here.
    EXPECT_EQ(c.parse(ReplyDictionary::parse(c.reply)), c.record);
  }
}

// The challenge becomes the bytes of its text: "abc" becomes 0x61 0x62 0x63.
TEST(ReplyRecordTest, ChallengeIsTheBytesOfTheText) {
  const auto reply = ReplyDictionary::parse(R"({"challenge":"abc","rpId":"example.com"})");
  const std::optional<VerifyRequestResponse> record = OrvaneHttpClient::parseVerifyRequest(reply);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->challenge, (Bytes{0x61, 0x62, 0x63}));
  // Base64url-looking text is not decoded either.
  const auto encoded = ReplyDictionary::parse(R"({"challenge":"YWJj","rpId":"r"})");
  // Text that looks encoded stays as its four characters' bytes; the result is dereferenced
  // unchecked because the reply has both members.
  EXPECT_EQ(OrvaneHttpClient::parseVerifyRequest(encoded)->challenge, bytesOf("YWJj"));
}

// Arrays, null and a bare string yield no record. The last body wraps an object with "code" in an
// array, showing that the readers do not look inside it.
TEST(ReplyRecordTest, ReadingFunctionsYieldNothingForNonObjects) {
  for (const char* reply : {"[]", "null", "\"s\"", "[{\"code\":\"x\"}]"}) {
    SCOPED_TRACE(reply);
    const auto data = ReplyDictionary::parse(reply);
    EXPECT_FALSE(OrvaneHttpClient::parseRegisterRequest(data));
    EXPECT_FALSE(OrvaneHttpClient::parseVerifySign(data));
    EXPECT_FALSE(OrvaneHttpClient::parseRegistrationCodeSign(data));
  }
}

}  // namespace
}  // namespace orvane
