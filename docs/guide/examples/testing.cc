// SPDX-License-Identifier: Apache-2.0
// Testing an application: its sign-in code runs against the test kit's in-process server,
// with a user check and key backend the test controls, through a Client of the test's own.
// Built by the tests (docs/CMakeLists.txt), shown in docs/guide/testing.md.

// [example]
#include <gtest/gtest.h>
#include <orvane/client.h>
#include <orvane/testing.h>

#include <chrono>
#include <string>

// The application's code under test. It takes the Client to use, so a test can give it one.
std::string signIn(orvane::Client& client) {
  if (const auto account = client.account(); !account.ok() || !account.value()) {
    const orvane::RegisterResponse r = client.registerUser({.username = "alice"}).wait();
    if (!r.success) return r.errorCode;
  }
  const orvane::LoginResponse r = client.login().wait();
  return r.success ? "signed in" : r.errorCode;
}

TEST(SignIn, RegistersThenLogsIn) {
  orvane::testing::TestEnvironment env;
  orvane::Client client(env.clientConfig());  // its server, fakes, folder and log
  EXPECT_EQ(signIn(client), "signed in");
  EXPECT_TRUE(env.server.hasUser("alice"));
}

TEST(SignIn, TheOwnerDeclines) {
  orvane::testing::TestEnvironment env;
  env.userCheck->setMode(orvane::testing::FakeUserCheck::Mode::decline);
  orvane::Client client(env.clientConfig());  // its server, fakes, folder and log
  EXPECT_EQ(signIn(client), "user_cancelled");
  EXPECT_FALSE(env.server.hasUser("alice"));  // nothing was sent
}

TEST(SignIn, TheServerIsBusyOnce) {
  orvane::testing::TestEnvironment env;
  orvane::Client client(env.clientConfig());  // its server, fakes, folder and log
  ASSERT_EQ(signIn(client), "signed in");

  // The next login's first request meets a busy server that asks to wait five seconds.
  env.server.fault("/verifyRequest", orvane::testing::Fault::status(503).retryAfter(std::chrono::seconds(5)).times(1));
  const orvane::LoginResponse busy = client.login().wait();
  EXPECT_EQ(busy.kind, orvane::ErrorKind::serverUnavailable);
  EXPECT_EQ(busy.retryAfter, std::chrono::seconds(5));
  EXPECT_TRUE(client.login().wait().success);  // the fault was for one request only
}
// [example]
