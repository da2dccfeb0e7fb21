// SPDX-License-Identifier: Apache-2.0
// The transport seam: the URL policy every transport applies, the bounded line reader, the
// Retry-After reading, and what the client makes of each misbehaviour of the fake transport.

#include "http/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "http/http_client.h"
#include "http/line_reader.h"
#include "http/testing/fake_transport.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(TransportPolicyTest, WhatIsAdmittedBeforeAnythingIsSent) {
  struct Case {
    const char* url;
    bool allowInsecureHttp;
    const char* refusal;  // nullptr: admitted
  };
  const Case kCases[] = {
      {"https://auth.example.com/api/verifySign", false, nullptr},
      {"http://127.0.0.1:8080/api", false, nullptr},
      {"http://127.9.9.9/api", false, nullptr},
      {"http://localhost:1/x", false, nullptr},
      {"http://[::1]:1/x", false, nullptr},
      {"http://10.9.9.9/api", false, kInsecureHttpRefused},
      {"http://auth.example.com/api", false, kInsecureHttpRefused},
      // Names that only look like loopback are not.
      {"http://127.0.0.1.example.com/api", false, kInsecureHttpRefused},
      {"http://localhost.example.com/api", false, kInsecureHttpRefused},
      {"http://10.9.9.9/api", true, nullptr},
      {"not a url", false, "invalid URL"},
      {"auth.example.com/api", false, "invalid URL"},
      {"", false, "invalid URL"},
      {"ftp://127.0.0.1/x", false, "unsupported URL scheme"},
      {"file:///etc/passwd", true, "unsupported URL scheme"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    const Result<void> admitted = transportPolicy(c.url, {.allowInsecureHttp = c.allowInsecureHttp});
    if (c.refusal == nullptr) {
      EXPECT_TRUE(admitted.ok()) << admitted.error().message;
    } else {
      ASSERT_FALSE(admitted.ok());
      EXPECT_EQ(admitted.error().message, c.refusal);
      EXPECT_EQ(admitted.error().kind, ErrorKind::invalidArgument);
    }
  }
}

TEST(LineReaderTest, SplitsAndBoundsLines) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
    int tooLong;
  };
  const Case kCases[] = {
      {"one piece", {"a\nbc\n\n"}, {"a", "bc", ""}, 0},
      {"split anywhere", {"a", "b\r", "\nc", "\n"}, {"ab", "c"}, 0},
      {"unfinished line held", {"abc"}, {}, 0},
      {"exactly the cap", {"12345678\n"}, {"12345678"}, 0},
      {"over the cap, skipped to its end", {"123456789\nok\n"}, {"ok"}, 1},
      {"over the cap across pieces", {"12345", "67890", "12345\nok\n"}, {"ok"}, 1},
      {"each long line said once", {"123456789", "123456789\n123456789\n"}, {}, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    int tooLong = 0;
    LineReader reader(
        8,
        [&](std::string_view line) {
          lines.emplace_back(line);
          return true;
        },
        [&] { ++tooLong; });
    for (const std::string& piece : c.pieces) {
      EXPECT_TRUE(reader.feed(piece));
      EXPECT_LE(reader.buffered(), 8u);
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(tooLong, c.tooLong);
  }
}

TEST(LineReaderTest, StopsWhenTheReceiverSaysSo) {
  std::vector<std::string> lines;
  LineReader reader(
      64,
      [&](std::string_view line) {
        lines.emplace_back(line);
        return line != "stop";
      },
      nullptr);
  EXPECT_FALSE(reader.feed("a\nstop\nb\n"));
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "stop"}));
}

TEST(RetryAfterTest, OnlyWholeSecondsAreRead) {
  EXPECT_EQ(parseRetryAfter("5"), 5s);
  EXPECT_EQ(parseRetryAfter(" 120 \r\n"), 120s);
  EXPECT_EQ(parseRetryAfter("0"), 0s);
  EXPECT_EQ(parseRetryAfter("99999999999999999999999"), 86'400s);
  EXPECT_EQ(parseRetryAfter("Wed, 21 Oct 2015 07:28:00 GMT"), std::nullopt);
  EXPECT_EQ(parseRetryAfter("-5"), std::nullopt);
  EXPECT_EQ(parseRetryAfter("-99999999999999999999999"), std::nullopt);
  EXPECT_EQ(parseRetryAfter("+5"), std::nullopt);
  EXPECT_EQ(parseRetryAfter("5s"), std::nullopt);
  EXPECT_EQ(parseRetryAfter(""), std::nullopt);
}

// --- The client over the fake transport ---------------------------------------------------

class FakeClient {
 public:
  explicit FakeClient(std::string base = "https://auth.example.com/api", TransportSecurity security = {})
      : fake_(std::make_shared<FakeTransport>()),
        client_(HttpConfiguration{[base] { return std::optional<std::string>(base); },
                                  [] { return std::optional<std::string>("client"); }, [security] { return security; }},
                1s, fake_) {}

  FakeTransport& fake() { return *fake_; }
  OrvaneHttpClient& client() { return client_; }

  template <typename Record>
  Result<Record> call(const std::function<void(ResponseCompletion<Record>, const CallOptions&)>& start,
                      CallOptions options = {}) {
    std::promise<Result<Record>> promise;
    start([&](Result<Record> r) { promise.set_value(std::move(r)); }, options);
    return promise.get_future().get();
  }
  Result<VerifyRequestResponse> verifyRequest(CallOptions options = {}) {
    return call<VerifyRequestResponse>(
        [&](auto done, const CallOptions& o) { client_.verifyRequest("cred", std::move(done), o); }, options);
  }
  Result<std::string> pushToken(CallOptions options = {}) {
    return call<std::string>(
        [&](auto done, const CallOptions& o) { client_.pushToken("access-token", std::move(done), o); }, options);
  }

 private:
  std::shared_ptr<FakeTransport> fake_;
  OrvaneHttpClient client_;
};

constexpr const char* kChallenge = R"({"challenge":"c","rpId":"example.com"})";

TEST(FakeTransportClientTest, EveryFaultReachesTheCallerAsItsKind) {
  struct Case {
    const char* name;
    FakeRoute route;
    ErrorKind kind;
    const char* message;
    std::optional<std::chrono::seconds> retryAfter = std::nullopt;
  };
  const Case kCases[] = {
      {"refused connection", {.fault = FakeFault::refuseConnection}, ErrorKind::network, "Couldn't connect to server"},
      {"stalled until the deadline",
       {.fault = FakeFault::stallUntilDeadline},
       ErrorKind::timeout,
       "Timeout was reached"},
      {"dropped mid-body",
       {{200, kChallenge}, FakeFault::dropMidBody},
       ErrorKind::network,
       "Transferred a partial file"},
      {"oversized body", {.fault = FakeFault::oversizedBody}, ErrorKind::badServerReply, "parse response error"},
      {"malformed body",
       {{200, kChallenge}, FakeFault::malformedBody},
       ErrorKind::badServerReply,
       "parse response error"},
      {"refusal", {{400, R"({"message":"bad request"})"}}, ErrorKind::serverRefused, "bad request"},
      {"rate limited",
       {{429, R"({"message":"slow down"})", "application/json", 7s}},
       ErrorKind::rateLimited,
       "slow down",
       7s},
      {"unavailable, HTML page",
       {{503, "<html>busy</html>", "text/html", 3s}},
       ErrorKind::serverUnavailable,
       "parse response error",
       3s},
      {"bad gateway", {{502, ""}}, ErrorKind::serverUnavailable, "parse response error"},
      {"credential unknown",
       {{404, R"({"message":"unknown credential"})"}},
       ErrorKind::credentialUnknown,
       "unknown credential"},
      {"another 404", {{404, R"({"message":"no such endpoint"})"}}, ErrorKind::serverRefused, "no such endpoint"},
  };
  for (const bool blocking : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (blocking ? " (blocking)" : ""));
      FakeClient f;
      f.fake().route("POST", "/api/verifyRequest", [&](const HttpRequest&) { return c.route; });
      const Result<VerifyRequestResponse> r =
          f.verifyRequest({.deadline = std::chrono::steady_clock::now() + 200ms, .blocking = blocking});
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().retryAfter, c.retryAfter);
    }
  }
}

// A failure's detail names the URL it came from, and what came instead of what was expected;
// never the URL's user information or query, where a password or a token may travel.
TEST(FakeTransportClientTest, FailureDetailNamesTheURLAndWhatCame) {
  struct Case {
    const char* name;
    FakeRoute route;
    ErrorKind kind;
    const char* message;  // unchanged by the detail
    const char* detail;
  };
  const Case kCases[] = {
      {"connection refused",
       {.fault = FakeFault::refuseConnection},
       ErrorKind::network,
       "Couldn't connect to server",
       "could not connect to https://auth.example.com:443/api/verifyRequest: Connection refused"},
      {"time-out",
       {.fault = FakeFault::stallUntilDeadline},
       ErrorKind::timeout,
       "Timeout was reached",
       "no complete reply from https://auth.example.com/api/verifyRequest within 30 ms"},
      {"HTML page of a gateway",
       {{502, "<html><body>Bad Gateway</body></html>", "text/html; charset=utf-8"}},
       ErrorKind::serverUnavailable,
       "parse response error",
       "expected a JSON object from https://auth.example.com/api/verifyRequest, got text/html (37 bytes, status 502)"},
      {"JSON array instead of an object",
       {{200, R"(["c"])"}},
       ErrorKind::badServerReply,
       "parse response error",
       "expected a JSON object from https://auth.example.com/api/verifyRequest, got a JSON array (5 bytes, status "
       "200)"},
      {"malformed JSON",
       {{200, R"({"challenge":"c","rpId":"r"})"}, FakeFault::malformedBody},
       ErrorKind::badServerReply,
       "parse response error",
       "expected a JSON object from https://auth.example.com/api/verifyRequest, got malformed JSON (14 bytes, status "
       "200)"},
      {"plain-text 404",
       {{404, "Not Found", "text/plain"}},
       ErrorKind::badServerReply,
       "parse response error",
       "expected a JSON object from https://auth.example.com/api/verifyRequest, got text/plain (9 bytes, status 404)"},
      {"empty gateway reply",
       {{504, ""}},
       ErrorKind::serverUnavailable,
       "parse response error",
       "expected a JSON object from https://auth.example.com/api/verifyRequest, got an empty body (0 bytes, status "
       "504)"},
      {"refusal without a message",
       {{500, R"({"error":"boom"})"}},
       ErrorKind::serverRefused,
       "parse server response error",
       "expected a JSON object with a text \"message\" from https://auth.example.com/api/verifyRequest, got one "
       "without (16 bytes, status 500)"},
      {"refusal",
       {{403, R"({"message":"client \u001b[31mblocked"})"}},
       ErrorKind::serverRefused,
       "client \x1b[31mblocked",
       "https://auth.example.com/api/verifyRequest refused the request with status 403: client "
       "\xEF\xBF\xBD[31mblocked"},
  };
  for (const bool blocking : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (blocking ? " (blocking)" : ""));
      auto fake = std::make_shared<FakeTransport>();
      fake->route("POST", "/api/verifyRequest", [&](const HttpRequest&) { return c.route; });
      const OrvaneHttpClient client(
          HttpConfiguration{[] { return std::optional<std::string>("https://alice:hunter2@auth.example.com/api"); },
                            [] { return std::optional<std::string>("client"); }},
          30ms, fake);
      std::vector<std::string> logged;
      std::promise<Result<ReplyDictionary>> promise;
      client.httpRequest(
          "/verifyRequest?access_token=SECRET-TOKEN", "POST", {{"uid", "cred"}},
          [&](Result<ReplyDictionary> r) { promise.set_value(std::move(r)); },
          {.blocking = blocking, .log = [&](LogLevel, std::string_view line) { logged.emplace_back(line); }});
      const Result<ReplyDictionary> r = promise.get_future().get();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().detail, c.detail);
      EXPECT_EQ(logged, std::vector<std::string>{c.detail});
      for (const char* secret : {"SECRET", "access_token", "?", "alice", "hunter2"}) {
        EXPECT_EQ(r.error().detail.find(secret), std::string::npos) << secret;
      }
    }
  }
}

// The fake's faults must read as the real transport's, or tests above it would check details
// no application ever sees.
TEST(FakeTransportClientTest, RefusedConnectionReadsAsTheRealTransportSays) {
  // A loopback port that was just free: nobody listens there.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(listener);
  const HttpRequest request{.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                                   "/api/verifyRequest?access_token=SECRET-TOKEN",
                            .timeout = 5s};

  FakeTransport fake;
  fake.fault("POST", "/api/verifyRequest", FakeFault::refuseConnection);
  const Result<HttpResponse> faked = fake.exchange(request, {});
  const Result<HttpResponse> real = makeCurlTransport()->exchange(request, {});
  ASSERT_FALSE(faked.ok());
  ASSERT_FALSE(real.ok());
  EXPECT_EQ(real.error().detail, faked.error().detail);
  EXPECT_EQ(real.error().message, faked.error().message);
  EXPECT_EQ(real.error().kind, ErrorKind::network);
}

TEST(FakeTransportClientTest, TrickledReplyStillArrivesWhole) {
  FakeClient f;
  f.fake().route("POST", "/api/verifyRequest", [](const HttpRequest&) {
    return FakeRoute{{200, kChallenge}, FakeFault::trickle, 0ms, 3};
  });
  const Result<VerifyRequestResponse> r = f.verifyRequest();
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value().rpId, "example.com");
}

TEST(FakeTransportClientTest, StopEndsAStalledExchangeAtOnce) {
  FakeClient f;
  f.fake().fault("POST", "/api/verifyRequest", FakeFault::stallUntilDeadline);
  std::stop_source stop;
  std::promise<Result<VerifyRequestResponse>> promise;
  f.client().verifyRequest("cred", [&](Result<VerifyRequestResponse> r) { promise.set_value(std::move(r)); },
                           {.stop = stop.get_token()});
  stop.request_stop();
  const Result<VerifyRequestResponse> r = promise.get_future().get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(r.error().message, "request cancelled");
}

// An empty token or code in a 200 reply is no token: the caller must not store it.
TEST(FakeTransportClientTest, EmptyTokenOrCodeIsNoValidResponse) {
  struct Case {
    const char* path;
    const char* body;
  };
  const Case kCases[] = {
      {"/api/verifySign", R"({"jwt":"","username":"u","uid":"c"})"},
      {"/api/registerAttest", R"({"jwt":"","username":"u","uid":"c"})"},
      {"/api/remoteVerifySign", R"({"accesscode":""})"},
      {"/api/registrationCodeSign", R"({"code":""})"},
      {"/api/push/token", R"({"deviceToken":""})"},
      {"/api/push/token", R"({"deviceToken":7})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    FakeClient f;
    f.fake().reply("POST", c.path, {200, c.body});
    const Bytes b = bytesOf("x");
    std::promise<Error> failed;
    const auto expectFailure = [&](const auto& r) {
      if (r.ok()) {
        failed.set_value(Error{"test", 0, "succeeded"});
      } else {
        failed.set_value(r.error());
      }
    };
    const std::string path = c.path;
    if (path == "/api/verifySign") {
      f.client().verifySign("c", "k", b, b, b, b, expectFailure);
    } else if (path == "/api/registerAttest") {
      f.client().registerAttest("c", std::nullopt, std::nullopt, "k", b, b, b, expectFailure);
    } else if (path == "/api/remoteVerifySign") {
      f.client().remoteSign("c", "s", "k", b, b, b, b, expectFailure);
    } else if (path == "/api/registrationCodeSign") {
      f.client().registrationCodeSign("c", "k", b, b, b, b, expectFailure);
    } else {
      f.client().pushToken("t", expectFailure);
    }
    const Error error = failed.get_future().get();
    EXPECT_EQ(error.message, "no valid response");
    EXPECT_EQ(error.kind, ErrorKind::badServerReply);
  }
}

TEST(FakeTransportClientTest, PushTokenCarriesTheAccessTokenAndReadsTheDeviceToken) {
  FakeClient f("https://auth.example.com/api/");
  f.fake().reply("POST", "/api/push/token", {200, R"({"deviceToken":"dt-1"})"});
  const Result<std::string> token = f.pushToken();
  ASSERT_TRUE(token.ok()) << token.error().message;
  EXPECT_EQ(token.value(), "dt-1");
  const std::vector<HttpRequest> sent = f.fake().sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, "https://auth.example.com/api/push/token");
  EXPECT_NE(std::find(sent[0].headers.begin(), sent[0].headers.end(), "Authorization: Bearer access-token"),
            sent[0].headers.end());
}

// A refused URL never reaches the transport's sending side, with or without a token.
TEST(FakeTransportClientTest, RefusedURLSendsNothing) {
  FakeClient f("http://10.9.9.9/api");
  EXPECT_EQ(f.pushToken().error().message, kInsecureHttpRefused);
  EXPECT_EQ(f.verifyRequest().error().message, kInsecureHttpRefused);
  EXPECT_TRUE(f.fake().sent().empty());
}

}  // namespace
}  // namespace orvane
