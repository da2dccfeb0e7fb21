// SPDX-License-Identifier: Apache-2.0
// The library's own request core and message builders against the reference server: every
// endpoint the device uses, over the real wire, with only the signing done by the test.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <random>

#include "formats/authenticator_formats.h"
#include "http/http_client.h"
#include "server/auth_server.h"
#include "test_device.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using server::testing::TestDevice;

// Calls `start` with a completion and waits for the Result it receives.
template <typename Record, typename Start>
Result<Record> awaitResult(Start start) {
  // The promise is held by a shared pointer that the completion also captures, so a completion
  // arriving after the 30-second wait has given up still has a live promise to set.
  auto promise = std::make_shared<std::promise<Result<Record>>>();
  auto future = promise->get_future();
  start([promise](Result<Record> r) { promise->set_value(std::move(r)); });
  // A completion that never comes becomes an error Result instead of a hung test, so the caller's
  // ASSERT reports it.
  if (future.wait_for(30s) != std::future_status::ready) return Error{"test", 0, "no completion"};
  return future.get();
}

// The three byte strings a device's ceremony yields: authData leads the signed message, and
// clientData enters it only as its SHA-256 hash.
struct Signed {
  Bytes clientData;
  Bytes authData;
  Bytes signature;
};

// Each test gets its own server on a fresh database in a temporary directory, and a library client
// whose base URL is that server's.
class ClientWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // The random suffix keeps runs from sharing a directory or database.
    dir_ = std::filesystem::temp_directory_path() / ("orvane-wire-test-" + std::to_string(random()));
    std::filesystem::create_directories(dir_);
    AuthServer::Options options;
    options.database = dir_ / "server.db";
    auto started = AuthServer::start(options);
    ASSERT_TRUE(started.ok()) << started.error().message;
    server_ = std::move(started).value();
    const std::string baseURL = server_->baseURL();
    client_ =
        std::make_unique<OrvaneHttpClient>(HttpConfiguration{[baseURL] { return std::optional<std::string>(baseURL); },
                                                             [] { return std::optional<std::string>("wire-test"); }});
  }

  void TearDown() override {
    // The client goes first, then the server, so nothing still uses the database when its
    // directory is removed.
    client_.reset();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // What the signing ceremony of a device produces for this challenge and counter; the
  // origin is the one a client configured with the server's base URL derives.
  Signed sign(TestDevice& device, std::string_view type, const std::string& rpId, const Bytes& challenge,
              uint32_t counter) {
    Signed s;
    s.clientData = formats::buildClientData(type, textOf(challenge), "https://127.0.0.1").value();
    s.authData = formats::packedAuthData(type, rpId, device.keyHandle(), device.publicPoint(), counter).value();
    // The message signed is authData followed by the SHA-256 of clientData; signRaw signs exactly
    // these bytes.
    Bytes message = s.authData;
    const Digest hash = formats::sha256(s.clientData);
    message.insert(message.end(), hash.begin(), hash.end());
    s.signature = device.signRaw(message);
    return s;
  }

  Result<RegisterAttestResponse> registerDevice(TestDevice& device, const std::optional<std::string>& name,
                                                const std::optional<std::string>& code) {
    const auto request =
        awaitResult<RegisterRequestResponse>([&](auto done) { client_->registerRequest(name, code, std::move(done)); });
    if (!request.ok()) return request.error();
    const auto& r = request.value();
    // Registration signs with counter 1; every later signing by the same device in the test uses a
    // higher count, since the server's assertion checks require a rising counter.
    const Signed s = sign(device, fido::kTypeCreate, r.rpId, r.challenge, 1);
    const auto attestation = formats::buildAttestationObject(s.authData, s.signature);
    return awaitResult<RegisterAttestResponse>([&](auto done) {
      client_->registerAttest(r.uid, name, code, device.keyHandle(), r.challenge, s.clientData, *attestation,
                              std::move(done));
    });
  }

  std::filesystem::path dir_;
  std::unique_ptr<AuthServer> server_;
  std::unique_ptr<OrvaneHttpClient> client_;
};

// One flow through every device endpoint, each step using what an earlier one returned: the
// credential id from registration drives login, the registration code, the push token and the
// remote sign-in.
TEST_F(ClientWireTest, EveryDeviceEndpointWorksWithTheLibrarysClient) {
  TestDevice phone;
  const auto registration = registerDevice(phone, std::string("carol"), std::nullopt);
  ASSERT_TRUE(registration.ok()) << registration.error().message;
  EXPECT_EQ(registration.value().username, "carol");
  // The access token returned by registration must pass the server's own check.
  EXPECT_TRUE(server_->verifyToken(registration.value().token).ok());
  const std::string credId = registration.value().credId;

  // Login.
  const auto challenge =
      awaitResult<VerifyRequestResponse>([&](auto done) { client_->verifyRequest(credId, std::move(done)); });
  ASSERT_TRUE(challenge.ok()) << challenge.error().message;
  // Counter 2, above the 1 used at registration.
  const Signed login = sign(phone, fido::kTypeGet, challenge.value().rpId, challenge.value().challenge, 2);
  // Kept as a callable so the replay below sends exactly the same challenge, data and signature
  // again.
  const auto sendLogin = [&](auto done) {
    client_->verifySign(credId, phone.keyHandle(), challenge.value().challenge, login.clientData, login.authData,
                        login.signature, std::move(done));
  };
  const auto signedIn = awaitResult<VerifySignResponse>(sendLogin);
  ASSERT_TRUE(signedIn.ok()) << signedIn.error().message;
  EXPECT_EQ(signedIn.value().username, "carol");
  EXPECT_EQ(signedIn.value().credId, credId);
  // The server's refusal reaches the client as its message.
  const auto replayed = awaitResult<VerifySignResponse>(sendLogin);
  ASSERT_FALSE(replayed.ok());
  EXPECT_EQ(replayed.error().message, "challenge already used");

  // Registration code, then a second device with it.
  const auto codeChallenge = awaitResult<RegistrationCodeRequestResponse>(
      [&](auto done) { client_->registrationCodeRequest(credId, std::move(done)); });
  ASSERT_TRUE(codeChallenge.ok()) << codeChallenge.error().message;
  // Counter 3; the registration code is granted only for a fresh assertion by an existing
  // credential.
  const Signed forCode = sign(phone, fido::kTypeGet, codeChallenge.value().rpId, codeChallenge.value().challenge, 3);
  const auto code = awaitResult<RegistrationCodeSignResponse>([&](auto done) {
    client_->registrationCodeSign(credId, phone.keyHandle(), codeChallenge.value().challenge, forCode.clientData,
                                  forCode.authData, forCode.signature, std::move(done));
  });
  ASSERT_TRUE(code.ok()) << code.error().message;
  TestDevice tablet;
  // The tablet gives no name, only the code, and still lands on carol's account, which the
  // username check below confirms.
  const auto second = registerDevice(tablet, std::nullopt, code.value().code);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second.value().username, "carol");

  // Push token, then a remote sign-in approved by the phone.
  auto tokenDone = std::make_shared<std::promise<std::optional<Error>>>();
  // The device token is minted on the server from the phone's access token, then registered
  // through the client; the completion carries an error or nothing.
  const std::string deviceToken = server_->issueDeviceToken(registration.value().token).value();
  client_->registerDevice(credId, deviceToken,
                          [tokenDone](bool, std::optional<Error> error) { tokenDone->set_value(error); });
  auto tokenFuture = tokenDone->get_future();
  ASSERT_EQ(tokenFuture.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(tokenFuture.get().has_value());

  // The server opens a remote sign-in for the name; the phone approves it by signing, and the code
  // it gets back finishes the session on the server.
  const std::string session = server_->startRemoteSession("carol").value();
  const auto remoteChallenge =
      awaitResult<RemoteRequestResponse>([&](auto done) { client_->remoteRequest(credId, session, std::move(done)); });
  ASSERT_TRUE(remoteChallenge.ok()) << remoteChallenge.error().message;
  // Counter 4, the highest so far.
  const Signed approval =
      sign(phone, fido::kTypeGet, remoteChallenge.value().rpId, remoteChallenge.value().challenge, 4);
  const auto accessCode = awaitResult<RemoteSignResponse>([&](auto done) {
    client_->remoteSign(credId, session, phone.keyHandle(), remoteChallenge.value().challenge, approval.clientData,
                        approval.authData, approval.signature, std::move(done));
  });
  ASSERT_TRUE(accessCode.ok()) << accessCode.error().message;
  const auto remote = server_->finishRemoteSession(session, accessCode.value().code);
  ASSERT_TRUE(remote.ok()) << remote.error().message;
  EXPECT_EQ(remote.value().username, "carol");

  // An id no device registered is refused, and the server's message reaches the client unchanged.
  const auto unknown =
      awaitResult<VerifyRequestResponse>([&](auto done) { client_->verifyRequest("nobody", std::move(done)); });
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "unknown credential");
}

}  // namespace
}  // namespace orvane
