// SPDX-License-Identifier: Apache-2.0
// The reference server over real HTTP on an ephemeral loopback port, driven by software
// devices whose messages are built and signed in the test.

#include "server/auth_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <thread>

#include "encoding/base64url.h"
#include "server/access_log.h"
#include "server/database.h"
#include "server/push_service.h"
#include "server/store/testing/postgres_fixture.h"
#include "test_device.h"
#include "test_socket.h"

namespace orvane {
namespace {

using nlohmann::json;
using server::testing::connectLoopback;
using server::testing::TestDevice;
using namespace std::chrono_literals;

// Passed to the server as the challenge lifetime. A challenge is refused as expired once the clock
// has moved by exactly this much: ChallengeExpiresAndServesOneOperation advances 60 s after issue
// and gets "challenge expired", so the boundary itself counts as expired.
constexpr auto kChallengeLifetime = 60s;
// Lifetime of registration codes. RegistrationCodeRefusals advances by exactly 300 s and gets
// "registration code expired"; at 290 s the code still passes the first registration step, and 10
// s more before the second step makes the attestation fail.
constexpr auto kCodeLifetime = 300s;

// Every binary member of a request body (key handle, client data, authenticator data, signature,
// attestation) goes through this helper, so the server receives base64url text throughout.
std::string b64(ByteSpan bytes) { return base64urlEncodedString(bytes); }

// One parsed reply. status stays -1 when no HTTP reply arrived at all. The body is parsed without
// exceptions, so a body that is not JSON becomes a discarded value whose is_object() is false,
// instead of throwing inside a test.
struct Reply {
  int status = 0;
  json body;
  std::string retryAfter;  // the Retry-After header, where one was read
};

// Edits a request body just before it is sent, to inject one fault.
using Hook = std::function<void(json&)>;

// Fixture shared by most tests: a fresh temporary directory, a server started by startServer, one
// httplib client aimed at it, and a fake clock in now_ that the server reads through
// options.clock. Server threads call the log, access-log and push callbacks, so their vectors are
// guarded by logMutex_ and pushesMutex_. Tests drive the server through the helpers, which build
// genuinely signed requests with a TestDevice; a test that edits limits_ or database_ must restart
// the server for the change to reach it.
class AuthServerTest : public ::testing::Test {
 protected:
  // The random suffix keeps test processes running side by side from opening each other's database
  // files.
  void SetUp() override {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() / ("orvane-server-test-" + std::to_string(random()));
    std::filesystem::create_directories(dir_);
    startServer();
  }

  // Order matters: the client goes first, the server is stopped before it is destroyed, and the
  // directory holding the database file is removed only once no server can still write to it.
  void TearDown() override {
    client_.reset();
    if (server_) server_->stop();  // no push is delivered after, while server_ is going
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Reads database_, limits_ and now_ at call time, so a subclass fills database_ before calling
  // the base SetUp, and a test that edits limits_ calls restartServer afterwards.
  void startServer() {
    AuthServer::Options options;
    // An empty database_ means the SQLite file dir_/server.db; several tests open that same path
    // with sqlite3 directly to rename or drop tables behind the server's back.
    options.database = database_.empty() ? DatabaseLocation(dir_ / "server.db") : database_;
    options.challengeLifetime = kChallengeLifetime;
    options.codeLifetime = kCodeLifetime;
    options.limits = limits_;
    // The clock reads now_ on every call, so advanceClock takes effect on server threads at once,
    // without a restart; time has one-second resolution.
    options.clock = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load())); };
    // Both log callbacks share logMutex_, and logLines and accessLines copy under that same lock.
    options.log = [this](const std::string& line) {
      const std::lock_guard lock(logMutex_);
      log_.push_back(line);
    };
    options.accessLog = [this](const std::string& line) {
      const std::lock_guard lock(logMutex_);
      accessLines_.push_back(line);
    };
    options.onPush = [this](const std::string& token, const std::string& payload) {
      // Reading back from inside the callback must not deadlock.
      const auto recorded = server_->lastPushPayload("alice");
      // recorded is what lastPushPayload returned while the push was being delivered;
      // RemoteSignInFromStartToToken expects it to equal the payload, so the payload is readable
      // from the server before this callback runs.
      const std::lock_guard lock(pushesMutex_);
      pushes_.push_back({token, payload, recorded.value_or("")});
      // Wakes a test blocked in pushed_.wait_for; pushes come from another thread after the start
      // request has been answered.
      pushed_.notify_all();
    };
    // options.port is left unset; the port actually bound is read back from server_->port() below.
    auto started = AuthServer::start(options);
    // A failed start is a fatal assertion, which returns only from this helper; the failure is
    // still recorded against the test that called it.
    ASSERT_TRUE(started.ok()) << started.error().message;
    server_ = std::move(started).value();
    // The client is tied to this server's port, so after a restart it has to be rebuilt, which
    // restartServer gets by going through this function again.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // A ten-second read timeout bounds every helper request, so a server that never answers
    // becomes status -1 instead of a hung test.
    client_->set_read_timeout(10, 0);
  }

  // Keeps dir_, database_, limits_ and now_, so whatever the first server stored is what the
  // second one reads; RestartKeepsEverything relies on this for tokens, challenges, codes and
  // sessions.
  void restartServer() {
    client_.reset();
    if (server_) server_->stop();
    server_.reset();
    startServer();
  }

  // The only writer of now_. Expiry tests step it by exact amounts, for example 290 s and then 10
  // s to cross a 300 s code lifetime between two requests of one registration.
  void advanceClock(std::chrono::seconds by) { now_ += by.count(); }

  // Sends the text unchanged, which lets tests post bodies that are not JSON, empty or deeply
  // nested. A missing reply gives status -1 and a null body.
  Reply postRaw(const std::string& path, const std::string& body) {
    const auto res = client_->Post(path.c_str(), body, "application/json");
    if (!res) return Reply{-1, json(), ""};
    return Reply{res->status, json::parse(res->body, nullptr, false), res->get_header_value("Retry-After")};
  }

  // body is taken by value, so the hook edits this copy only. The hook runs after the helper built
  // the genuine request and just before it is serialized, which is what lets a test spoil one
  // field at a time.
  Reply post(const std::string& path, json body, const Hook& hook = {}) {
    if (hook) hook(body);
    return postRaw(path, body.dump());
  }

  // The three signing steps send the same members for the signed assertion.
  json assertionBody(TestDevice& device, const std::string& uid, const json& challengeReply) {
    // Missing members read as empty strings rather than throwing. The verifyRequest reply names
    // the relying party in rpId, unlike the registerRequest reply, which carries it under rp.id.
    const std::string challenge = challengeReply.value("challenge", "");
    // Each call to sign takes the device's next counter value: after a registration counter()
    // reads 1, and after two logins it reads 3.
    const auto m = device.sign("webauthn.get", challenge, challengeReply.value("rpId", ""), server_->origin());
    // clientId is "test-app" in this helper; the server also accepts a null clientId, as several
    // tests send.
    return json{{"clientId", "test-app"},          {"uid", uid},
                {"challenge", challenge},          {"keyHandle", b64(bytesOf(device.keyHandle()))},
                {"clientData", b64(m.clientData)}, {"authData", b64(m.authData)},
                {"signData", b64(m.signature)}};
  }

  // Two requests: /registerRequest returns uid, challenge and rp.id, the device signs a
  // webauthn.create over them, and /registerAttest carries the attestation object. A refused first
  // step is returned as it is, and the hook edits only the second request.
  Reply registerWith(TestDevice& device, std::optional<std::string> udata = std::nullopt,
                     std::optional<std::string> code = std::nullopt, const Hook& hook = {}) {
    json request = {{"clientId", "test-app"}};
    if (udata) request["udata"] = *udata;
    if (code) request["registerCode"] = *code;
    // The first step takes no hook, so a fault injected by a test always reaches the attestation
    // step, where the credential is judged.
    const Reply first = post("/registerRequest", request);
    if (first.status != 200) return first;
    const std::string challenge = first.body["challenge"];
    const auto m = device.sign("webauthn.create", challenge, first.body["rp"]["id"], server_->origin());
    json attest = {
        {"clientId", "test-app"}, {"uid", first.body["uid"]},        {"keyHandle", b64(bytesOf(device.keyHandle()))},
        {"challenge", challenge}, {"clientData", b64(m.clientData)}, {"attestData", b64(device.attestationObject(m))}};
    // udata and registerCode go in both steps: the code is bound to the challenge at the first
    // step, and RegistrationCodeRefusals shows that dropping registerCode from the second step is
    // refused as not matching the challenge.
    if (udata) attest["udata"] = *udata;
    if (code) attest["registerCode"] = *code;
    return post("/registerAttest", attest, hook);
  }

  // The same two-step flow against /verifyRequest and /verifySign; the hook edits only the signed
  // step.
  Reply login(TestDevice& device, const std::string& uid, const Hook& hook = {}) {
    const Reply first = post("/verifyRequest", {{"clientId", "test-app"}, {"uid", uid}});
    if (first.status != 200) return first;
    return post("/verifySign", assertionBody(device, uid, first.body), hook);
  }

  // The challenge from /registrationCodeRequest serves only that operation, as
  // ChallengeExpiresAndServesOneOperation shows when /verifySign refuses it. On success the reply
  // carries the code in member "code".
  Reply requestRegistrationCode(TestDevice& device, const std::string& uid, const Hook& hook = {}) {
    const Reply first = post("/registrationCodeRequest", {{"clientId", "test-app"}, {"uid", uid}});
    if (first.status != 200) return first;
    return post("/registrationCodeSign", assertionBody(device, uid, first.body), hook);
  }

  // session goes in both steps because the challenge is issued for one session; it is added to the
  // signed body after assertionBody so that a hook can still swap it, as RemoteSessionRefusals
  // does to get "challenge was issued for another session".
  Reply approveRemote(TestDevice& device, const std::string& uid, const std::string& session, const Hook& hook = {}) {
    const Reply first = post("/remoteVerifyRequest", {{"clientId", "test-app"}, {"uid", uid}, {"session", session}});
    if (first.status != 200) return first;
    json body = assertionBody(device, uid, first.body);
    body["session"] = session;
    return post("/remoteVerifySign", body, hook);
  }

  // Returns a copy taken under the lock, since the server may append while the test reads.
  std::vector<std::string> logLines() {
    const std::lock_guard lock(logMutex_);
    return log_;
  }

  // The access log once it has `count` lines: a line is written just after its reply, which
  // the client may read first. Gives up after 10 s.
  std::vector<std::string> accessLines(size_t count) {
    // Polls every 10 ms, at most 1000 times, so about 10 s at most; if fewer than count lines
    // arrive, the shorter list is returned and the caller's size check fails.
    for (int i = 0; i < 1000; ++i) {
      {
        const std::lock_guard lock(logMutex_);
        if (accessLines_.size() >= count) return accessLines_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::lock_guard lock(logMutex_);
    return accessLines_;
  }

  size_t accessLineCount() {
    const std::lock_guard lock(logMutex_);
    return accessLines_.size();
  }

  // GET `path` from loopback: status, body and content type.
  struct Got {
    int status = -1;
    std::string body;
    std::string contentType;
    std::string retryAfter;
  };
  Got get(const std::string& path, const httplib::Headers& headers = {}) {
    const auto res = client_->Get(path.c_str(), headers);
    if (!res) return Got{};
    return Got{res->status, res->body, res->get_header_value("Content-Type"), res->get_header_value("Retry-After")};
  }

  // The POST body is empty. The Authorization header is sent only when a token is given, so
  // std::nullopt tests the refusal for a missing header.
  Reply mintDeviceToken(const std::optional<std::string>& accessToken) {
    httplib::Headers headers;
    if (accessToken) headers.emplace("Authorization", "Bearer " + *accessToken);
    const auto res = client_->Post("/push/token", headers, "", "application/json");
    return res ? Reply{res->status, json::parse(res->body, nullptr, false), res->get_header_value("Retry-After")}
               : Reply{-1, json(), ""};
  }

  // Opens /push/stream and reads its status and headers; an open stream is left at once.
  Reply openPushStream(const std::optional<std::string>& deviceToken) {
    httplib::Headers headers;
    if (deviceToken) headers.emplace("Authorization", "Bearer " + *deviceToken);
    Reply reply{-1, json(), ""};
    std::string body;
    client_->Get(
        "/push/stream", headers,
        [&](const httplib::Response& res) {
          reply.status = res.status;
          reply.retryAfter = res.get_header_value("Retry-After");
          // Returning false from the response handler makes httplib abort the transfer. Only a
          // 200, an open stream, is abandoned; every refusal's body flows on to the content
          // receiver below.
          return res.status != 200;
        },
        [&](const char* data, size_t size) {
          body.append(data, size);
          return true;
        });
    // After an abandoned stream the body is empty and parses as discarded; tests then look only at
    // status and Retry-After.
    reply.body = json::parse(body, nullptr, false);
    return reply;
  }

  // A registered device and its credential id.
  std::string registered(TestDevice& device, const std::string& name) {
    // The uid member is the credential id. On a refusal the EXPECT fails but the test goes on with
    // an empty string.
    const Reply r = registerWith(device, name);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body.value("uid", "");
  }

  // One delivery seen by the onPush callback, with the device token it was sent to and its
  // payload.
  struct Push {
    std::string token;
    std::string payload;
    std::string recorded;  // lastPushPayload("alice") read inside the callback
  };
  // Pushes arrive on the store's thread, after the reply to the start.
  std::mutex pushesMutex_;
  // Signalled after each push is appended; waiters pass a predicate, so a push that came before
  // the wait began is not missed.
  std::condition_variable pushed_;
  std::vector<Push> pushes_;
  std::mutex logMutex_;
  std::vector<std::string> log_;  // what the server wrote to its log
  std::vector<std::string> accessLines_;
  std::filesystem::path dir_;
  DatabaseLocation database_;  // empty: an SQLite file in dir_
  // Fake time in seconds since the epoch. The fixture's server takes its time only from this value
  // through options.clock, and advanceClock is its only writer.
  std::atomic<int64_t> now_{1'800'000'000};
  // Default limits unless a test sets fields and then calls restartServer;
  // TwoServersOnPostgresTest gives the same limits to its second server.
  AuthServer::Options::Limits limits_;
  std::unique_ptr<AuthServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

void expectRefusal(const Reply& reply, int status, const std::string& message) {
  EXPECT_EQ(reply.status, status) << reply.body.dump();
  ASSERT_TRUE(reply.body.is_object()) << reply.body.dump();
  EXPECT_EQ(reply.body.value("message", "<none>"), message);
}

// A sign-in is checked through its token, not only the reply: the token must verify with this
// server and carry the same username, the reply's uid, and via, which is "device" for a device's
// own sign-in and "remote" after /remoteLoginFinish.
void expectSignIn(const AuthServer& server, const Reply& reply, const std::string& username, const std::string& via) {
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  EXPECT_EQ(reply.body.value("username", ""), username);
  const auto token = server.verifyToken(reply.body.value("jwt", ""));
  ASSERT_TRUE(token.ok()) << token.error().message;
  EXPECT_EQ(token.value().username, username);
  EXPECT_EQ(token.value().uid, reply.body.value("uid", ""));
  EXPECT_EQ(token.value().via, via);
}

TEST_F(AuthServerTest, IssuesChallengesForItsOwnOriginAndRelyingParty) {
  EXPECT_EQ(server_->origin(), "https://127.0.0.1");
  EXPECT_EQ(server_->rpId(), "127.0.0.1");
  const Reply r = post("/registerRequest", {{"clientId", nullptr}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_TRUE(r.body["uid"].is_string());
  EXPECT_TRUE(r.body["challenge"].is_string());
  EXPECT_EQ(r.body["rp"]["id"], "127.0.0.1");
  EXPECT_FALSE(r.body.contains("rpId"));
}

// Registration is itself a sign-in: the attestation reply carries a token with via "device". Each
// later login signs with the next counter value and keeps the same uid.
TEST_F(AuthServerTest, DeviceRegistersThenLogsInWithRisingCounter) {
  TestDevice device;
  const Reply registration = registerWith(device, "alice");
  expectSignIn(*server_, registration, "alice", "device");
  // One signature so far, the attestation, so the counter reads 1; each login below adds one.
  EXPECT_EQ(device.counter(), 1u);
  const std::string uid = registration.body["uid"];

  for (uint32_t expected : {2u, 3u}) {
    SCOPED_TRACE(expected);
    const Reply r = login(device, uid);
    expectSignIn(*server_, r, "alice", "device");
    EXPECT_EQ(r.body["uid"], uid);
    EXPECT_EQ(device.counter(), expected);
  }
}

// With no udata the server chooses a name and returns it in username.
TEST_F(AuthServerTest, RegistrationWithoutNameGetsOneFromTheServer) {
  TestDevice device;
  const Reply r = registerWith(device);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_FALSE(r.body.value("username", "").empty());
}

// The server needs a strictly larger counter, not the next one: a jump to 41 is accepted, and
// setting 41 again makes the device sign with the value just accepted, which counts as not
// increased.
TEST_F(AuthServerTest, CounterMayJumpButNeverRepeat) {
  TestDevice device;
  const std::string uid = registered(device, "alice");
  device.setCounter(41);  // signatures that never reached the server still used up values
  expectSignIn(*server_, login(device, uid), "alice", "device");
  device.setCounter(41);
  expectRefusal(login(device, uid), 401, "signature counter did not increase");
}

// The phone signs for a code; the tablet then registers with that code and no name, gets a
// credential id of its own but the phone's user name, and afterwards both credentials sign in.
TEST_F(AuthServerTest, RegistrationCodeBindsSecondDeviceToSameUser) {
  TestDevice phone;
  const std::string uid = registered(phone, "alice");
  const Reply code = requestRegistrationCode(phone, uid);
  ASSERT_EQ(code.status, 200) << code.body.dump();
  const std::string registrationCode = code.body["code"];

  TestDevice tablet;
  const Reply second = registerWith(tablet, std::nullopt, registrationCode);
  expectSignIn(*server_, second, "alice", "device");
  EXPECT_NE(second.body["uid"], uid);
  expectSignIn(*server_, login(tablet, second.body["uid"]), "alice", "device");
  expectSignIn(*server_, login(phone, uid), "alice", "device");

  TestDevice third;
  // The code was spent by the tablet's registration; a third device presenting it is refused.
  expectRefusal(registerWith(third, std::nullopt, registrationCode), 401, "registration code already used");
}

TEST_F(AuthServerTest, RegistrationCodeRefusals) {
  TestDevice phone;
  const std::string uid = registered(phone, "alice");
  // Each call signs a fresh /registrationCodeRequest with the phone, so every case below gets a
  // code of its own.
  const auto freshCode = [&] { return requestRegistrationCode(phone, uid).body.value("code", ""); };

  TestDevice tablet;
  // Ten digits for which no code was issued.
  expectRefusal(registerWith(tablet, std::nullopt, "0000000000"), 401, "unknown registration code");
  // A code is bound to the user it was issued for; udata naming another user is refused.
  expectRefusal(registerWith(tablet, "bob", freshCode()), 401, "user name does not match the registration code");
  // The hook removes registerCode from the second step only, after the first step had bound the
  // code to its challenge.
  expectRefusal(registerWith(tablet, std::nullopt, freshCode(), [](json& b) { b.erase("registerCode"); }), 401,
                "registration code does not match the challenge");

  const std::string code = freshCode();
  // Exactly one lifetime after issue the code is already expired.
  advanceClock(kCodeLifetime);
  expectRefusal(registerWith(tablet, std::nullopt, code), 401, "registration code expired");

  // A code that expires between the two steps is refused when the device is added, and
  // the account gains no device.
  const std::string late = freshCode();
  // At 290 s the first step still accepts the code; the hook moves the clock 10 s more just before
  // the attestation is sent, so the code is 300 s old when the device would be added.
  advanceClock(kCodeLifetime - 10s);
  expectRefusal(registerWith(tablet, std::nullopt, late, [&](json&) { advanceClock(10s); }), 401,
                "registration code expired or already used");
}

// Without a code a name can be registered once; the second attempt is refused with 409 at the
// attestation step.
TEST_F(AuthServerTest, UserNameIsTakenOnlyOnceWithoutCode) {
  TestDevice first;
  const std::string uid = registered(first, "alice");
  TestDevice second;
  expectRefusal(registerWith(second, "alice"), 409, "user name already taken");
  // The account keeps its one device, which still signs in.
  expectSignIn(*server_, login(first, uid), "alice", "device");
}

// Whether a name has an account is not told by the first step of a registration: a taken
// name gets the same reply as a free one, and is refused only when the credential would be
// added.
TEST_F(AuthServerTest, RegistrationStartDoesNotTellTakenNames) {
  TestDevice first;
  registered(first, "alice");
  // One request shape for a taken and a free name; both must be accepted at this step.
  const Reply taken = post("/registerRequest", {{"clientId", "test-app"}, {"udata", "alice"}});
  const Reply free = post("/registerRequest", {{"clientId", "test-app"}, {"udata", "nobody-has-this"}});
  ASSERT_EQ(taken.status, 200) << taken.body.dump();
  ASSERT_EQ(free.status, 200) << free.body.dump();
  // Lists each member as "key:type" in the object's order, so the comparison catches an extra,
  // missing or differently typed member in either reply.
  const auto shape = [](const json& body) {
    std::vector<std::string> members;
    for (const auto& [key, value] : body.items()) members.push_back(key + ":" + value.type_name());
    return members;
  };
  EXPECT_EQ(shape(taken.body), shape(free.body));
  // Equal lengths too, so neither the uid nor the challenge differs in size between a taken and a
  // free name.
  EXPECT_EQ(taken.body["uid"].get<std::string>().size(), free.body["uid"].get<std::string>().size());
  EXPECT_EQ(taken.body["challenge"].get<std::string>().size(), free.body["challenge"].get<std::string>().size());
}

// Names that look alike must not name two accounts: characters nobody sees are refused,
// and the two Unicode spellings of one name are one name.
TEST_F(AuthServerTest, UserNamesRefuseInvisibleCharacters) {
  // A label for SCOPED_TRACE and the exact bytes sent as udata.
  struct Case {
    const char* name;
    const char* text;
  };
  // Each case puts one invisible character between "a" and "b", except the byte order mark, which
  // leads the name.
  const Case kCases[] = {
      {"C0 control",
       "a\x01"
       "b"},
      {"delete",
       "a\x7f"
       "b"},
      {"C1 control U+0080",
       "a\xc2\x80"
       "b"},
      {"C1 control U+0085",
       "a\xc2\x85"
       "b"},
      {"C1 control U+009F",
       "a\xc2\x9f"
       "b"},
      {"left-to-right embedding U+202A",
       "a\xe2\x80\xaa"
       "b"},
      {"right-to-left override U+202E",
       "a\xe2\x80\xae"
       "b"},
      {"left-to-right isolate U+2066",
       "a\xe2\x81\xa6"
       "b"},
      {"pop directional isolate U+2069",
       "a\xe2\x81\xa9"
       "b"},
      {"zero-width space U+200B",
       "a\xe2\x80\x8b"
       "b"},
      {"zero-width non-joiner U+200C",
       "a\xe2\x80\x8c"
       "b"},
      {"zero-width joiner U+200D",
       "a\xe2\x80\x8d"
       "b"},
      {"word joiner U+2060",
       "a\xe2\x81\xa0"
       "b"},
      {"byte order mark U+FEFF",
       "\xef\xbb\xbf"
       "ab"},
      {"soft hyphen U+00AD",
       "a\xc2\xad"
       "b"},
  };
  // Every case is refused at the first step with one message, which does not say which character
  // was found.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    expectRefusal(post("/registerRequest", {{"clientId", "test-app"}, {"udata", c.text}}), 400,
                  "user name is empty, too long or has control characters");
  }
  // What is left is taken, spelled as it is: letters of any script, combining marks, spaces.
  for (const char* fine : {"J\xc3\xb6rg", "\xe6\x9d\x8e\xe9\x9b\xb7",
                           "Ana Mar\xc3\xad"
                           "a",
                           "e\xcc\x81t\xc3\xa9"}) {
    // These are accepted at /registerRequest only; no registration completes, so none of these
    // names is taken afterwards.
    SCOPED_TRACE(fine);
    EXPECT_EQ(post("/registerRequest", {{"clientId", "test-app"}, {"udata", fine}}).status, 200);
  }
}

TEST_F(AuthServerTest, BothUnicodeSpellingsOfANameAreOneAccount) {
  const std::string composed = "Ren\xc3\xa9";     // "René" with U+00E9
  const std::string decomposed = "Rene\xcc\x81";  // "René" with e and U+0301
  TestDevice phone;
  // Registers under the decomposed spelling; the reply names the user by the composed one, which
  // is the spelling stored.
  const Reply first = registerWith(phone, decomposed);
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body.value("username", ""), composed);
  TestDevice other;
  // The composed spelling is the same name, so it is taken.
  expectRefusal(registerWith(other, composed), 409, "user name already taken");
  // A remote sign-in by either spelling reaches the one account's device.
  for (const std::string& spelling : {composed, decomposed}) {
    SCOPED_TRACE(spelling);
    const auto session = server_->startRemoteSession(spelling);
    ASSERT_TRUE(session.ok()) << session.error().message;
    // In both rounds the payload is read back under the composed spelling, so the push was
    // recorded against the one account whichever spelling started it.
    EXPECT_EQ(server_->lastPushPayload(composed).value_or(""), (json{{"session", session.value()}}.dump()));
    // The next start for this name would otherwise come within 10 s of this one and be refused
    // with 429, as RemoteSignInLimitsAndExpiry shows; 60 s clears that while fewer than three
    // sessions are waiting.
    advanceClock(60s);
  }
}

// An account made before names were compared so keeps its spelling and is found by either.
TEST_F(AuthServerTest, AnOlderAccountKeepsItsSpellingAndIsFoundByEither) {
  const std::string composed = "Ren\xc3\xa9";
  const std::string decomposed = "Rene\xcc\x81";
  TestDevice phone;
  ASSERT_EQ(registerWith(phone, composed).status, 200);
  // The server is destroyed without stop(), and the database file is edited only once no server
  // holds it.
  client_.reset();
  server_.reset();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "server.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* rename = nullptr;
    // Rewrites the one stored name, composed, into its decomposed spelling; sqlite3_changes must
    // report exactly one row, so the rename hit this account and nothing else.
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE users SET name = ?1 WHERE name = ?2", -1, &rename, nullptr), SQLITE_OK);
    // SQLITE_TRANSIENT makes SQLite copy the text at bind time.
    sqlite3_bind_text(rename, 1, decomposed.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(rename, 2, composed.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(rename), SQLITE_DONE);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_finalize(rename);
    sqlite3_close(db);
  }
  // A new server on the edited file; the composed spelling must still find the account stored
  // under the decomposed one.
  startServer();
  TestDevice other;
  expectRefusal(registerWith(other, composed), 409, "user name already taken");
  for (const std::string& spelling : {composed, decomposed}) {
    SCOPED_TRACE(spelling);
    const auto session = server_->startRemoteSession(spelling);
    ASSERT_TRUE(session.ok()) << session.error().message;
    // Here the payload is recorded under the stored decomposed spelling, unlike in the previous
    // test.
    EXPECT_EQ(server_->lastPushPayload(decomposed).value_or(""), (json{{"session", session.value()}}.dump()));
    advanceClock(60s);
  }
}

TEST_F(AuthServerTest, RemoteSignInFromStartToToken) {
  TestDevice phone;
  const Reply registration = registerWith(phone, "alice");
  const std::string uid = registration.body["uid"];
  // The device token is issued directly from the registration's jwt and then bound to the
  // credential through /registerDevice, so the start below has somewhere to push.
  const std::string deviceToken = server_->issueDeviceToken(registration.body["jwt"].get<std::string>()).value();
  ASSERT_EQ(post("/registerDevice",
                 {{"clientId", "test-app"}, {"uid", uid}, {"devicetoken", deviceToken}, {"devicename", "ios"}})
                .status,
            200);

  const Reply started = post("/remoteLoginStart", {{"username", "alice"}});
  ASSERT_EQ(started.status, 200) << started.body.dump();
  const std::string session = started.body["session"];
  // The payload can be read as soon as the start has been answered, although delivery happens
  // later on another thread.
  const auto payload = server_->lastPushPayload("alice");
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(json::parse(*payload), (json{{"session", session}}));
  {
    std::unique_lock lock(pushesMutex_);
    // Waits up to 10 s for the asynchronous delivery; the predicate also counts a push that
    // arrived before the wait.
    ASSERT_TRUE(pushed_.wait_for(lock, std::chrono::seconds(10), [&] { return !pushes_.empty(); }));
    ASSERT_EQ(pushes_.size(), 1u);
    EXPECT_EQ(pushes_[0].token, deviceToken);
    EXPECT_EQ(pushes_[0].payload, *payload);
    EXPECT_EQ(pushes_[0].recorded, *payload);
  }

  // Before approval any finish is refused with 409, whatever code is given.
  expectRefusal(post("/remoteLoginFinish", {{"session", session}, {"accesscode", "123456"}}), 409,
                "session has not been approved");
  const Reply approved = approveRemote(phone, uid, session);
  ASSERT_EQ(approved.status, 200) << approved.body.dump();
  const std::string code = approved.body["accesscode"];
  EXPECT_EQ(code.size(), 6u);

  // A session is approved once; a second approval is refused with 409.
  expectRefusal(approveRemote(phone, uid, session), 409, "session is not waiting for approval");
  // A wrong code that always differs from the real one: "111111" when the real code happens to be
  // "000000", otherwise "000000".
  expectRefusal(
      post("/remoteLoginFinish", {{"session", session}, {"accesscode", code == "000000" ? "111111" : "000000"}}), 401,
      "wrong access code");
  // The right code signs in with via "remote"; the session is then finished and refuses the same
  // code with 409.
  expectSignIn(*server_, post("/remoteLoginFinish", {{"session", session}, {"accesscode", code}}), "alice", "remote");
  expectRefusal(post("/remoteLoginFinish", {{"session", session}, {"accesscode", code}}), 409,
                "session already finished");
}

TEST_F(AuthServerTest, RemoteSignInThroughTheProgrammingInterface) {
  TestDevice phone;
  const std::string uid = registered(phone, "alice");
  // startRemoteSession and finishRemoteSession are the in-process forms of /remoteLoginStart and
  // /remoteLoginFinish, and lastPushPayload reads back what was pushed; the approval still comes
  // over HTTP from the device.
  const auto session = server_->startRemoteSession("alice");
  ASSERT_TRUE(session.ok()) << session.error().message;
  EXPECT_EQ(json::parse(server_->lastPushPayload("alice").value_or("null")), (json{{"session", session.value()}}));
  const Reply approved = approveRemote(phone, uid, session.value());
  ASSERT_EQ(approved.status, 200) << approved.body.dump();
  const auto signIn = server_->finishRemoteSession(session.value(), approved.body["accesscode"]);
  ASSERT_TRUE(signIn.ok()) << signIn.error().message;
  EXPECT_EQ(signIn.value().username, "alice");
  EXPECT_EQ(signIn.value().uid, uid);
  EXPECT_TRUE(server_->verifyToken(signIn.value().jwt).ok());

  // A name nobody has gets a session too, which is never approved.
  const auto decoy = server_->startRemoteSession("nobody");
  ASSERT_TRUE(decoy.ok()) << decoy.error().message;
  EXPECT_FALSE(server_->lastPushPayload("nobody").has_value());
  // The refusal is the same one a real but unapproved session gets, so a caller cannot tell that
  // the name has no account.
  EXPECT_EQ(server_->finishRemoteSession(decoy.value(), "123456").error().message, "session has not been approved");
}

TEST_F(AuthServerTest, RemoteSessionRefusals) {
  TestDevice alicePhone;
  const std::string aliceUid = registered(alicePhone, "alice");
  TestDevice bobPhone;
  const std::string bobUid = registered(bobPhone, "bob");

  const std::string session = server_->startRemoteSession("alice").value();
  // Bob's device signs validly, but the session was started for alice.
  expectRefusal(approveRemote(bobPhone, bobUid, session), 401, "session belongs to another user");
  expectRefusal(approveRemote(alicePhone, aliceUid, "no-such-session"), 404, "unknown session");
  expectRefusal(post("/remoteLoginFinish", {{"session", "no-such-session"}, {"accesscode", "1"}}), 404,
                "unknown session");

  // A challenge issued for one session cannot approve another.
  advanceClock(10s);
  // The 10 s step is needed because a second start for one name within 10 s is refused with 429.
  const std::string other = server_->startRemoteSession("alice").value();
  // The challenge is requested for session, then the hook points the signed request at other.
  expectRefusal(approveRemote(alicePhone, aliceUid, session, [&](json& b) { b["session"] = other; }), 401,
                "challenge was issued for another session");

  advanceClock(10s);
  // The third session for alice while session and other still wait; a fourth waiting at once would
  // be refused.
  const std::string late = server_->startRemoteSession("alice").value();
  // Sessions live 120 s, so this approval arrives exactly at the session's end and is refused.
  advanceClock(120s);
  expectRefusal(approveRemote(alicePhone, aliceUid, late), 401, "session expired");
}

TEST_F(AuthServerTest, AccessCodeGuessingClosesTheSession) {
  TestDevice phone;
  const std::string uid = registered(phone, "alice");
  const std::string session = server_->startRemoteSession("alice").value();
  const std::string code = approveRemote(phone, uid, session).body["accesscode"];
  const std::string wrong = code == "000000" ? "111111" : "000000";
  // Four wrong codes are each refused plainly, and the session stays open.
  for (int i = 0; i < 4; ++i) {
    expectRefusal(post("/remoteLoginFinish", {{"session", session}, {"accesscode", wrong}}), 401, "wrong access code");
  }
  // The fifth wrong code closes the session, and the refusal says so.
  expectRefusal(post("/remoteLoginFinish", {{"session", session}, {"accesscode", wrong}}), 401,
                "wrong access code: too many wrong codes, the session is closed");
  // Once closed, even the right code is refused, so guessing stops after five tries.
  expectRefusal(post("/remoteLoginFinish", {{"session", session}, {"accesscode", code}}), 401,
                "session closed after too many wrong access codes");
}

TEST_F(AuthServerTest, AccessCodeExpires) {
  TestDevice phone;
  const std::string uid = registered(phone, "alice");
  const std::string session = server_->startRemoteSession("alice").value();
  const std::string code = approveRemote(phone, uid, session).body["accesscode"];
  // The access code lives only as long as its session, 120 s from the start; the approval came at
  // the start's own time.
  advanceClock(120s);
  expectRefusal(post("/remoteLoginFinish", {{"session", session}, {"accesscode", code}}), 401, "access code expired");
}

// Each case spoils one thing about an otherwise genuine login.
TEST_F(AuthServerTest, LoginRefusals) {
  using server::testing::Faults;
  // A fault set on the device before it signs, a hook that edits the signed request, the expected
  // status and the exact message.
  struct Case {
    const char* name;
    std::function<void(Faults&)> fault;
    Hook hook;
    int status;
    const char* message;
  };
  const Case kCases[] = {
      {"tampered signature", [](Faults& f) { f.tamperSignature = true; }, {}, 401, "signature verification failed"},
      {"signed by another key", [](Faults& f) { f.signWithOtherKey = true; }, {}, 401, "signature verification failed"},
      {"wrong origin",
       [](Faults& f) { f.origin = "https://evil.example"; },
       {},
       401,
       "client data origin does not match"},
      {"origin without scheme",
       [](Faults& f) { f.origin = "127.0.0.1"; },
       {},
       401,
       "client data origin does not match"},
      {"registration type",
       [](Faults& f) { f.type = "webauthn.create"; },
       {},
       401,
       "client data type is not webauthn.get"},
      {"other challenge signed",
       [](Faults& f) { f.clientChallenge = "abc"; },
       {},
       401,
       "client data challenge does not match"},
      {"other relying party",
       [](Faults& f) { f.rpId = "example.com"; },
       {},
       401,
       "rpIdHash does not match the relying party"},
      {"user not present", [](Faults& f) { f.flags = 0x00; }, {}, 401, "user presence flag is not set"},
      {"extensions flagged",
       [](Faults& f) { f.flags = 0x81; },
       {},
       400,
       "authenticator data extensions are not supported"},
      {"counter not increasing", [](Faults& f) { f.counter = 1; }, {}, 401, "signature counter did not increase"},
      // Two faults: the one checked first is the one reported, whatever is checked where.
      {"forged with an old counter",
       [](Faults& f) {
         // A stale counter and a bad signature together: the reported signature failure shows the
         // signature is checked before the counter.
         f.counter = 1;
         f.tamperSignature = true;
       },
       {},
       401,
       "signature verification failed"},
      {"forged for an unknown challenge", [](Faults& f) { f.tamperSignature = true; },
       [](json& b) { b["challenge"] = "not-issued"; }, 401, "unknown challenge"},
      {"unknown challenge", {}, [](json& b) { b["challenge"] = "not-issued"; }, 401, "unknown challenge"},
      {"unknown credential", {}, [](json& b) { b["uid"] = "no-such-credential"; }, 404, "unknown credential"},
      {"other key handle",
       {},
       [](json& b) { b["keyHandle"] = b64(bytesOf("ANOTHER-HANDLE")); },
       401,
       "key handle does not match the credential"},
      {"signature missing",
       {},
       [](json& b) { b.erase("signData"); },
       400,
       "member signData is missing or not a string"},
      {"signature not base64url", {}, [](json& b) { b["signData"] = "***"; }, 400, "member signData is not base64url"},
      {"authenticator data cut short",
       {},
       [](json& b) { b["authData"] = b64(Bytes(36, 0)); },
       400,
       "authenticator data is too short"},
      {"authenticator data with trailing byte",
       {},
       [](json& b) {
         // Decodes the signed authenticator data, appends one zero byte and encodes it again; the
         // refusal names the trailing byte.
         Bytes data = base64urlDecoded(b["authData"].get<std::string>()).value();
         data.push_back(0);
         b["authData"] = b64(data);
       },
       400,
       "authenticator data has trailing bytes"},
      {"client data not JSON",
       {},
       [](json& b) { b["clientData"] = b64(bytesOf("{")); },
       400,
       "client data is not a JSON object with string members type, challenge and origin"},
  };
  TestDevice device;
  const std::string uid = registered(device, "alice");
  // Every case uses one registered device; the genuine login after the loop shows that none of the
  // refusals damaged the credential.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.fault) c.fault(device.faults);
    expectRefusal(login(device, uid, c.hook), c.status, c.message);
  }
  expectSignIn(*server_, login(device, uid), "alice", "device");
}

// Each case spoils one thing about an otherwise genuine registration.
TEST_F(AuthServerTest, RegistrationRefusals) {
  using server::testing::Faults;
  struct Case {
    const char* name;
    std::function<void(Faults&)> fault;
    Hook hook;
    int status;
    const char* message;
  };
  // stranger supplies a valid COSE key for the cases below to spoil; each case registers a fresh
  // device of its own.
  TestDevice stranger;
  Bytes offCurve = stranger.coseKey();
  // Flipping the lowest bit of the key's last byte keeps the key well-formed but, as the expected
  // message says, its point no longer lies on P-256.
  offCurve.back() ^= 0x01;
  Bytes wrongCurve = stranger.coseKey();
  wrongCurve[6] = 0x02;  // crv 2 (P-384)
  const Case kCases[] = {
      {"tampered signature", [](Faults& f) { f.tamperSignature = true; }, {}, 401, "signature verification failed"},
      {"signed by another key", [](Faults& f) { f.signWithOtherKey = true; }, {}, 401, "signature verification failed"},
      {"wrong origin",
       [](Faults& f) { f.origin = "https://evil.example"; },
       {},
       401,
       "client data origin does not match"},
      {"login type", [](Faults& f) { f.type = "webauthn.get"; }, {}, 401, "client data type is not webauthn.create"},
      {"other challenge signed",
       [](Faults& f) { f.clientChallenge = "abc"; },
       {},
       401,
       "client data challenge does not match"},
      {"other relying party",
       [](Faults& f) { f.rpId = "example.com"; },
       {},
       401,
       "rpIdHash does not match the relying party"},
      {"no attested data", [](Faults& f) { f.flags = 0x01; }, {}, 400, "authenticator data has trailing bytes"},
      {"credential id is not the key handle",
       [](Faults& f) { f.credentialId = bytesOf("SOMETHING-ELSE"); },
       {},
       401,
       "credential id does not match the key handle"},
      {"no COSE key after the credential id",
       [](Faults& f) { f.coseKey = Bytes{}; },
       {},
       400,
       "COSE key is not valid CBOR"},
      {"COSE key with a trailing byte",
       [&](Faults& f) {
         // A valid key followed by one extra byte; the key must be exactly one CBOR item, so the
         // leftover byte is refused.
         f.coseKey = stranger.coseKey();
         f.coseKey->push_back(0x00);
       },
       {},
       400,
       "COSE key is not valid CBOR"},
      {"packed format", [](Faults& f) { f.fmt = "packed"; }, {}, 401, "attestation format is not none"},
      {"RS256 algorithm", [](Faults& f) { f.alg = -257; }, {}, 401, "attestation algorithm is not ES256 (-7)"},
      {"point off the curve", [&](Faults& f) { f.coseKey = offCurve; }, {}, 400, "COSE key is not a point on P-256"},
      {"P-384 curve label", [&](Faults& f) { f.coseKey = wrongCurve; }, {}, 400, "COSE key is not an ES256 P-256 key"},
      {"unknown challenge", {}, [](json& b) { b["challenge"] = "not-issued"; }, 401, "unknown challenge"},
      {"challenge of another uid",
       {},
       [](json& b) { b["uid"] = "someone-else"; },
       401,
       "challenge was issued for another credential"},
      {"attestation not CBOR",
       {},
       [](json& b) {
         b["attestData"] = b64(Bytes{0xa3, 0x63});
       },
       400,
       "attestation object is not valid CBOR"},
      {"attestation is an array",
       {},
       [](json& b) { b["attestData"] = b64(Bytes{0x80}); },
       400,
       "attestation object is not valid CBOR"},
      {"attestation without authData",
       {},
       [](json& b) { b["attestData"] = b64(Bytes{0xa0}); },
       400,
       "attestation object lacks fmt, attStmt or authData"},
      {"key handle missing",
       {},
       [](json& b) { b["keyHandle"] = nullptr; },
       400,
       "member keyHandle is missing or not a string"},
  };
  // A fresh device per case, so a fault set for one case never reaches the next, and a name of its
  // own, "user-" plus the case label, so a name taken earlier can never be the reason for a
  // refusal.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestDevice device;
    if (c.fault) c.fault(device.faults);
    expectRefusal(registerWith(device, std::string("user-") + c.name, std::nullopt, c.hook), c.status, c.message);
  }
}

TEST_F(AuthServerTest, ChallengeIsSingleUse) {
  TestDevice device;
  const std::string uid = registered(device, "alice");
  json body;
  // The hook copies the exact body sent, which is then replayed unchanged.
  expectSignIn(*server_, login(device, uid, [&](json& b) { body = b; }), "alice", "device");
  expectRefusal(post("/verifySign", body), 401, "challenge already used");

  // A refused attempt spends the challenge too: a second try cannot reuse it.
  json refused;
  // This login fails its signature check, yet its challenge is spent, so the replay below is
  // refused as used rather than checked again.
  device.faults.tamperSignature = true;
  expectRefusal(login(device, uid, [&](json& b) { refused = b; }), 401, "signature verification failed");
  expectRefusal(post("/verifySign", refused), 401, "challenge already used");
}

TEST_F(AuthServerTest, ConcurrentReplaysOfOneAssertionSucceedOnce) {
  TestDevice device;
  const std::string uid = registered(device, "alice");
  const Reply issued = post("/verifyRequest", {{"uid", uid}});
  // One signed body, built once and sent by every thread; /verifyRequest here has no clientId.
  const std::string body = assertionBody(device, uid, issued.body).dump();

  constexpr int kThreads = 6;
  std::vector<int> statuses(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread has its own httplib client and connection, so the six requests can be in flight
    // at once rather than queued on one connection.
    threads.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", server_->port());
      const auto res = client.Post("/verifySign", body, "application/json");
      statuses[i] = res ? res->status : -1;
    });
  }
  for (auto& t : threads) t.join();
  // Exactly one spend wins; the other five are 401 refusals, not 500s or timeouts.
  EXPECT_EQ(std::ranges::count(statuses, 200), 1);
  EXPECT_EQ(std::ranges::count(statuses, 401), kThreads - 1);
}

TEST_F(AuthServerTest, ChallengeExpiresAndServesOneOperation) {
  TestDevice device;
  const std::string uid = registered(device, "alice");

  const Reply issued = post("/verifyRequest", {{"uid", uid}});
  // The challenge is exactly 60 s old when signed, which is already expired.
  advanceClock(kChallengeLifetime);
  expectRefusal(post("/verifySign", assertionBody(device, uid, issued.body)), 401, "challenge expired");

  // A challenge issued for a registration code cannot sign a login in.
  const Reply forCode = post("/registrationCodeRequest", {{"uid", uid}});
  expectRefusal(post("/verifySign", assertionBody(device, uid, forCode.body)), 401,
                "challenge was issued for another operation");
}

TEST_F(AuthServerTest, DeviceTokenNeedsKnownCredential) {
  TestDevice device;
  const Reply registration = registerWith(device, "alice");
  const std::string uid = registration.body["uid"];
  const std::string t = server_->issueDeviceToken(registration.body["jwt"].get<std::string>()).value();
  // A null clientId is accepted here; the unknown uid is what is refused.
  expectRefusal(
      post("/registerDevice", {{"clientId", nullptr}, {"uid", "nope"}, {"devicetoken", t}, {"devicename", "ios"}}), 404,
      "unknown credential");
  expectRefusal(
      post("/registerDevice", {{"clientId", nullptr}, {"uid", uid}, {"devicetoken", nullptr}, {"devicename", "ios"}}),
      400, "member devicetoken is missing or not a string");
  const Reply ok =
      post("/registerDevice", {{"clientId", nullptr}, {"uid", uid}, {"devicetoken", t}, {"devicename", "ios"}});
  EXPECT_EQ(ok.status, 200);
  // A successful binding replies with an empty JSON object.
  EXPECT_EQ(ok.body, json::object());
}

TEST_F(AuthServerTest, HostileRequestsGetMessagesAndLeaveServerServing) {
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    int status;
    const char* message;
  };
  // Each body is sent raw; every one must get a JSON message, and the server must keep serving.
  // 20000 opening and 20000 closing brackets draw the same refusal as any body that is not an
  // object.
  const Case kCases[] = {
      {"not JSON", "/verifyRequest", "{\"uid\":", 400, "request body is not JSON"},
      {"empty body", "/verifyRequest", "", 400, "request body is not JSON"},
      {"array body", "/verifyRequest", "[1,2]", 400, "request body is not a JSON object"},
      {"number as uid", "/verifyRequest", R"({"uid":7})", 400, "member uid is missing or not a string"},
      {"object as user name", "/registerRequest", R"({"udata":{}})", 400, "member udata is not a string"},
      {"control character in user name", "/registerRequest", R"({"udata":"a\u0001b"})", 400,
       "user name is empty, too long or has control characters"},
      {"deep nesting", "/verifyRequest", std::string(20000, '[') + std::string(20000, ']'), 400,
       "request body is not a JSON object"},
      {"unknown endpoint", "/nothingHere", "{}", 404, "no such endpoint"},
      {"body over the cap", "/verifyRequest", std::string(70000, ' '), 413, "request body too large"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    expectRefusal(postRaw(c.path, c.body), c.status, c.message);
  }

  // Strict prefixes of a genuine attestation object, each over a fresh challenge so that
  // the client data passes and the cut object itself is what the server judges.
  TestDevice device;
  // Cuts of 0, 9, 18 and so on bytes, so every request carries a strict prefix. Each round starts
  // a new registration because a refused attempt spends its challenge, and the device signs anew
  // each round.
  for (size_t n = 0;; n += 9) {
    SCOPED_TRACE(n);
    const Reply fresh = post("/registerRequest", json::object());
    ASSERT_EQ(fresh.status, 200);
    const auto m = device.sign("webauthn.create", fresh.body["challenge"], "127.0.0.1", server_->origin());
    const Bytes attestation = device.attestationObject(m);
    // The stop is tested after a new start, so the last round issues one challenge that is never
    // used.
    if (n >= attestation.size()) break;
    const Reply r = post("/registerAttest", {{"uid", fresh.body["uid"]},
                                             {"keyHandle", b64(bytesOf(device.keyHandle()))},
                                             {"challenge", fresh.body["challenge"]},
                                             {"clientData", b64(m.clientData)},
                                             {"attestData", b64(ByteSpan(attestation).first(n))}});
    // Every prefix must be refused as a bad request with a JSON message, wherever the cut falls.
    EXPECT_EQ(r.status, 400) << r.body.dump();
    EXPECT_TRUE(r.body.is_object() && r.body["message"].is_string()) << r.body.dump();
  }
  TestDevice healthy;
  // The server still registers and signs in after all the malformed input above.
  expectSignIn(*server_, registerWith(healthy, "still-serving"), "still-serving", "device");
}

TEST_F(AuthServerTest, RestartKeepsEverything) {
  TestDevice phone;
  const Reply registration = registerWith(phone, "alice");
  const std::string uid = registration.body["uid"];
  ASSERT_EQ(login(phone, uid).status, 200);
  const std::string code = requestRegistrationCode(phone, uid).body["code"];
  const std::string session = server_->startRemoteSession("alice").value();
  // A challenge issued before the restart and not yet signed.
  const std::string pending = post("/verifyRequest", {{"uid", uid}}).body["challenge"];
  json spent;
  // By now the device has signed four times: registration, first login, code request and this
  // login, whose body is kept in spent.
  ASSERT_EQ(login(phone, uid, [&](json& b) { spent = b; }).status, 200);

  restartServer();

  EXPECT_TRUE(server_->verifyToken(registration.body["jwt"].get<std::string>()).ok());
  expectRefusal(post("/verifySign", spent), 401, "challenge already used");
  // The saved challenge is signed after the restart, from a reply rebuilt with its challenge and
  // rpId; this is the fifth signature.
  expectSignIn(*server_,
               post("/verifySign", assertionBody(phone, uid, {{"challenge", pending}, {"rpId", "127.0.0.1"}})), "alice",
               "device");
  phone.faults.counter = 3;  // already used before the restart
  // The server kept its last counter across the restart, so a value below it is refused.
  expectRefusal(login(phone, uid), 401, "signature counter did not increase");
  // The following genuine login signs in again.
  expectSignIn(*server_, login(phone, uid), "alice", "device");

  TestDevice tablet;
  // A registration code issued before the restart still registers a device for alice.
  expectSignIn(*server_, registerWith(tablet, std::nullopt, code), "alice", "device");
  const Reply approved = approveRemote(phone, uid, session);
  ASSERT_EQ(approved.status, 200) << approved.body.dump();
  // A second restart between approval and finish; the approval and its access code survive it.
  restartServer();
  EXPECT_TRUE(server_->finishRemoteSession(session, approved.body["accesscode"]).ok());
}

TEST_F(AuthServerTest, TokensFromAnotherServerAreRefused) {
  TestDevice device;
  const std::string jwt = registerWith(device, "alice").body["jwt"];
  EXPECT_TRUE(server_->verifyToken(jwt).ok());

  // Same claims under another server's secret.
  AuthServer::Options options;
  // A server on another database file has a token secret of its own.
  options.database = dir_ / "other.db";
  auto other = AuthServer::start(options);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.value()->verifyToken(jwt).error().message, "token signature is invalid");
  // Two segments are not a token at all.
  EXPECT_EQ(server_->verifyToken("a.b").error().message, "token is malformed");
  // An hour later the fixture's server refuses the same token as expired, so its tokens live no
  // longer than 3600 s.
  advanceClock(3600s);
  EXPECT_EQ(server_->verifyToken(jwt).error().message, "token has expired");
}

// `orvane serve --rotate-token-secret`: a token from before the restart still verifies; a
// secret kept in a file is not rotated this way.
TEST_F(AuthServerTest, RotationAtStartKeepsEarlierTokensValid) {
  TestDevice device;
  const std::string before = registerWith(device, "alice").body["jwt"];
  ASSERT_TRUE(server_->verifyToken(before).ok());
  // The fixture's server is stopped and reset, so TearDown finds no server; the rotating server
  // below uses the same database and fake clock.
  client_.reset();
  server_->stop();
  server_.reset();
  AuthServer::Options options;
  options.database = dir_ / "server.db";
  options.clock = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load())); };
  options.log = [](const std::string&) {};
  // A new signing secret at start; tokens signed with the earlier one still verify.
  options.rotateTokenSecret = true;
  auto rotated = AuthServer::start(options);
  ASSERT_TRUE(rotated.ok()) << rotated.error().message;
  EXPECT_TRUE(rotated.value()->verifyToken(before).ok());
  rotated.value()->stop();

  // With the secret kept in a file, rotation at start is refused with code 400 and a message
  // telling the operator to replace the file.
  options.secretFile = dir_ / "secret";
  const auto refused = AuthServer::start(options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 400);
  EXPECT_NE(refused.error().message.find("replace the file"), std::string::npos) << refused.error().message;
}

TEST_F(AuthServerTest, StartFailuresAreErrorsNotCrashes) {
  // Each start uses second.db beside the running fixture server and applies one edit to otherwise
  // default options.
  const auto withOptions = [this](auto edit) {
    AuthServer::Options options;
    options.database = dir_ / "second.db";
    edit(options);
    return AuthServer::start(options);
  };
  // An empty location is refused with a message of its own.
  const auto noDatabase = withOptions([](AuthServer::Options& o) { o.database.clear(); });
  ASSERT_FALSE(noDatabase.ok());
  EXPECT_EQ(noDatabase.error().message, "no database file given");

  // A path under a directory that does not exist; only the "storage failure: " prefix is checked,
  // since the rest carries the database's own text.
  const auto unusable = withOptions([](AuthServer::Options& o) { o.database = "/nonexistent-dir/for/sure/server.db"; });
  ASSERT_FALSE(unusable.ok());
  EXPECT_EQ(unusable.error().message.rfind("storage failure: ", 0), 0u) << unusable.error().message;

  const int taken = server_->port();
  // The port the fixture's server already holds, so binding fails and the message adds the
  // system's text and a hint.
  const auto portInUse = withOptions([taken](AuthServer::Options& o) { o.port = taken; });
  ASSERT_FALSE(portInUse.ok());
  // The reason, not only the fact: the operator must know what to change.
  EXPECT_EQ(portInUse.error().message, "cannot listen on 127.0.0.1:" + std::to_string(taken) +
                                           ": Address already in use (another program listens on this port)");

  // Naming only one of the two TLS files is refused; naming both when neither exists fails when
  // they are used.
  const auto certificateOnly = withOptions([this](AuthServer::Options& o) { o.tlsCertificate = dir_ / "c.pem"; });
  ASSERT_FALSE(certificateOnly.ok());
  EXPECT_EQ(certificateOnly.error().message, "TLS needs both a certificate and a key");
  const auto keyOnly = withOptions([this](AuthServer::Options& o) { o.tlsKey = dir_ / "k.pem"; });
  ASSERT_FALSE(keyOnly.ok());
  EXPECT_EQ(keyOnly.error().message, "TLS needs both a certificate and a key");
  const auto missingFiles = withOptions([this](AuthServer::Options& o) {
    o.tlsCertificate = dir_ / "c.pem";
    o.tlsKey = dir_ / "k.pem";
  });
  ASSERT_FALSE(missingFiles.ok());
  EXPECT_EQ(missingFiles.error().message, "cannot use the TLS certificate or key");
}

// A self-signed P-256 certificate for 127.0.0.1 and its key, written as PEM files.
bool writeSelfSignedCertificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
  // EVP_PKEY_Q_keygen makes a P-256 key; each owner frees its object on every return path.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                           &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), &X509_free);
  if (!pkey || !x509) return false;
  // Version value 2 is X.509 v3, the field being counted from zero.
  X509_set_version(x509.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1);
  // Valid from now for one hour of real time; the fake clock plays no part in TLS.
  X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x509.get()), 3600);
  X509_set_pubkey(x509.get(), pkey.get());
  X509_NAME* name = X509_get_subject_name(x509.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, which with the signature below makes the certificate self-signed.
  X509_set_issuer_name(x509.get(), name);
  if (X509_sign(x509.get(), pkey.get(), EVP_sha256()) == 0) return false;
  // A file that fails to open leaves a null owner, which makes the function return false below;
  // fclose is never called on null.
  std::unique_ptr<FILE, decltype(&fclose)> c(fopen(cert.c_str(), "w"), &fclose);
  std::unique_ptr<FILE, decltype(&fclose)> k(fopen(key.c_str(), "w"), &fclose);
  // Each PEM writer returns 1 on success; by short-circuit the key is written only after the
  // certificate was.
  return c && k && PEM_write_X509(c.get(), x509.get()) == 1 &&
         PEM_write_PrivateKey(k.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

// Whether the server closes `fd` (end of stream, nothing sent) within `limit`.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  // poll waits up to limit for readability; anything but one ready descriptor, a timeout included,
  // counts as not closed.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char byte = 0;
  // recv returning 0 is an orderly close with nothing sent; data or a reset give another result
  // and so false.
  return recv(fd, &byte, 1, 0) == 0;
}

// HTTPS connections keep every limit plain ones have: a client that never starts its
// handshake is closed at the head's deadline, and one address holds only its share.
TEST_F(AuthServerTest, TlsConnectionsKeepTheConnectionLimits) {
  const auto cert = dir_ / "tls.pem", key = dir_ / "tls.key";
  ASSERT_TRUE(writeSelfSignedCertificate(cert, key));
  AuthServer::Options options;
  options.database = dir_ / "tls.db";
  options.tlsCertificate = cert;
  options.tlsKey = key;
  // A 1.5 s head deadline and two connections per address make both limits observable within the
  // waits below.
  options.limits.headTimeout = 1500ms;
  options.limits.maxConnectionsPerAddress = 2;
  auto started = AuthServer::start(options);
  ASSERT_TRUE(started.ok()) << started.error().message;
  const auto tls = std::move(started).value();
  ASSERT_EQ(tls->baseURL().rfind("https://", 0), 0u);

  const int silent = connectLoopback(tls->port()), other = connectLoopback(tls->port());
  // Gives the server time to admit the first two before the third arrives, so the third is the one
  // over the share.
  std::this_thread::sleep_for(200ms);  // both admitted
  const int third = connectLoopback(tls->port());
  EXPECT_TRUE(closedWithin(third, 1000ms)) << "a connection over the address's share stays open";
  // The silent connection never sent a handshake; closing within 5 s shows the 1.5 s deadline
  // applies before TLS begins.
  EXPECT_TRUE(closedWithin(silent, 5000ms)) << "a client that never says hello is kept past the deadline";
  for (const int fd : {silent, other, third}) close(fd);

  // Once they are gone, requests are served.
  httplib::SSLClient client("127.0.0.1", tls->port());
  // The certificate is self-signed, so verification is turned off.
  client.enable_server_certificate_verification(false);
  const auto reply = client.Post("/registerRequest", json{{"udata", "tls-user"}}.dump(), "application/json");
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(json::parse(reply->body).contains("challenge"));
}

// The no-op endpoint exists only on a server started for it, and touches nothing there.
TEST_F(AuthServerTest, NoopEndpointOnlyWhenAskedFor) {
  // The fixture's server was started without noopEndpoint.
  const auto noop = post("/noop", json::object());
  EXPECT_EQ(noop.status, 404);

  AuthServer::Options options;
  options.database = dir_ / "noop.db";
  options.noopEndpoint = true;
  auto started = AuthServer::start(options);
  ASSERT_TRUE(started.ok()) << started.error().message;
  httplib::Client client("127.0.0.1", started.value()->port());
  const auto reply = client.Post("/noop", "{}", "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(json::parse(reply->body), json::object());
  // The noop server still answers an unknown credential with 404, as a normal server does.
  const auto endpoint = client.Post("/verifyRequest", R"({"uid":"nobody"})", "application/json");
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->status, 404) << "the other endpoints are unchanged";
}

// Statements are kept and lent out again: one lent twice at once must not share its
// cursor, and one given back must start over with no bindings left from before.
TEST(ServerDatabaseTest, KeptStatementsStartOverAndNeverShareACursor) {
  std::random_device random;
  const auto dir = std::filesystem::temp_directory_path() / ("orvane-db-test-" + std::to_string(random()));
  std::filesystem::create_directories(dir);
  {
    auto opened = server::Database::open(dir / "t.db");
    ASSERT_TRUE(opened.ok());
    server::Database& db = opened.value();
    ASSERT_TRUE(db.exec("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1), (2), (3)").ok());
    // With no binding the parameter is NULL, coalesce turns it into 0 and all three rows match in
    // order; bound to 2 the rows are 2 and 3.
    const char* const kSelect = "SELECT x FROM t WHERE x >= coalesce(?, 0) ORDER BY x";
    {
      // prepare lends a statement for this text; the result holds it until the end of this block.
      auto first = db.prepare(kSelect);
      ASSERT_TRUE(first.ok());
      ASSERT_TRUE(first.value().bind(1, int64_t{2}).step().value());
      EXPECT_EQ(first.value().number(0), 2);
      // The same text lent while the first is mid-result must be another statement: it starts at
      // row 1 with no binding, while the first, bound to 2, goes on to 3.
      auto second = db.prepare(kSelect);  // while the first is still stepping
      ASSERT_TRUE(second.ok());
      ASSERT_TRUE(second.value().step().value());
      EXPECT_EQ(second.value().number(0), 1);
      ASSERT_TRUE(first.value().step().value());
      EXPECT_EQ(first.value().number(0), 3);
    }
    // Twice after the return, the statement lent again starts from its first row with no binding
    // left from before, so it yields 1.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto again = db.prepare(kSelect);
      ASSERT_TRUE(again.ok());
      ASSERT_TRUE(again.value().step().value()) << "the binding of 2 was cleared";
      EXPECT_EQ(again.value().number(0), 1);
    }
    // A reader given back holds no snapshot: a write through the same text shows at once.
    ASSERT_TRUE(db.prepare("INSERT INTO t VALUES (0)").value().run().ok());
    auto after = db.prepare(kSelect);
    ASSERT_TRUE(after.value().step().value());
    EXPECT_EQ(after.value().number(0), 0);
  }
  std::filesystem::remove_all(dir);
}

// Starts for one name, in order, with the clock moved forward before each. A name nobody has
// goes through the same limits and gets the same answers.
TEST_F(AuthServerTest, RemoteSignInLimitsAndExpiry) {
  TestDevice phone;
  registered(phone, "alice");
  const char* const kTooSoon = "a sign-in was requested moments ago: wait 10 s before asking again";
  const char* const kTooMany = "too many sign-ins are waiting for approval: approve or let them expire first";
  struct Step {
    const char* name;
    std::chrono::seconds advance;
    int status;
    const char* message;
  };
  // For each name, from its first start at 0 s: refused at 0 s with wait 10 s; at 9 s with wait 1
  // s; accepted at 10 s and at 20 s; refused at 30 s because the starts from 0, 10 and 20 are
  // waiting; accepted at 120 s, when the session from 0 has reached its 120 s end.
  const Step kSteps[] = {
      {"first start", 0s, 200, ""},
      {"second at once", 0s, 429, kTooSoon},
      {"second 9 s later", 9s, 429, "a sign-in was requested moments ago: wait 1 s before asking again"},
      {"second 10 s after the first", 1s, 200, ""},
      {"third", 10s, 200, ""},
      {"fourth while three wait", 10s, 429, kTooMany},
      {"fourth once the first has expired", 90s, 200, ""},
  };
  // "nobody" has no account yet must meet the same limits and answers as alice, so a start does
  // not reveal whether a name exists.
  for (const char* name : {"alice", "nobody"}) {
    SCOPED_TRACE(name);
    for (const auto& step : kSteps) {
      SCOPED_TRACE(step.name);
      advanceClock(step.advance);
      const Reply r = post("/remoteLoginStart", {{"username", name}});
      EXPECT_EQ(r.status, step.status) << r.body.dump();
      if (step.status == 200) {
        // Exactly two members: the session, 22 characters long, and expiresIn of 120 seconds.
        EXPECT_EQ(r.body.size(), 2u) << r.body.dump();
        EXPECT_EQ(r.body.value("session", "").size(), 22u);
        EXPECT_EQ(r.body.value("expiresIn", 0), 120);
      } else {
        // A refusal is exactly one message member.
        EXPECT_EQ(r.body, (json{{"message", step.message}}));
      }
    }
    // Moves past every session started for the previous name before the next name's round.
    advanceClock(120s);
  }
}

TEST_F(AuthServerTest, RemoteSessionsExpireAfterTwoMinutes) {
  TestDevice phone;
  const std::string uid = registered(phone, "alice");
  // pending and decoy start at 0 s, approved at 10 s; each lives 120 s.
  const std::string pending = server_->startRemoteSession("alice").value();
  const std::string decoy = server_->startRemoteSession("nobody").value();
  advanceClock(10s);
  const std::string approved = server_->startRemoteSession("alice").value();
  const std::string code = approveRemote(phone, uid, approved).body["accesscode"];
  advanceClock(100s);  // the first two are 10 s from their end, the approved one 20 s
  // At 110 s pending has 10 s left, so a finish is refused only as unapproved.
  expectRefusal(post("/remoteLoginFinish", {{"session", pending}, {"accesscode", "123456"}}), 409,
                "session has not been approved");
  // At 120 s pending and decoy reach their end and are expired, while approved has 10 s left.
  advanceClock(10s);
  struct Case {
    const char* name;
    std::string session;
    const char* message;
  };
  const Case kExpired[] = {
      {"never approved", pending, "session expired"},
      {"decoy for an unknown name", decoy, "session expired"},
  };
  for (const auto& c : kExpired) {
    SCOPED_TRACE(c.name);
    expectRefusal(post("/remoteLoginFinish", {{"session", c.session}, {"accesscode", "123456"}}), 401, c.message);
  }
  // This approval arrives after its session ended.
  expectRefusal(approveRemote(phone, uid, pending), 401, "session expired");
  advanceClock(10s);  // approval does not extend the session
  // At 130 s the approved session reaches its 120 s end and its access code goes with it.
  expectRefusal(post("/remoteLoginFinish", {{"session", approved}, {"accesscode", code}}), 401, "access code expired");
}

TEST_F(AuthServerTest, DeviceTokensAreMintedForTheCredentialThatAsks) {
  TestDevice alicePhone, bobPhone;
  const Reply alice = registerWith(alicePhone, "alice");
  const Reply bob = registerWith(bobPhone, "bob");
  const Reply minted = mintDeviceToken(alice.body["jwt"].get<std::string>());
  ASSERT_EQ(minted.status, 200) << minted.body.dump();
  const std::string token = minted.body["deviceToken"];
  // A device token is the base64url text of 32 bytes.
  EXPECT_EQ(base64urlDecoded(token).value_or(Bytes()).size(), 32u);

  expectRefusal(mintDeviceToken(std::nullopt), 401, "an access token is required");
  expectRefusal(mintDeviceToken("not-a-token"), 401, "token is malformed");
  // A token from a sign-in at the page belongs to the browser, not to a device.
  const std::string session = server_->startRemoteSession("alice").value();
  const std::string code = approveRemote(alicePhone, alice.body["uid"], session).body["accesscode"];
  // A token from /remoteLoginFinish belongs to a browser sign-in and is refused for minting.
  expectRefusal(mintDeviceToken(server_->finishRemoteSession(session, code).value().jwt), 401,
                "only a device's own access token can obtain a device token");

  const auto registerToken = [&](const json& uid, const std::string& t) {
    return post("/registerDevice", {{"clientId", "test-app"}, {"uid", uid}, {"devicetoken", t}, {"devicename", "ios"}});
  };
  // Alice's device token presented for bob's credential.
  expectRefusal(registerToken(bob.body["uid"], token), 401, "device token was not issued for this credential");
  // A token the server never minted.
  expectRefusal(registerToken(alice.body["uid"], "made-up"), 401, "unknown device token");
  EXPECT_EQ(registerToken(alice.body["uid"], token).status, 200);
}

// The purge timer's work, run by hand: what expired one interval (60 s) ago goes, what is
// still live stays.
TEST_F(AuthServerTest, PurgeDeletesOnlyWhatHasExpired) {
  // Everything below is issued at 0 s.
  TestDevice phone;
  const std::string uid = registered(phone, "alice");
  const std::string code = requestRegistrationCode(phone, uid).body["code"];
  const std::string session = server_->startRemoteSession("alice").value();
  const Reply pending = post("/verifyRequest", {{"uid", uid}});
  ASSERT_EQ(pending.status, 200);

  advanceClock(kChallengeLifetime);
  server_->purge();  // expired, but not yet for an interval: still named as such
  expectRefusal(post("/verifySign", assertionBody(phone, uid, pending.body)), 401, "challenge expired");
  // late is issued at 60 s.
  const Reply late = post("/verifyRequest", {{"uid", uid}});
  // Now 181 s: late expired at 120 s, 61 s ago, more than one 60 s interval, so the purge deletes
  // it and the server no longer knows it.
  advanceClock(kChallengeLifetime + 61s);
  server_->purge();
  expectRefusal(post("/verifySign", assertionBody(phone, uid, late.body)), 401, "unknown challenge");
  // The code and the session had longer to live.
  EXPECT_TRUE(server_->lastPushPayload("alice").has_value());
  TestDevice tablet;
  // The code, issued at 0 s with a 300 s lifetime, still registers the tablet at 181 s.
  expectSignIn(*server_, registerWith(tablet, std::nullopt, code), "alice", "device");

  // Now 541 s, more than 60 s past the code's end at 300 s and the session's end at 120 s: the
  // session is gone, so its finish is "unknown session", and alice's last push payload is gone
  // too.
  advanceClock(kCodeLifetime + 60s);
  server_->purge();
  const auto finished = server_->finishRemoteSession(session, "000000");
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().message, "unknown session");
  EXPECT_FALSE(server_->lastPushPayload("alice").has_value());
  // Purging leaves credentials alone: the phone still signs in.
  expectSignIn(*server_, login(phone, uid), "alice", "device");
}

TEST_F(AuthServerTest, ChallengesStayUnderTheirCap) {
  // limits_ reach the server only through a restart.
  limits_.maxChallenges = 10;
  restartServer();
  std::vector<json> starts;
  // 25 registration starts under a cap of 10 challenges, none of them used.
  for (int i = 0; i < 25; ++i) starts.push_back(post("/registerRequest", json::object()).body);
  const auto attest = [&](const json& start) {
    TestDevice device;
    const auto m = device.sign("webauthn.create", start["challenge"], "127.0.0.1", server_->origin());
    return post("/registerAttest", {{"uid", start["uid"]},
                                    {"keyHandle", b64(bytesOf(device.keyHandle()))},
                                    {"challenge", start["challenge"]},
                                    {"clientData", b64(m.clientData)},
                                    {"attestData", b64(device.attestationObject(m))}});
  };
  // The oldest went to make room; the newest are there.
  expectRefusal(attest(starts.front()), 401, "unknown challenge");
  // The newest start is within the last ten and registers.
  EXPECT_EQ(attest(starts.back()).status, 200);
}

// Guesses sent with a user's name are aimed at that account, and count against its codes.
TEST_F(AuthServerTest, GuessesAtOneAccountSpendItsCodes) {
  TestDevice phone;
  const std::string uid = registered(phone, "alice");
  const std::string code = requestRegistrationCode(phone, uid).body["code"];
  // Each wrong guess names alice through udata.
  for (int i = 0; i < 3; ++i) {
    expectRefusal(post("/registerRequest", {{"udata", "alice"}, {"registerCode", "123456789" + std::to_string(i)}}),
                  401, "unknown registration code");
  }
  advanceClock(60s);  // the address's bucket refills; the code's count stays
  // The real code still passes the first step twice after the three guesses.
  EXPECT_EQ(post("/registerRequest", {{"registerCode", code}}).status, 200);
  EXPECT_EQ(post("/registerRequest", {{"registerCode", code}}).status, 200);
  // The next try is refused with 429 although the code is right.
  expectRefusal(post("/registerRequest", {{"registerCode", code}}), 429,
                "registration code was tried too many times; obtain a new one");
  // Another account's code is untouched, and a new code for alice works.
  const std::string fresh = requestRegistrationCode(phone, uid).body["code"];
  TestDevice tablet;
  expectSignIn(*server_, registerWith(tablet, std::nullopt, fresh), "alice", "device");
}

// A fault of the server's own reaches the log in full and the client as a plain refusal
// that names nothing inside the server. A push stream that hits one is told to come back,
// not that its token is refused: a device told 401 gives the token up for good.
TEST_F(AuthServerTest, InternalErrorsStayInTheLog) {
  TestDevice phone;
  const std::string jwt = registerWith(phone, "alice").body.value("jwt", "");
  const Reply minted = mintDeviceToken(jwt);
  ASSERT_EQ(minted.status, 200) << minted.body.dump();
  const std::string deviceToken = minted.body.value("deviceToken", "");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "server.db").c_str(), &db), SQLITE_OK);
  // Drops two tables the server uses, behind its back, so that handlers hit storage faults.
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE challenges; DROP TABLE push_tokens", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  struct Case {
    const char* name;
    std::function<Reply()> send;
    int status;
    const char* message;
    const char* retryAfter;
    const char* logged;  // the start of the log line
    const char* table;   // the SQLite text the log line carries
  };
  // A handler's fault gives 500 with no Retry-After; the push stream's gives 503 with Retry-After
  // 5, so the device keeps its token and comes back.
  const Case kCases[] = {
      {"device endpoint", [&] { return post("/registerRequest", json::object()); }, 500, "internal server error", "",
       "POST /registerRequest from 127.0.0.1: storage failure: ", "no such table: challenges"},
      {"device token", [&] { return mintDeviceToken(jwt); }, 500, "internal server error", "",
       "POST /push/token from 127.0.0.1: storage failure: ", "no such table: push_tokens"},
      {"push stream", [&] { return openPushStream(deviceToken); }, 503, "push stream unavailable; try again later", "5",
       "GET /push/stream from 127.0.0.1: storage failure: ", "no such table: push_tokens"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case must add exactly one log line, starting with method, path, peer and "storage
    // failure", and carrying SQLite's own error text.
    const size_t before = logLines().size();
    const Reply reply = c.send();
    expectRefusal(reply, c.status, c.message);
    EXPECT_EQ(reply.retryAfter, c.retryAfter);
    // The reply holds only its message; none of the SQLite text reaches the client.
    EXPECT_EQ(reply.body.size(), 1u) << reply.body.dump();
    const auto lines = logLines();
    EXPECT_EQ(lines.size(), before + 1);
    const std::string line = lines.size() > before ? lines.back() : "";
    EXPECT_EQ(line.rfind(c.logged, 0), 0u) << line;
    EXPECT_NE(line.find(c.table), std::string::npos) << line;
  }
}

// Only a token this server never minted is refused for good; one it minted opens a stream.
TEST_F(AuthServerTest, PushStreamRefusesOnlyTokensItDidNotMint) {
  TestDevice phone;
  const Reply minted = mintDeviceToken(registerWith(phone, "alice").body.value("jwt", ""));
  ASSERT_EQ(minted.status, 200) << minted.body.dump();
  struct Case {
    const char* name;
    std::optional<std::string> token;
    int status;
  };
  const Case kCases[] = {
      {"no token", std::nullopt, 401},
      {"made-up token", "made-up", 401},
      {"minted token", minted.body.value("deviceToken", ""), 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Reply reply = openPushStream(c.token);
    EXPECT_EQ(reply.status, c.status) << reply.body.dump();
    EXPECT_EQ(reply.retryAfter, "");
    if (c.status == 401) {
      EXPECT_EQ(reply.body.value("message", ""), "unknown device token");
    }
  }
  // Neither the refusals nor the open stream write to the server log.
  EXPECT_TRUE(logLines().empty());
}

// ---- the same server on PostgreSQL ------------------------------------------------------

// A server on a database of its own, on a PostgreSQL cluster of its own that a test may stop
// and start again.
class AuthServerOnPostgresTest : public AuthServerTest {
 protected:
  void SetUp() override {
    // Each test gets a cluster of its own, which it may stop and restart.
    auto cluster = server::testing::PostgresCluster::start();
    ASSERT_TRUE(cluster.ok()) << cluster.error().message;
    cluster_ = std::move(cluster).value();
    auto uri = cluster_->createDatabase();
    ASSERT_TRUE(uri.ok()) << uri.error().message;
    auto location = DatabaseLocation::parse(uri.value());
    ASSERT_TRUE(location.ok()) << location.error().message;
    // database_ must be set before the base SetUp, so that startServer opens this database instead
    // of the SQLite file.
    database_ = location.value();
    AuthServerTest::SetUp();
  }
  // The server is stopped before its cluster goes away.
  void TearDown() override {
    AuthServerTest::TearDown();
    cluster_.reset();
  }

  std::unique_ptr<server::testing::PostgresCluster> cluster_;
};

TEST_F(AuthServerOnPostgresTest, RegistersAndLogsInAcrossRestarts) {
  TestDevice device;
  const Reply registration = registerWith(device, "alice");
  expectSignIn(*server_, registration, "alice", "device");
  const std::string uid = registration.body["uid"];
  expectSignIn(*server_, login(device, uid), "alice", "device");
  restartServer();
  expectSignIn(*server_, login(device, uid), "alice", "device");
  // Three signatures: the registration and two logins, one on each side of the restart.
  EXPECT_EQ(device.counter(), 3u);
  // A normal run writes nothing to the server log.
  EXPECT_TRUE(logLines().empty());
  // The pool is the operator's to watch.
  const Got metrics = get("/metrics");
  // The scrape includes the database pool's size, 8 here, as its own series line.
  EXPECT_NE(metrics.body.find("\norvane_database_pool_size 8\n"), std::string::npos) << metrics.body;
}

// A database out of reach is a moment's unavailability, not a fault: 503 with Retry-After,
// and the server serves again, on its own, once the database is back.
TEST_F(AuthServerOnPostgresTest, LostDatabaseAnswers503WithRetryAfterThenRecovers) {
  TestDevice device;
  const Reply registration = registerWith(device, "alice");
  ASSERT_EQ(registration.status, 200) << registration.body.dump();
  const std::string uid = registration.body["uid"];
  const std::string jwt = registration.body["jwt"];
  TestDevice tablet;
  // The cluster stops after the registration, so every request below meets an unreachable
  // database.
  ASSERT_TRUE(cluster_->stop().ok());

  struct Case {
    const char* name;
    std::function<Reply()> send;
    const char* message;
  };
  const Case kCases[] = {
      {"device endpoint", [&] { return login(device, uid); }, "service unavailable; try again later"},
      {"registration", [&] { return registerWith(tablet, "bob"); }, "service unavailable; try again later"},
      {"device token", [&] { return mintDeviceToken(jwt); }, "service unavailable; try again later"},
      {"push stream", [&] { return openPushStream("some-token"); }, "push stream unavailable; try again later"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = logLines().size();
    const Reply reply = c.send();
    expectRefusal(reply, 503, c.message);
    // Retry-After is present and a positive number of seconds.
    EXPECT_FALSE(reply.retryAfter.empty());
    EXPECT_GT(std::atoi(reply.retryAfter.c_str()), 0) << reply.retryAfter;
    // The reason goes to the log only.
    const auto lines = logLines();
    // Each failure writes one log line carrying the storage failure, while the reply says only to
    // try again.
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_NE(lines.back().find("storage failure: "), std::string::npos) << lines.back();
  }

  // The cluster comes back and the same server serves again without being restarted.
  ASSERT_TRUE(cluster_->restart().ok());
  expectSignIn(*server_, login(device, uid), "alice", "device");
  // The registration refused while the database was down did not take bob, so it succeeds now.
  expectSignIn(*server_, registerWith(tablet, "bob"), "bob", "device");
}

// A push stream opened over a socket of its own from `source` (a loopback address, so that
// one test can be several clients) and held open until the socket is closed.
struct HeldStream {
  // fd and status stay -1 until connect and parsing succeed.
  int fd = -1;
  int status = -1;
  std::string head;  // the reply as far as it was read
  HeldStream() = default;
  // Not copyable, so the socket is closed by exactly one destructor.
  HeldStream(const HeldStream&) = delete;
  HeldStream& operator=(const HeldStream&) = delete;
  ~HeldStream() {
    if (fd >= 0) close(fd);
  }
};

std::unique_ptr<HeldStream> holdPushStream(int port, const char* source, const std::string& deviceToken) {
  auto held = std::make_unique<HeldStream>();
  // SOCK_CLOEXEC keeps the socket out of processes the test starts, such as the scrape parser.
  held->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // Binding to a chosen loopback source makes the server see that address as the peer; on Linux
  // every 127.x.y.z address is loopback.
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(held->fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(held->fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    // On a bind or connect failure status stays -1, and the destructor still closes the socket.
    return held;
  }
  const std::string request =
      "GET /push/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + deviceToken + "\r\n\r\n";
  // MSG_NOSIGNAL turns a broken connection into an error return instead of SIGPIPE.
  if (send(held->fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return held;
  // The status line and headers; a refusal's body follows them, an open stream's first comment too.
  while (held->head.find("\r\n\r\n") == std::string::npos) {
    pollfd fd{held->fd, POLLIN, 0};
    // Waits up to 10 s per read; a timeout or close ends reading with whatever has arrived.
    if (poll(&fd, 1, 10'000) <= 0) break;
    char buffer[1024];
    const ssize_t n = recv(held->fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    held->head.append(buffer, static_cast<size_t>(n));
  }
  // "HTTP/1.1 " is 9 characters, so the three-digit status sits at offsets 9 to 11; "HTTP/1.1 503
  // ..." gives 503.
  if (held->head.starts_with("HTTP/1.1 ") && held->head.size() >= 12) held->status = std::stoi(held->head.substr(9, 3));
  return held;
}

// Every device gets its push stream, however many one client opens: each account and each
// client address has a share of the streams.
TEST_F(AuthServerTest, OneClientCannotTakeEveryPushStream) {
  std::vector<std::unique_ptr<TestDevice>> devices;
  // `tokens` device tokens of a new account.
  const auto account = [&](const std::string& name, int tokens) {
    // Each account's TestDevice stays alive in devices for the rest of the test.
    devices.push_back(std::make_unique<TestDevice>());
    const Reply registration = registerWith(*devices.back(), name);
    EXPECT_EQ(registration.status, 200) << registration.body.dump();
    std::vector<std::string> minted;
    for (int i = 0; i < tokens; ++i) {
      const Reply r = mintDeviceToken(registration.body.value("jwt", ""));
      EXPECT_EQ(r.status, 200) << r.body.dump();
      minted.push_back(r.body.value("deviceToken", ""));
    }
    return minted;
  };
  std::vector<std::unique_ptr<HeldStream>> held;
  // The refusal body is what follows the blank line that closes the headers.
  const auto refusalOf = [](const HeldStream& stream) { return stream.head.substr(stream.head.find("\r\n\r\n") + 4); };

  // One client, with accounts of its own, opens as many streams as the server has.
  int opened = 0;
  for (int a = 0; a < 8; ++a) {
    for (const std::string& token : account("greedy-" + std::to_string(a), 4)) {
      held.push_back(holdPushStream(server_->port(), "127.0.0.1", token));
      if (held.back()->status == 200) ++opened;
    }
  }
  // Exactly the per-address maximum opened; the attempts beyond it were refused.
  EXPECT_EQ(opened, server::PushService::kMaxStreamsPerAddress);
  EXPECT_EQ(held.back()->status, 503);
  EXPECT_NE(held.back()->head.find("Retry-After: "), std::string::npos) << held.back()->head;
  EXPECT_EQ(refusalOf(*held.back()), R"({"message":"too many open push streams from this address"})");

  // Another user's device, from elsewhere, still gets its stream.
  const auto victim = holdPushStream(server_->port(), "127.0.0.2", account("victim", 1)[0]);
  EXPECT_EQ(victim->status, 200) << victim->head;

  // One account cannot take them all from many addresses either.
  const std::vector<std::string> tokens = account("many-addresses", 5);
  const char* sources[] = {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"};
  // Five tokens of one account from five different addresses, so the per-address limit plays no
  // part.
  for (size_t i = 0; i < tokens.size(); ++i) held.push_back(holdPushStream(server_->port(), sources[i], tokens[i]));
  for (size_t i = 0; i < tokens.size(); ++i) {
    const HeldStream& stream = *held[held.size() - tokens.size() + i];
    // The first kMaxStreamsPerUser open; the rest are refused for the account.
    EXPECT_EQ(stream.status, i < server::PushService::kMaxStreamsPerUser ? 200 : 503) << i << stream.head;
  }
  EXPECT_EQ(refusalOf(*held.back()), R"({"message":"too many open push streams for this account"})");
  // A device that reconnects takes over its own stream's place.
  held.push_back(holdPushStream(server_->port(), "127.0.0.3", tokens[0]));
  // tokens[0] already holds a stream; reconnecting replaces it instead of counting as another
  // stream for the account.
  EXPECT_EQ(held.back()->status, 200) << held.back()->head;
}

// Sends `bytes` on a connection of its own and reads every reply until the server closes
// it (or 20 s pass without a byte, which no case here should need): each reply's status.
std::vector<int> exchangeRaw(int port, const std::string& bytes, std::string* replies = nullptr,
                             bool* closed = nullptr) {
  const int fd = connectLoopback(port);
  // A failed connect gives no statuses.
  if (fd < 0) return {};
  (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string in;
  bool eof = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // 20 s without a byte ends reading and leaves closed false.
    if (poll(&p, 1, 20'000) <= 0) break;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      // A reset counts as closed, like an orderly end; any other error does not.
      eof = n == 0 || errno == ECONNRESET;
      break;
    }
    in.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  std::vector<int> statuses;
  // Counts replies by their "HTTP/1.1 " status lines; the status begins 9 characters in, and atoi
  // reads its digits.
  for (size_t at = in.find("HTTP/1.1 "); at != std::string::npos; at = in.find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(std::atoi(in.c_str() + at + 9));
  }
  if (replies) *replies = in;
  if (closed) *closed = eof;
  return statuses;
}

// A head whose body could end in two places, as two readers on the way may see it, is
// refused at once and the connection closed: nothing after it is read as a body or as the
// next request.
TEST_F(AuthServerTest, AmbiguouslyFramedRequestsAreRefusedAndClosed) {
  // Long enough that a server still waiting for such a body is not cut off by its deadline
  // before the reading above gives up.
  limits_.bodyTimeout = 120s;
  // The longer bodyTimeout takes effect only through the restart.
  restartServer();
  const std::string head = "POST /registerRequest HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Appended to most cases: if the server read past an ambiguous head, this request would get a
  // reply of its own.
  const std::string next = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;
  };
  // Ten ambiguous heads are refused; the last two, framed by Content-Length alone or by chunked
  // alone with its name in any letter case, are served along with the request behind them.
  const Case kCases[] = {
      {"POST with neither length nor chunking", head + "\r\n{}" + next, {400}},
      {"POST with neither, nothing after", head + "\r\n", {400}},
      {"gzip, chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + next, {400}},
      {"identity", head + "Transfer-Encoding: identity\r\n\r\n{}" + next, {400}},
      {"chunked twice",
       head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       {400}},
      {"space before the colon", head + "Content-Length : 2\r\n\r\n{}" + next, {400}},
      {"tab before the colon", head + "Content-Length\t: 2\r\n\r\n{}" + next, {400}},
      {"NUL byte in a header",
       head + "Content-Length: 2\r\nX-Note: a" + std::string(1, '\0') + "b\r\n\r\n{}" + next,
       {400}},
      {"obs-fold", head + "Content-Length: 2\r\nX-Note: a\r\n b\r\n\r\n{}" + next, {400}},
      {"obs-fold with a tab", head + "X-Note: a\r\n\tContent-Length: 2\r\n\r\n{}" + next, {400}},
      // What is framed one way only is served, pipelined requests included.
      {"length, then a pipelined request", head + "Content-Length: 2\r\n\r\n{}" + next, {200, 200}},
      {"chunked in any case", head + "Transfer-Encoding: Chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + next, {200, 200}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string replies;
    bool closed = false;
    // The statuses must match exactly, so a refused case has one reply and nothing for the
    // appended request.
    EXPECT_EQ(exchangeRaw(server_->port(), c.bytes, &replies, &closed), c.statuses) << replies;
    // In every case, served or refused, the server closes the connection within the read limit.
    EXPECT_TRUE(closed);
    if (c.statuses == std::vector<int>{400}) {
      EXPECT_TRUE(replies.ends_with(R"({"message":"malformed request"})")) << replies;
    }
  }
}

// Each field in its place and form, the time in UTC to the millisecond, and what a client
// chose (the path) escaped so that it stays one token on one line.
TEST(AccessLogLineTest, FormatsEachField) {
  using namespace std::chrono;
  // Builds a time point from milliseconds since the epoch.
  const auto at = [](int64_t ms) { return system_clock::time_point(milliseconds(ms)); };
  struct Case {
    server::AccessRecord record;
    std::string line;
  };
  const std::string longPath = "/" + std::string(300, 'a');
  // In the first case 1234567 µs is written as ms=1234.567 and in the second 5 µs as ms=0.005,
  // with the path's space, percent, quote, newline, DEL and each byte above 0x7F written as
  // upper-case %XX. The third has an empty peer and method, both written "-", a negative duration
  // written 0.000, and a 301-character path cut to its first 256 characters followed by "...".
  const Case kCases[] = {
      {{at(1800000000123), "127.0.0.1", "POST", "/verifySign", 200, microseconds(1234567), 512, 345},
       "2027-01-15T08:00:00.123Z peer=127.0.0.1 method=POST path=/verifySign status=200 ms=1234.567 sent=512 "
       "received=345"},
      {{at(0), "::1", "GET", "/a b%\"\n\x7f\xc3\xa9", 404, microseconds(5), 0, 0},
       "1970-01-01T00:00:00.000Z peer=::1 method=GET path=/a%20b%25%22%0A%7F%C3%A9 status=404 ms=0.005 sent=0 "
       "received=0"},
      {{at(1800000000999), "", "", longPath, 414, nanoseconds(-1), 1, 2},
       "2027-01-15T08:00:00.999Z peer=- method=- path=/" + std::string(255, 'a') +
           "... status=414 ms=0.000 sent=1 received=2"},
  };
  for (const Case& c : kCases) EXPECT_EQ(server::accessLogLine(c.record), c.line);
}

// A client over IPv6 is logged, and counted, under its own address.
TEST(AuthServerAddressTest, AnIpv6PeerIsNamedByItsAddress) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("orvane-server-v6-" + std::to_string(std::random_device()()));
  std::filesystem::create_directories(dir);
  std::mutex m;
  std::vector<std::string> lines;
  AuthServer::Options options;
  // Listens on the IPv6 loopback only.
  options.host = "::1";
  options.database = DatabaseLocation(dir / "server.db");
  options.log = [](const std::string&) {};
  options.accessLog = [&](const std::string& line) {
    const std::lock_guard lock(m);
    lines.push_back(line);
  };
  auto started = AuthServer::start(options);
  ASSERT_TRUE(started.ok()) << started.error().message;
  {
    httplib::Client client("::1", started.value()->port());
    const auto res = client.Get("/healthz");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  // The lines are checked after stop, once the server can no longer be writing them.
  started.value()->stop();
  std::filesystem::remove_all(dir);
  const std::lock_guard lock(m);
  ASSERT_EQ(lines.size(), 1u);
  // The peer is written as ::1, the address as it is.
  EXPECT_NE(lines[0].find(" peer=::1 method=GET path=/healthz status=200 "), std::string::npos) << lines[0];
}

// One line per request, each field where a log reader looks for it, and none of what a
// request carries in its body or headers: tokens, challenges, sessions, codes.
TEST_F(AuthServerTest, AccessLogHasOneLinePerRequestAndNoSecrets) {
  TestDevice phone;
  const Reply registration = registerWith(phone, "alice");
  ASSERT_EQ(registration.status, 200);
  const std::string uid = registration.body.value("uid", "");
  const Reply challenge = post("/verifyRequest", {{"clientId", "test-app"}, {"uid", uid}});
  ASSERT_EQ(challenge.status, 200);
  const Reply signedIn = post("/verifySign", assertionBody(phone, uid, challenge.body));
  ASSERT_EQ(signedIn.status, 200);
  const Reply minted = mintDeviceToken(signedIn.body.value("jwt", ""));
  ASSERT_EQ(minted.status, 200);
  const Reply started = post("/remoteLoginStart", {{"username", "alice"}});
  ASSERT_EQ(started.status, 200);
  // A query is left out, and what a client puts in a path cannot make lines of its own.
  EXPECT_EQ(get("/nothing?token=query-secret").status, 404);
  EXPECT_EQ(get("/a%1b[31mb%0aforged line").status, 404);
  // Eight requests: two for the registration, two for the login, the token mint, the remote start
  // and the two GETs.
  constexpr size_t kRequests = 8;
  // Waits for all eight, since a line may be written after the client already has its reply.
  const std::vector<std::string> lines = accessLines(kRequests);
  ASSERT_EQ(lines.size(), kRequests);

  const std::regex form(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z peer=127\.0\.0\.1 method=(GET|POST) path=\S+ status=\d{3} ms=\d+\.\d{3} sent=\d+ received=\d+)");
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, form)) << line;
    // No byte below 0x20 may remain, so an escape byte or newline from a path can never begin a
    // log line of its own.
    EXPECT_TRUE(std::ranges::none_of(line, [](char c) { return static_cast<unsigned char>(c) < 0x20; })) << line;
  }
  // A line is written once its reply is out, so lines of requests on different connections
  // may come in either order.
  const auto lineWith = [&](const std::string& part) {
    const auto found = std::ranges::find_if(lines, [&](const std::string& l) { return l.find(part) != l.npos; });
    EXPECT_NE(found, lines.end()) << part;
    return found == lines.end() ? std::string() : *found;
  };
  // The verifySign line is kept to compare its byte counts below.
  const std::string verifySign = lineWith(" method=POST path=/verifySign status=200 ");
  lineWith(" method=GET path=/nothing status=404 ");
  // The client sent the escape byte and the newline percent-encoded; the logged path carries them
  // re-encoded in upper-case hex, and the space as %20.
  lineWith(" method=GET path=/a%1B[31mb%0Aforged%20line status=404 ");
  // Bytes both ways, with their framing.
  std::smatch sizes;
  const std::regex bytes(R"(sent=(\d+) received=(\d+))");
  ASSERT_TRUE(std::regex_search(verifySign, sizes, bytes));
  // sent and received count the whole HTTP exchange, so each exceeds its JSON body alone.
  EXPECT_GT(std::stoul(sizes[1]), signedIn.body.dump().size());
  EXPECT_GT(std::stoul(sizes[2]), assertionBody(phone, uid, challenge.body).dump().size());

  const std::string secrets[] = {registration.body.value("jwt", ""),    signedIn.body.value("jwt", ""),
                                 challenge.body.value("challenge", ""), minted.body.value("deviceToken", ""),
                                 started.body.value("session", ""),     "query-secret"};
  for (const std::string& secret : secrets) {
    // An empty secret would be found at position 0 of every line; requiring at least 8 characters
    // keeps the check meaningful.
    ASSERT_GE(secret.size(), 8u);
    for (const std::string& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

// What a load balancer asks: always answered, and never a word about users.
TEST_F(AuthServerTest, HealthAndReadinessForALoadBalancer) {
  for (int i = 0; i < 100; ++i) {  // more than any per-address limit of the endpoints
    ASSERT_EQ(get("/healthz").status, 200);
  }
  const Got alive = get("/healthz");
  EXPECT_EQ(alive.body, "ok\n");
  EXPECT_EQ(alive.contentType, "text/plain");
  const Got ready = get("/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready\n");

  // The database stops answering: not ready, with when to ask again, and the reason in the
  // log once, however often the balancer asks.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "server.db").c_str(), &db), SQLITE_OK);
  // Renaming the column breaks the readiness query and nothing the liveness check needs; the
  // connection stays open for the rename back.
  ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE schema_version RENAME COLUMN version TO broken", nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (int i = 0; i < 3; ++i) {
    const Got down = get("/readyz");
    EXPECT_EQ(down.status, 503);
    EXPECT_EQ(down.body, "not ready\n");
    // Every 503 names five seconds to wait.
    EXPECT_EQ(down.retryAfter, "5");
  }
  EXPECT_EQ(get("/healthz").status, 200);
  const auto logged = logLines();
  // Three failed checks, one log line.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("not ready: storage failure: ", 0), 0u) << logged[0];

  ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE schema_version RENAME COLUMN broken TO version", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // Renaming back makes the server ready again without a restart.
  EXPECT_EQ(get("/readyz").status, 200);
}

// A scrape as Prometheus reads it: parsed by its own text-format parser (metrics_check.py)
// and held to the format's rules. Each sample by "name{label="value",...}", labels sorted.
std::map<std::string, double> parseScrape(const std::string& text, const std::filesystem::path& dir) {
  // The parser's input, output and errors are files in the test directory.
  const auto in = dir / "scrape.txt", out = dir / "scrape.json", err = dir / "scrape.err";
  std::ofstream(in, std::ios::binary) << text;
  // ORVANE_METRICS_CHECK must be a string literal, joined to the command by literal concatenation;
  // the shell performs the redirections.
  const std::string command =
      "/usr/bin/python3 " ORVANE_METRICS_CHECK " < " + in.string() + " > " + out.string() + " 2> " + err.string();
  const int status = std::system(command.c_str());
  std::ifstream errors(err);
  const std::string why((std::istreambuf_iterator<char>(errors)), {});
  // std::system's status must be 0; otherwise the parser's error output is shown.
  EXPECT_EQ(status, 0) << why;  // a missing python3-prometheus-client is named here
  std::ifstream parsed(out);
  const json report = json::parse(parsed, nullptr, false);
  EXPECT_TRUE(report.is_object()) << why;
  // An unreadable report yields an empty map, so each series the test reads then fails by its
  // name.
  if (!report.is_object()) return {};
  EXPECT_TRUE(report["problems"].empty()) << report["problems"].dump(1) << "\n" << text;
  // samples maps each series key to its value; problems lists breaches of the format's rules and
  // must be empty.
  return report["samples"].get<std::map<std::string, double>>();
}

TEST_F(AuthServerTest, MetricsAreReadableByPrometheusAndCountWhatHappens) {
  const auto scrape = [&] {
    const Got got = get("/metrics");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.contentType, "text/plain; version=0.0.4; charset=utf-8");
    return parseScrape(got.body, dir_);
  };
  // A series that is missing fails the test by its name.
  const auto value = [](const std::map<std::string, double>& samples, const std::string& series) {
    // A missing series returns -1, which never equals a count.
    const auto found = samples.find(series);
    EXPECT_NE(found, samples.end()) << series;
    return found == samples.end() ? -1.0 : found->second;
  };
  const auto before = scrape();
  ASSERT_FALSE(before.empty());
  // The counter series read below exist at zero before any request.
  EXPECT_EQ(value(before, R"(orvane_logins_total{via="device"})"), 0);
  // The table's routes have their histograms before any request.
  EXPECT_EQ(value(before, R"(orvane_http_request_duration_seconds_count{method="POST",route="/verifySign"})"), 0);

  TestDevice phone;
  const std::string uid = registered(phone, "alice");
  expectSignIn(*server_, login(phone, uid), "alice", "device");
  expectSignIn(*server_, login(phone, uid), "alice", "device");
  expectRefusal(post("/verifyRequest", {{"clientId", "test-app"}, {"uid", "nobody"}}), 404, "unknown credential");
  // Three unknown paths.
  for (const char* path : {"/a", "/b", "/c"}) EXPECT_EQ(get(path).status, 404);
  // A storage fault reaching a handler.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "server.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE challenges", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // Dropping challenges makes the next registration start fail with 500.
  EXPECT_EQ(post("/registerRequest", json::object()).status, 500);

  // Each request is counted just after its reply: wait until all twelve are.
  ASSERT_EQ(accessLines(12).size(), 12u);
  const auto after = scrape();
  EXPECT_EQ(value(after, R"(orvane_logins_total{via="device"})"), 2);
  EXPECT_EQ(value(after, R"(orvane_logins_total{via="remote"})"), 0);
  EXPECT_EQ(value(after, "orvane_registrations_total{}"), 1);
  EXPECT_EQ(value(after, R"(orvane_http_requests_total{method="POST",route="/verifySign",status="200"})"), 2);
  EXPECT_EQ(value(after, R"(orvane_http_requests_total{method="POST",route="/verifyRequest",status="404"})"), 1);
  EXPECT_EQ(value(after, R"(orvane_http_request_duration_seconds_count{method="POST",route="/verifySign"})"), 2);
  EXPECT_GT(value(after, R"(orvane_http_request_duration_seconds_sum{method="POST",route="/verifySign"})"), 0);
  // Unknown paths share one series, whatever they are.
  EXPECT_EQ(value(after, R"(orvane_http_requests_total{method="GET",route="other",status="404"})"), 3);
  EXPECT_EQ(after.count(R"(orvane_http_requests_total{method="GET",route="/a",status="404"})"), 0u);
  // Four not_found refusals: the unknown credential and the three unknown paths.
  EXPECT_EQ(value(after, R"(orvane_refusals_total{reason="not_found"})"), 4);
  EXPECT_EQ(value(after, R"(orvane_refusals_total{reason="internal"})"), 1);
  EXPECT_EQ(value(after, R"(orvane_database_errors_total{kind="fault"})"), 1);
  EXPECT_EQ(value(after, R"(orvane_database_errors_total{kind="unavailable"})"), 0);
  // The first scrape is counted too, once its reply is out.
  EXPECT_EQ(value(after, R"(orvane_http_requests_total{method="GET",route="/metrics",status="200"})"), 1);
}

TEST_F(AuthServerTest, MetricsOnlyForThoseAllowed) {
  using Access = AuthServer::Options::MetricsAccess;
  // Through a proxy on this machine the client is elsewhere.
  for (const char* header : {"Forwarded", "X-Forwarded-For", "X-Real-IP"}) {
    SCOPED_TRACE(header);
    // Any of these headers marks a request that came through a proxy, and the endpoint then
    // answers as if it did not exist.
    const Got got = get("/metrics", {{header, "203.0.113.7"}});
    EXPECT_EQ(got.status, 404);
    EXPECT_EQ(got.body, R"({"message":"no such endpoint"})");
  }
  // A direct request from loopback is allowed by default.
  EXPECT_EQ(get("/metrics").status, 200);
  client_.reset();
  server_.reset();
  AuthServer::Options options;
  options.database = dir_ / "server.db";
  // With metricsFrom none even loopback gets the unknown-endpoint reply.
  options.metricsFrom = Access::none;
  auto closed = AuthServer::start(options);
  ASSERT_TRUE(closed.ok()) << closed.error().message;
  httplib::Client client("127.0.0.1", closed.value()->port());
  const auto res = client.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, R"({"message":"no such endpoint"})");
}

// ---- two servers on one PostgreSQL database ------------------------------------------------

// Server A (server_, client_) and server B (second_) on one database, each with its own
// connections: they must behave as one server. onB() sends the helpers' requests to B.
class TwoServersOnPostgresTest : public AuthServerOnPostgresTest {
 protected:
  // B shares the database, limits and fake clock of A; its log lines go into the same log with the
  // prefix "B: ".
  void SetUp() override {
    AuthServerOnPostgresTest::SetUp();
    // If the PostgreSQL setup already failed, B is not started.
    if (HasFatalFailure()) return;
    AuthServer::Options options;
    options.database = database_;
    options.limits = limits_;
    options.clock = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load())); };
    options.log = [this](const std::string& line) {
      const std::lock_guard lock(logMutex_);
      log_.push_back("B: " + line);
    };
    auto started = AuthServer::start(options);
    ASSERT_TRUE(started.ok()) << started.error().message;
    second_ = std::move(started).value();
    secondClient_ = std::make_unique<httplib::Client>("127.0.0.1", second_->port());
    secondClient_->set_read_timeout(10, 0);
  }
  void TearDown() override {
    secondClient_.reset();
    // B goes first, before A and the cluster.
    if (second_) second_->stop();
    second_.reset();
    AuthServerOnPostgresTest::TearDown();
  }

  template <typename Send>
  auto onB(Send send) {
    std::swap(client_, secondClient_);
    auto reply = send();
    std::swap(client_, secondClient_);
    return reply;
  }

  std::unique_ptr<AuthServer> second_;
  std::unique_ptr<httplib::Client> secondClient_;
};

// The device's push stream is open on B; the sign-in is started on A, approved through B and
// finished on A.
TEST_F(TwoServersOnPostgresTest, RemoteSignInStartedOnOneReachesAStreamOnTheOther) {
  TestDevice phone;
  const Reply registration = registerWith(phone, "alice");
  ASSERT_EQ(registration.status, 200) << registration.body.dump();
  const std::string uid = registration.body["uid"];
  const std::string deviceToken = server_->issueDeviceToken(registration.body["jwt"].get<std::string>()).value();
  // Binds the device token through A.
  ASSERT_EQ(post("/registerDevice", {{"clientId", "test-app"}, {"uid", uid}, {"devicetoken", deviceToken}}).status,
            200);

  // The stream on B, read until an event arrives (or its read timeout passes).
  std::string streamed;
  // The device's stream on B, read on its own thread until the first event line appears; returning
  // false from the receiver ends the read.
  std::thread device([&] {
    httplib::Client stream("127.0.0.1", second_->port());
    stream.set_read_timeout(20, 0);
    (void)stream.Get("/push/stream", httplib::Headers{{"Authorization", "Bearer " + deviceToken}},
                     [&](const char* data, size_t size) {
                       streamed.append(data, size);
                       return streamed.find("data: ") == std::string::npos;
                     });
  });
  // The start on A must reach the stream on B through the shared database.
  const Reply started = post("/remoteLoginStart", {{"username", "alice"}});
  device.join();
  ASSERT_EQ(started.status, 200) << started.body.dump();
  const std::string session = started.body["session"];
  // The event carries the session payload as JSON.
  EXPECT_NE(streamed.find("data: " + json{{"session", session}}.dump()), std::string::npos) << streamed;

  const Reply approved = onB([&] { return approveRemote(phone, uid, session); });
  ASSERT_EQ(approved.status, 200) << approved.body.dump();
  const Reply finished =
      post("/remoteLoginFinish", {{"session", session}, {"accesscode", approved.body["accesscode"]}});
  expectSignIn(*server_, finished, "alice", "remote");
}

// A challenge issued by A is spent on B, once; two spends of one at once, on A and on B, give
// one sign-in.
TEST_F(TwoServersOnPostgresTest, ChallengeIssuedByOneIsSpentOnceOnEither) {
  TestDevice device;
  const std::string uid = registered(device, "alice");
  const Reply first = post("/verifyRequest", {{"clientId", "test-app"}, {"uid", uid}});
  ASSERT_EQ(first.status, 200);
  const json body = assertionBody(device, uid, first.body);
  // Spent on B; the replay on A then finds it used.
  expectSignIn(*server_, onB([&] { return post("/verifySign", body); }), "alice", "device");
  expectRefusal(post("/verifySign", body), 401, "challenge already used");

  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const Reply issued = post("/verifyRequest", {{"clientId", "test-app"}, {"uid", uid}});
    ASSERT_EQ(issued.status, 200);
    const std::string signedBody = assertionBody(device, uid, issued.body).dump();
    std::atomic<int> signedIn{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> racers;
    // One request to A and one to B with the same signed body, in each of ten rounds.
    for (const int port : {server_->port(), second_->port()}) {
      racers.emplace_back([&, port] {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(10, 0);
        const auto res = c.Post("/verifySign", signedBody, "application/json");
        if (res && res->status == 200) ++signedIn;
        if (res && res->status == 401) ++refused;
      });
    }
    for (auto& racer : racers) racer.join();
    EXPECT_EQ(signedIn.load(), 1);
    EXPECT_EQ(refused.load(), 1);
  }
}

// Wrong registration codes from one address, spread over A and B, come out of one bucket.
TEST_F(TwoServersOnPostgresTest, GuessesSpreadOverBothHitOneLimit) {
  // The same value both servers were started with.
  const int limit = limits_.codeGuessesPerMinute;
  for (int i = 0; i <= limit; ++i) {
    SCOPED_TRACE(i);
    const auto guess = [&] {
      return post("/registerRequest", {{"clientId", "test-app"}, {"registerCode", "0000000000"}});
    };
    // Even guesses go to A and odd ones to B. Guess number limit is the first past the shared
    // allowance: if limit were 5, guesses 0 to 4 get 401 and guess 5 gets 429.
    const Reply reply = i % 2 ? onB(guess) : guess();
    EXPECT_EQ(reply.status, i < limit ? 401 : 429) << reply.body.dump();
  }
}

// A secret rotated through B signs B's tokens at once, A verifies them, and a token A signed
// before still verifies on both.
TEST_F(TwoServersOnPostgresTest, RotationIsShared) {
  TestDevice device;
  const Reply registration = registerWith(device, "alice");
  ASSERT_EQ(registration.status, 200);
  const std::string before = registration.body["jwt"];
  const std::string uid = registration.body["uid"];
  // Rotation through B's own interface, without a restart.
  ASSERT_TRUE(second_->rotateTokenSecret().ok());
  const Reply signedOnB = onB([&] { return login(device, uid); });
  ASSERT_EQ(signedOnB.status, 200) << signedOnB.body.dump();
  const std::string after = signedOnB.body["jwt"];
  // A JWT's first segment is its header, which names the key; tokens signed under different
  // secrets differ there.
  EXPECT_NE(after.substr(0, after.find('.')), before.substr(0, before.find('.'))) << "another key id";
  // Both servers verify both tokens, under the old secret and the new.
  for (AuthServer* server : {server_.get(), second_.get()}) {
    EXPECT_TRUE(server->verifyToken(before).ok());
    EXPECT_TRUE(server->verifyToken(after).ok());
  }
}

}  // namespace
}  // namespace orvane
