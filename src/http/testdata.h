// SPDX-License-Identifier: Apache-2.0
#pragma once
// Replies the request core must interpret, shared by the pure tests of interpretReply and the
// stub-server tests that send the same replies over a socket; fuzz/http_seed_writer.cc turns
// them into the fuzz target's seeds.

#include <optional>
#include <string>

namespace orvane::testdata {

struct ReplyCase {
  const char* name;
  long status;
  std::string body;
  const char* contentType;
  // nullopt: the reply is the body's JSON object; otherwise the protocol error's message.
  std::optional<std::string> error;
};

inline const char* const kJSON = "application/json";
inline const char* const kHTML = "text/html";

inline const ReplyCase kReplyCases[] = {
    // Success is exactly 200 with a JSON object, handed over whatever its members.
    {"200 object", 200, R"({"challenge":"abc","rpId":"example.com"})", kJSON, std::nullopt},
    {"200 empty object", 200, "{}", kJSON, std::nullopt},
    {"200 object with a message is still success", 200, R"({"message":"ignored"})", kJSON, std::nullopt},
    {"200 object in whitespace", 200, " \r\n\t{\"a\":[1,2,{}]} \n", kJSON, std::nullopt},
    {"200 object served as HTML", 200, R"({"a":null})", kHTML, std::nullopt},
    {"200 UTF-8 text", 200, "{\"name\":\"J\xC3\xBCrgen \xF0\x9F\x94\x91\"}", kJSON, std::nullopt},
    // Anything else at 200 is not a reply.
    {"200 empty body", 200, "", kJSON, "parse response error"},
    {"200 array", 200, "[]", kJSON, "parse response error"},
    {"200 array of objects", 200, R"([{"jwt":"t"}])", kJSON, "parse response error"},
    {"200 bare string", 200, R"("text")", kJSON, "parse response error"},
    {"200 bare number", 200, "42", kJSON, "parse response error"},
    {"200 null", 200, "null", kJSON, "parse response error"},
    {"200 HTML", 200, "<html><body>ok</body></html>", kHTML, "parse response error"},
    {"200 object cut short", 200, R"({"jwt":"abc)", kJSON, "parse response error"},
    {"200 object then garbage", 200, "{} x", kJSON, "parse response error"},
    {"200 two objects", 200, "{}{}", kJSON, "parse response error"},
    {"200 invalid UTF-8 in a string", 200, "{\"a\":\"\xC0\xAF\"}", kJSON, "parse response error"},
    {"200 comment", 200, "{/* c */}", kJSON, "parse response error"},
    // Every other status is a failure reply, read for a string "message" alone.
    {"201 object without message", 201, R"({"jwt":"t"})", kJSON, "parse server response error"},
    {"201 object with message", 201, R"({"message":"created"})", kJSON, "created"},
    {"401 string message", 401, R"({"message":"invalid token","code":17})", kJSON, "invalid token"},
    {"401 message taken verbatim", 401, "{\"message\":\"  Ung\xC3\xBCltig:\\n \\\"x\\\" \"}", kJSON,
     "  Ung\xC3\xBCltig:\n \"x\" "},
    {"400 empty message", 400, R"({"message":""})", kJSON, ""},
    {"403 last of duplicate messages", 403, R"({"message":"first","message":"second"})", kJSON, "second"},
    {"302 redirect with message", 302, R"({"message":"moved"})", kJSON, "moved"},
    {"404 HTML", 404, "<html><body>Not Found</body></html>", kHTML, "parse response error"},
    {"404 empty body", 404, "", kJSON, "parse response error"},
    {"500 number message", 500, R"({"message":500})", kJSON, "parse server response error"},
    {"500 null message", 500, R"({"message":null})", kJSON, "parse server response error"},
    {"500 object message", 500, R"({"message":{"text":"x"}})", kJSON, "parse server response error"},
    {"500 array message", 500, R"({"message":["x"]})", kJSON, "parse server response error"},
    {"500 boolean message", 500, R"({"message":true})", kJSON, "parse server response error"},
    {"500 message missing", 500, R"({"error":"E_INTERNAL"})", kJSON, "parse server response error"},
    {"500 message in a nested object", 500, R"({"error":{"message":"x"}})", kJSON, "parse server response error"},
    {"500 array with a message", 500, R"([{"message":"x"}])", kJSON, "parse response error"},
    {"500 bare string", 500, R"("failure")", kJSON, "parse response error"},
    {"503 HTML", 503, "<h1>Service Unavailable</h1>", kHTML, "parse response error"},
};

}  // namespace orvane::testdata
