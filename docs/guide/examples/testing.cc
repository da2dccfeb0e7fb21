// SPDX-License-Identifier: Apache-2.0
// Testing an application: its sign-in runs against a fake server on loopback, with a fake user
// check, through a Client of the test's own. Shown in docs/guide/testing.md; compiled once the
// testing kit (<orvane/testing/...>) is part of the library (docs/CMakeLists.txt,
// ORVANE_GUIDE_CLIENT_EXAMPLES).

// [example]
#include <gtest/gtest.h>
#include <orvane/client.h>
#include <orvane/testing/test_environment.h>

#include <string>

// The application's code under test: it takes the Client to use.
std::string signInStatus(orvane::Client& client) {
  if (const auto account = client.account(); !account.ok() || !account.value()) {
    const orvane::RegisterResponse r = client.registerUser({.username = "alice"}).wait();
    if (!r.success) return r.errorCode;
  }
  const orvane::LoginResponse r = client.login().wait();
  return r.success ? "signed in" : r.errorCode;
}

TEST(SignIn, RegistersThenLogsIn) {
  orvane::testing::TestEnvironment env;  // a fake server, a fresh state folder, an approving check
  orvane::Client client(env.clientConfig());
  EXPECT_EQ(signInStatus(client), "signed in");
}

TEST(SignIn, OwnerDeclines) {
  orvane::testing::TestEnvironment env;
  env.userCheck().answer(orvane::UserCheckOutcome::cancelled);
  orvane::Client client(env.clientConfig());
  EXPECT_EQ(signInStatus(client), "user_cancelled");
}
// [example]
