// SPDX-License-Identifier: Apache-2.0
// The fake server against the library's own request and message builders: what the
// library sends passes, and each altered message is refused for the reason a real server
// gives.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "formats/authenticator_formats.h"
#include "http/http_client.h"
#include "orvane/testing.h"

namespace orvane::testing {
namespace {

// Runs one asynchronous client call to its end and answers its result. blocking is forced on,
// whatever options the caller passed, so that start has run the completion before it returns; the
// completion stores the result in outcome, which is then read.
template <typename Record>
Result<Record> call(std::function<void(ResponseCompletion<Record>, const CallOptions&)> start,
                    CallOptions options = {}) {
  std::optional<Result<Record>> outcome;
  options.blocking = true;
  start([&outcome](Result<Record> r) { outcome = std::move(r); }, options);
  return std::move(*outcome);
}

// Joins two byte runs, a then b; sign uses it for the authenticator data followed by the hash of
// the client data, the bytes that are hashed and signed.
Bytes concat(ByteSpan a, ByteSpan b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// What a test changes in a message before it is signed and sent.
struct Tamper {
  std::string type = {};  // empty: the step's own
  // Empty: the server's own origin.
  std::string origin = {};
  // Empty: the relying party the server named in the step's first reply.
  std::string rpId = {};
  // Absent: 0 when registering, otherwise the device's next counter value.
  std::optional<uint32_t> counter = {};
  // Flips the lowest bit of the signature's middle byte after signing.
  bool flipSignature = false;
  // Only login reads this: it signs and sends the previous login's challenge instead of the one
  // just issued.
  bool reuseChallenge = false;
};

// A device as the ceremonies make one: a key of the fake backend and the messages signed
// with it, each part of which a test may alter before it is sent.
class Device {
 public:
  // Points the client at the server's base URL under the client name "test-client" and gives it
  // the server's transport, so every request goes to this fake server. The user check is shared
  // with the key backend, so a test can steer it through check().
  explicit Device(FakeServer& server)
      : server_(server),
        check_(std::make_shared<FakeUserCheck>()),
        keys_(std::make_shared<FakeKeyBackend>(check_)),
        http_(HttpConfiguration{[&server] { return std::optional(server.baseURL()); },
                                [] { return std::optional<std::string>("test-client"); }},
              OrvaneHttpClient::kDefaultTimeout, server.transport()) {}

  // What sign produces: the client data, authenticator data and signature, and the challenge text
  // they were built for.
  struct Signed {
    Bytes clientData, authData, signature;
    std::string challenge;
  };

  // Builds the client data and authenticator data for one step and signs SHA-256 of the
  // authenticator data followed by SHA-256 of the client data with the device key. Each Tamper
  // field replaces its part before signing, so the signature stays valid over the altered message
  // unless flipSignature is set. Needs the key made by enroll.
  Signed sign(std::string_view type, const std::string& challenge, const std::string& rpId, const Tamper& t,
              bool create) {
    const std::string usedType = t.type.empty() ? std::string(type) : t.type;
    const Bytes clientData =
        formats::buildClientData(usedType, challenge, t.origin.empty() ? server_.origin() : t.origin).value();
    // value_or evaluates its argument in any case, so a login-type step increments counter_ even
    // when the tamper sets the counter: after enroll sends 0, a login with counter 0 leaves
    // counter_ at 1, and the next honest login sends 2.
    const uint32_t counter = t.counter.value_or(create ? 0 : ++counter_);
    const Bytes authData =
        formats::packedAuthData(create ? fido::kTypeCreate : fido::kTypeGet, t.rpId.empty() ? rpId : t.rpId, keyHandle_,
                                key_->publicPoint(), counter)
            .value();
    const Digest clientHash = formats::sha256(clientData);
    const Digest digest = formats::sha256(concat(authData, clientHash));
    Bytes signature = key_->sign(digest).value();
    // Altered only after signing, so the message is intact and only the signature fails.
    if (t.flipSignature) signature[signature.size() / 2] ^= 0x01;
    return {clientData, authData, signature, challenge};
  }

  // The registration's first step alone.
  Result<RegisterRequestResponse> ask(std::optional<std::string> username) {
    return call<RegisterRequestResponse>([&](auto done, const CallOptions& o) {
      // Nothing is signed and no key is made; a test reads only what the first step answers.
      http_.registerRequest(std::move(username), std::nullopt, std::move(done), o);
    });
  }

  // Runs both registration steps: asks for a challenge, makes a key named after the uid the server
  // gives, and sends the attestation. A code, when given, goes with both steps; an error from the
  // first step is answered as is and leaves the device's uid, handle and key unchanged.
  Result<RegisterAttestResponse> enroll(std::optional<std::string> username, const Tamper& t = {},
                                        std::optional<std::string> code = std::nullopt) {
    auto request = call<RegisterRequestResponse>(
        [&](auto done, const CallOptions& o) { http_.registerRequest(username, code, std::move(done), o); });
    if (!request.ok()) return request.error();
    // Each successful first step replaces the device's uid, handle and key, so later steps sign
    // for the newest registration.
    uid_ = request.value().uid;
    keyHandle_ = "handle-" + uid_;
    key_ = keys_->create(keyHandle_).value();
    Signed s = sign(fido::kTypeCreate, textOf(request.value().challenge), request.value().rpId, t, true);
    // The attestation carries the same authenticator data and signature that sign made, tampered
    // parts included.
    const Bytes attestation = formats::buildAttestationObject(s.authData, s.signature).value();
    return call<RegisterAttestResponse>([&](auto done, const CallOptions& o) {
      // The challenge goes back as the server issued it, while the client data carries its text;
      // an altered client data still travels with the genuine challenge.
      http_.registerAttest(uid_, username, code, keyHandle_, request.value().challenge, s.clientData, attestation,
                           std::move(done), o);
    });
  }

  // Signs in with the registered key: fetches a challenge for uid_, signs it with the next counter
  // value and sends the assertion. Needs an enroll first.
  Result<VerifySignResponse> login(const Tamper& t = {}) {
    auto request = call<VerifyRequestResponse>(
        [&](auto done, const CallOptions& o) { http_.verifyRequest(uid_, std::move(done), o); });
    if (!request.ok()) return request.error();
    // With reuseChallenge and an earlier login, the previous challenge is signed and sent instead
    // of the new one; on the first login the flag has no effect.
    const std::string challenge =
        t.reuseChallenge && lastChallenge_ ? *lastChallenge_ : textOf(request.value().challenge);
    // Kept for the next reuseChallenge login, whether or not this one is accepted.
    lastChallenge_ = challenge;
    Signed s = sign(fido::kTypeGet, challenge, request.value().rpId, t, false);
    return call<VerifySignResponse>([&](auto done, const CallOptions& o) {
      // The signed challenge, which is not always the one just issued, is what the server
      // receives.
      http_.verifySign(uid_, keyHandle_, bytesOf(challenge), s.clientData, s.authData, s.signature, std::move(done), o);
    });
  }

  // Approves a remote login session the server started: the server's challenge for that session is
  // signed and returned with the session.
  Result<RemoteSignResponse> approve(const std::string& session, const Tamper& t = {}) {
    auto request = call<RemoteRequestResponse>(
        [&](auto done, const CallOptions& o) { http_.remoteRequest(uid_, session, std::move(done), o); });
    if (!request.ok()) return request.error();
    Signed s = sign(fido::kTypeGet, textOf(request.value().challenge), request.value().rpId, t, false);
    return call<RemoteSignResponse>([&](auto done, const CallOptions& o) {
      http_.remoteSign(uid_, session, keyHandle_, request.value().challenge, s.clientData, s.authData, s.signature,
                       std::move(done), o);
    });
  }

  // Asks for a registration code while registered as uid_; the code in the reply lets another
  // device enroll under the same name, as the first test shows.
  Result<RegistrationCodeSignResponse> registrationCode(const Tamper& t = {}) {
    auto request = call<RegistrationCodeRequestResponse>(
        [&](auto done, const CallOptions& o) { http_.registrationCodeRequest(uid_, std::move(done), o); });
    if (!request.ok()) return request.error();
    Signed s = sign(fido::kTypeGet, textOf(request.value().challenge), request.value().rpId, t, false);
    return call<RegistrationCodeSignResponse>([&](auto done, const CallOptions& o) {
      http_.registrationCodeSign(uid_, keyHandle_, request.value().challenge, s.clientData, s.authData, s.signature,
                                 std::move(done), o);
    });
  }

  // Only the first login step, with the caller's options, such as a deadline, passed on; call
  // still forces blocking.
  Result<VerifyRequestResponse> verifyRequest(CallOptions options = {}) {
    return call<VerifyRequestResponse>(
        [&](auto done, const CallOptions& o) { http_.verifyRequest(uid_, std::move(done), o); }, options);
  }

  // Sends a fixed device token for uid_. This call's completion takes a success flag and an
  // optional error instead of a Result, so call does not fit it; a failure is answered with the
  // error it carries.
  Result<bool> registerDevice() {
    std::optional<Result<bool>> outcome;
    http_.registerDevice(
        uid_, std::string("device-token"),
        [&](bool success, std::optional<Error> error) {
          outcome = success ? Result<bool>(true) : Result<bool>(*error);
        },
        CallOptions{.blocking = true});
    return *outcome;
  }

  FakeUserCheck& check() { return *check_; }

 private:
  FakeServer& server_;
  std::shared_ptr<FakeUserCheck> check_;
  std::shared_ptr<FakeKeyBackend> keys_;
  OrvaneHttpClient http_;
  std::string uid_, keyHandle_;
  // Set by enroll; sign uses it, so no signing step works before a registration.
  DeviceKeyRef key_;
  // Last counter value used by a login-type step; starts at 0, the value registration sends.
  uint32_t counter_ = 0;
  // Challenge of the last login, read only by reuseChallenge.
  std::optional<std::string> lastChallenge_;
};

// Walks every endpoint in turn on one server: registration, two logins, a remote login approved
// once, a registration code used by a second device and refused to a third, and a device token.
TEST(FakeServerTest, ServesEveryEndpointOfTheProtocol) {
  FakeServer server;
  Device device(server);
  const auto registered = device.enroll("alice");
  ASSERT_TRUE(registered.ok()) << registered.error().message;
  EXPECT_EQ(registered.value().username, "alice");
  EXPECT_EQ(server.userOfToken(registered.value().token), "alice");
  EXPECT_TRUE(server.hasUser("alice"));

  const auto login = device.login();
  ASSERT_TRUE(login.ok()) << login.error().message;
  EXPECT_EQ(server.userOfToken(login.value().token), "alice");
  // The second login sends counter 2 against the first login's 1, so it passes.
  ASSERT_TRUE(device.login().ok());  // the counter goes on rising

  const auto session = server.startRemoteLogin("alice");
  ASSERT_TRUE(session);
  // No access code exists before the device approves the session.
  EXPECT_FALSE(server.accessCodeOf(*session));
  const auto approved = device.approve(*session);
  ASSERT_TRUE(approved.ok()) << approved.error().message;
  EXPECT_EQ(server.accessCodeOf(*session), approved.value().code);
  EXPECT_FALSE(device.approve(*session).ok()) << "a session is approved once";
  // No session can be started for a name with no account.
  EXPECT_FALSE(server.startRemoteLogin("nobody"));

  const auto code = device.registrationCode();
  ASSERT_TRUE(code.ok()) << code.error().message;
  Device second(server);
  const auto joined = second.enroll("alice", {}, code.value().code);
  ASSERT_TRUE(joined.ok()) << joined.error().message;
  EXPECT_EQ(joined.value().username, "alice");
  // Both devices now hold a credential, for the same name.
  EXPECT_EQ(server.credentialCount(), 2u);
  Device third(server);
  EXPECT_FALSE(third.enroll("alice", {}, code.value().code).ok()) << "a registration code is spent once";

  EXPECT_TRUE(device.registerDevice().ok());
}

// As the reference server: the first step answers a taken name as a free one, so that it
// tells no one which names have accounts; the step that would add the credential refuses it.
TEST(FakeServerTest, ATakenNameIsRefusedOnlyWhereTheCredentialWouldBeAdded) {
  FakeServer server;
  Device first(server);
  ASSERT_TRUE(first.enroll("alice").ok());
  Device second(server);
  const auto asked = second.ask("alice");
  ASSERT_TRUE(asked.ok()) << asked.error().message;
  // The reply for a taken name still carries a uid, as for a free one.
  EXPECT_FALSE(asked.value().uid.empty());
  const auto taken = second.enroll("alice");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().httpStatus, 409);
  EXPECT_EQ(server.lastRefusal(), "user name already taken");
  // The refused attestation added nothing.
  EXPECT_EQ(server.credentialCount(), 1u);
}

// Each case alters one part of the registration and runs on a fresh server, so no case can leave
// state for the next; each must be refused with 401, the named reason and no credential stored.
TEST(FakeServerTest, RefusesAnAlteredRegistration) {
  struct Case {
    const char* name;
    Tamper tamper;
    const char* refusal;
  };
  const Case cases[] = {
      {"signature", {.flipSignature = true}, "signature does not verify"},
      {"origin", {.origin = "https://elsewhere.example"}, "client data origin does not match"},
      {"type", {.type = "webauthn.get"}, "client data type is not webauthn.create"},
      {"relying party", {.rpId = "elsewhere.example"}, "rpIdHash does not match the relying party"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    Device device(server);
    const auto registered = device.enroll("bob", c.tamper);
    ASSERT_FALSE(registered.ok());
    EXPECT_EQ(registered.error().httpStatus, 401);
    EXPECT_EQ(server.lastRefusal(), c.refusal);
    EXPECT_EQ(server.credentialCount(), 0u);
  }
}

// Runs every tamper case against each of the three signing steps, twelve runs, each on a fresh
// server with carol enrolled; after each refusal the same step, honest this time, must pass, so a
// refusal does not block the step after it.
TEST(FakeServerTest, RefusesAnAlteredAssertionAtEachSigningStep) {
  struct Case {
    const char* name;
    Tamper tamper;
    const char* refusal;
  };
  const Case cases[] = {
      {"signature", {.flipSignature = true}, "signature does not verify"},
      {"origin", {.origin = "https://elsewhere.example"}, "client data origin does not match"},
      {"counter", {.counter = 0}, "signature counter did not increase"},
      {"relying party", {.rpId = "elsewhere.example"}, "rpIdHash does not match the relying party"},
  };
  using Step = std::function<std::optional<Error>(FakeServer&, Device&, const Tamper&)>;
  const std::pair<const char*, Step> steps[] = {
      {"login",
       [](FakeServer&, Device& d, const Tamper& t) {
         auto r = d.login(t);
         return r.ok() ? std::nullopt : std::optional(r.error());
       }},
      {"remote login",
       [](FakeServer& s, Device& d, const Tamper& t) {
         // Each call starts a new session, so the honest retry approves a session of its own.
         auto r = d.approve(*s.startRemoteLogin("carol"), t);
         return r.ok() ? std::nullopt : std::optional(r.error());
       }},
      {"registration code",
       [](FakeServer&, Device& d, const Tamper& t) {
         auto r = d.registrationCode(t);
         return r.ok() ? std::nullopt : std::optional(r.error());
       }},
  };
  for (const auto& [stepName, step] : steps) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(stepName) + ": " + c.name);
      FakeServer server;
      Device device(server);
      ASSERT_TRUE(device.enroll("carol").ok());
      const std::optional<Error> refused = step(server, device, c.tamper);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->httpStatus, 401);
      EXPECT_EQ(server.lastRefusal(), c.refusal);
      EXPECT_FALSE(step(server, device, {})) << "an honest message still passes";
    }
  }
}

// The second login fetches a fresh challenge but signs and sends the first login's one, which the
// server has already spent.
TEST(FakeServerTest, SpendsEachChallengeOnce) {
  FakeServer server;
  Device device(server);
  ASSERT_TRUE(device.enroll("dave").ok());
  ASSERT_TRUE(device.login().ok());
  const auto replayed = device.login({.reuseChallenge = true});
  ASSERT_FALSE(replayed.ok());
  EXPECT_EQ(server.lastRefusal(), "challenge already used");
}

// Each knob of a fault, seen from the client: the error it gets and when the server serves again.
TEST(FakeServerTest, FaultsDoWhatTheySay) {
  struct Case {
    const char* name;
    Fault fault;
    ErrorKind kind;
    std::string message;
    int httpStatus;
  };
  // Each fault is set to last two requests; the expected message is the body's message field for
  // the status-with-body case and the transport's texts for drop and refuse, which carry status 0.
  const Case cases[] = {
      {"status", Fault::status(503).times(2), ErrorKind::serverUnavailable, "fault 503", 503},
      {"status with body", Fault::status(400, R"({"message":"no"})").times(2), ErrorKind::serverRefused, "no", 400},
      {"drop", Fault::drop().times(2), ErrorKind::network, "Transferred a partial file", 0},
      {"malformed", Fault::malformedBody().times(2), ErrorKind::badServerReply, "parse response error", 200},
      {"refuse", Fault::refuse().times(2), ErrorKind::network, "Couldn't connect to server", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    Device device(server);
    ASSERT_TRUE(device.enroll("erin").ok());
    // Set after enrolling, so only the login's first step is hit.
    server.fault("/verifyRequest", c.fault);
    for (int i = 0; i < 2; ++i) {
      const auto refused = device.verifyRequest();
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().kind, c.kind);
      EXPECT_EQ(refused.error().message, c.message);
      EXPECT_EQ(refused.error().httpStatus, c.httpStatus);
    }
    EXPECT_TRUE(device.verifyRequest().ok()) << "served again after times(2)";
    // The count includes the two faulted requests as well as the served one.
    EXPECT_EQ(server.requestCount("/verifyRequest"), 3);
  }
}

TEST(FakeServerTest, AFaultWithoutTimesLastsUntilCleared) {
  FakeServer server;
  Device device(server);
  ASSERT_TRUE(device.enroll("fay").ok());
  // Without times the fault keeps applying; its retryAfter reaches the client's error unchanged.
  server.fault("/verifyRequest", Fault::status(429).retryAfter(std::chrono::seconds(7)));
  for (int i = 0; i < 3; ++i) {
    const auto refused = device.verifyRequest();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::rateLimited);
    EXPECT_EQ(refused.error().retryAfter, std::chrono::seconds(7));
  }
  server.clearFaults();
  EXPECT_TRUE(device.verifyRequest().ok());
}

// Neither an hour-long delay nor a stall may outlast a deadline 20 ms away: the client gets a
// timeout, not a hang. A 5 ms delay on one request, with no deadline set, is then served.
TEST(FakeServerTest, ADelayOrAStallEndsAtTheCallsDeadline) {
  for (const Fault& fault : {Fault::delay(std::chrono::hours(1)), Fault::stall()}) {
    FakeServer server;
    Device device(server);
    ASSERT_TRUE(device.enroll("gus").ok());
    server.fault("/verifyRequest", fault);
    const auto late =
        device.verifyRequest({.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20)});
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().kind, ErrorKind::timeout);
  }
  FakeServer server;
  Device device(server);
  ASSERT_TRUE(device.enroll("hal").ok());
  server.fault("/verifyRequest", Fault::delay(std::chrono::milliseconds(5)).times(1));
  EXPECT_TRUE(device.verifyRequest().ok()) << "a delayed request is served";
}

}  // namespace
}  // namespace orvane::testing
