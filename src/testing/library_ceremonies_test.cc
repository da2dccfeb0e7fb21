// SPDX-License-Identifier: Apache-2.0
// The library's own ceremonies against the kit's server: what the client really sends
// passes every check, and a refusal or fault reaches the ceremony's result with its kind.
#include <gtest/gtest.h>

#include <future>

#include "ceremony/ceremonies.h"
#include "http/http_client.h"
#include "orvane/testing.h"
#include "platform/testing/temp_dir.h"

namespace orvane::testing {
namespace {

// Turns a callback-style ceremony into a blocking call: the callback holds its own shared_ptr to
// the promise, so it stays valid however late it runs, and get() waits for it.
template <typename Record, typename Start>
Record run(Start start) {
  auto promise = std::make_shared<std::promise<Record>>();
  auto future = promise->get_future();
  start([promise](Record r) { promise->set_value(std::move(r)); });
  return future.get();
}

class LibraryCeremoniesTest : public ::testing::Test {
 protected:
  // Built fresh for each ceremony, but the key layer always opens the same file in dir_ and the
  // origin is read from the server when asked.
  CeremonyContext context() {
    return CeremonyContext{env_.settings, makeSoftwareKeyLayer(dir_ / "keys.sqlite3", env_.userCheck), http_,
                           [this] { return env_.server.origin(); }};
  }
  RegisterResponse registerAs(std::optional<std::string> username, std::optional<std::string> code = std::nullopt) {
    return run<RegisterResponse>([&](auto done) { registerCeremony(context(), code, username, std::move(done)); });
  }
  LoginResponse login() {
    return run<LoginResponse>([&](auto done) { loginCeremony(context(), std::move(done)); });
  }

  TestEnvironment env_;
  TempDir dir_;
  // Declared after env_ so env_ is constructed first: both lambdas and the transport read
  // env_.server.
  std::shared_ptr<const OrvaneHttpClient> http_ =
      std::make_shared<OrvaneHttpClient>(HttpConfiguration{[this] { return std::optional(env_.server.baseURL()); },
                                                           [] { return std::optional<std::string>("kit-client"); }},
                                         OrvaneHttpClient::kDefaultTimeout, env_.server.transport());
};

TEST_F(LibraryCeremoniesTest, EveryCeremonyPassesTheServersChecks) {
  const auto registered = registerAs("alice");
  // On failure the server's recorded refusal is printed too, naming which check the client's
  // request failed.
  ASSERT_TRUE(registered.success) << registered.errorMessage << " / " << env_.server.lastRefusal().value_or("");
  EXPECT_EQ(env_.server.userOfToken(registered.jwt), "alice");

  // Two logins in a row, so a second assertion from the same credential must also pass the
  // server's checks.
  for (int i = 0; i < 2; ++i) {
    const auto r = login();
    ASSERT_TRUE(r.success) << r.errorMessage << " / " << env_.server.lastRefusal().value_or("");
    EXPECT_EQ(env_.server.userOfToken(r.jwt), "alice");
  }

  // The server opens a remote-login session for alice; the client approves it, and both sides must
  // hold the same access code.
  const std::string session = env_.server.startRemoteLogin("alice").value();
  const auto approved =
      run<RemoteLoginResponse>([&](auto done) { remoteLoginCeremony(context(), session, std::move(done)); });
  ASSERT_TRUE(approved.success) << approved.errorMessage;
  EXPECT_EQ(env_.server.accessCodeOf(session), approved.accessCode);

  const auto code =
      run<RegistrationCodeResponse>([&](auto done) { registrationCodeCeremony(context(), std::move(done)); });
  ASSERT_TRUE(code.success) << code.errorMessage;
  // No check refused anything over all four ceremonies.
  EXPECT_EQ(env_.server.lastRefusal(), std::nullopt);
}

TEST_F(LibraryCeremoniesTest, RefusalsAndFaultsReachTheResultWithTheirKind) {
  ASSERT_TRUE(registerAs("bob").success);
  const std::pair<Fault, ErrorKind> cases[] = {
      {Fault::status(503), ErrorKind::serverUnavailable},
      {Fault::drop(), ErrorKind::network},
      {Fault::malformedBody(), ErrorKind::badServerReply},
  };
  for (const auto& [fault, kind] : cases) {
    // Copied because cases is const and times() changes the fault; with one use, the fault hits a
    // single /verifySign request and leaves later logins clean.
    Fault once = fault;
    env_.server.fault("/verifySign", once.times(1));
    const auto r = login();
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.kind, kind) << r.errorMessage;
  }
  // A declined owner check must surface as userCancelled, not as a server or network kind.
  env_.userCheck->setMode(FakeUserCheck::Mode::decline);
  const auto declined = login();
  EXPECT_FALSE(declined.success);
  EXPECT_EQ(declined.kind, ErrorKind::userCancelled);
  env_.userCheck->setMode(FakeUserCheck::Mode::approve);
  EXPECT_TRUE(login().success) << "each failure left the account usable";
}

}  // namespace
}  // namespace orvane::testing
