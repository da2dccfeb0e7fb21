// SPDX-License-Identifier: Apache-2.0
// The library's Client against the kit's server, through the public API only: what the
// client really sends passes every check, and a fault reaches the result with its kind.
#include "orvane/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "orvane/testing.h"

namespace orvane::testing {
namespace {

TEST(KitClientTest, EveryOperationPassesTheServersChecks) {
  TestEnvironment env;
  Client client(env.clientConfig());
  const auto registered = client.registerUser({.username = "alice"}).wait();
  ASSERT_TRUE(registered.success) << registered.errorMessage << " / " << env.server.lastRefusal().value_or("");
  EXPECT_EQ(env.server.userOfToken(registered.jwt), "alice");

  for (int i = 0; i < 2; ++i) {
    const auto r = client.login().wait();
    ASSERT_TRUE(r.success) << r.errorMessage << " / " << env.server.lastRefusal().value_or("");
    EXPECT_EQ(env.server.userOfToken(r.jwt), "alice");
  }

  const std::string session = env.server.startRemoteLogin("alice").value();
  const auto approved = client.remoteLogin(session).wait();
  ASSERT_TRUE(approved.success) << approved.errorMessage;
  EXPECT_EQ(env.server.accessCodeOf(session), approved.accessCode);

  const auto code = client.registrationCodeRequest().wait();
  ASSERT_TRUE(code.success) << code.errorMessage;
  EXPECT_EQ(env.server.lastRefusal(), std::nullopt);

  // Another device joins the account with the code, in an environment of its own on the
  // same server.
  TestEnvironment other;
  ClientConfig config = other.clientConfig();
  config.transport = env.server.transport();
  Client second(config);
  const auto joined = second.registerUser({.username = "alice", .code = code.registrationCode}).wait();
  ASSERT_TRUE(joined.success) << joined.errorMessage << " / " << env.server.lastRefusal().value_or("");
  EXPECT_EQ(env.server.credentialCount(), 2u);
}

TEST(KitClientTest, FaultsAndTheOwnersRefusalReachTheResultWithTheirKind) {
  TestEnvironment env;
  Client client(env.clientConfig());
  ASSERT_TRUE(client.registerUser({.username = "bob"}).wait().success);
  const std::pair<Fault, ErrorKind> cases[] = {
      {Fault::status(503), ErrorKind::serverUnavailable},
      {Fault::drop(), ErrorKind::network},
      {Fault::malformedBody(), ErrorKind::badServerReply},
      {Fault::refuse(), ErrorKind::network},
  };
  for (const auto& [fault, kind] : cases) {
    Fault once = fault;
    env.server.fault("/verifySign", once.times(1));
    const auto r = client.login().wait();
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.kind, kind) << r.errorMessage;
  }
  env.userCheck->setMode(FakeUserCheck::Mode::decline);
  const auto declined = client.login().wait();
  EXPECT_FALSE(declined.success);
  EXPECT_EQ(declined.kind, ErrorKind::userCancelled);
  env.userCheck->setMode(FakeUserCheck::Mode::approve);
  EXPECT_TRUE(client.login().wait().success) << "each failure left the account usable";
}

TEST(KitClientTest, AStopEndsAUserCheckThatWaits) {
  TestEnvironment env;
  Client client(env.clientConfig());
  ASSERT_TRUE(client.registerUser({.username = "carol"}).wait().success);
  env.userCheck->setMode(FakeUserCheck::Mode::wait);
  auto login = client.login();
  while (env.userCheck->waiting() == 0) std::this_thread::yield();
  login.cancel();
  const auto r = login.wait();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.kind, ErrorKind::cancelled);
  // The result may come before the check has seen the stop; the check must still end.
  while (env.userCheck->waiting() != 0) std::this_thread::yield();
}

}  // namespace
}  // namespace orvane::testing
