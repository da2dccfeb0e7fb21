// SPDX-License-Identifier: Apache-2.0
// The application's tests of its sign-in module, with the library's test kit: a server in
// the test's process, an owner's check the test answers, keys and state in memory.
#include "sign_in_flow.h"

#include <gtest/gtest.h>
#include <orvane/testing.h>

namespace example {
namespace {

using orvane::testing::FakeUserCheck;
using orvane::testing::Fault;
using orvane::testing::TestEnvironment;

// Runs the flow twice against one server to show that the second sign-in skips registration but
// logs in again.
TEST(SignInFlowTest, RegistersOnceThenLogsIn) {
  TestEnvironment env;
  orvane::Client client(env.clientConfig());
  SignInFlow flow(client);

  const SignInResult first = flow.signIn("alice");
  ASSERT_TRUE(first.signedIn) << first.message;
  EXPECT_EQ(env.server.userOfToken(first.token), "alice");
  EXPECT_EQ(env.server.requestCount("/registerAttest"), 1);

  const SignInResult again = flow.signIn("alice");
  ASSERT_TRUE(again.signedIn) << again.message;
  EXPECT_EQ(env.server.requestCount("/registerAttest"), 1) << "an account is registered once";
  // Two sign-ins, two logins: the first after registering, the second on the stored account.
  EXPECT_EQ(env.server.requestCount("/verifySign"), 2);
}

TEST(SignInFlowTest, TellsTheUserWhenTheyDeclineTheCheck) {
  TestEnvironment env;
  // A declined check reaches the flow as userCancelled, which withRetries does not repeat.
  env.userCheck->setMode(FakeUserCheck::Mode::decline);
  orvane::Client client(env.clientConfig());

  const SignInResult result = SignInFlow(client).signIn("bob");
  EXPECT_FALSE(result.signedIn);
  EXPECT_EQ(result.message, "Sign-in was cancelled.");
  EXPECT_FALSE(env.server.hasUser("bob")) << "nothing was registered without the owner's approval";
}

// The first sign-in registers and logs in, so the fault below hits only the second sign-in's
// login.
TEST(SignInFlowTest, AsksABusyServerAgain) {
  TestEnvironment env;
  orvane::Client client(env.clientConfig());
  SignInFlow flow(client);
  ASSERT_TRUE(flow.signIn("carol").signedIn);

  // The fault lasts for one request: the first login call gets 503 and the retry succeeds.
  env.server.fault("/verifyRequest", Fault::status(503).times(1));
  const SignInResult result = flow.signIn("carol");
  EXPECT_TRUE(result.signedIn) << result.message;
  EXPECT_EQ(env.server.requestCount("/verifyRequest"), 3);  // one login before, a 503, the retry
}

TEST(SignInFlowTest, GivesUpOnAServerThatStaysBusy) {
  TestEnvironment env;
  // The fault has no limit, so every registration attempt gets 503 and login is never reached.
  env.server.fault("/registerRequest", Fault::status(503));
  orvane::Client client(env.clientConfig());

  const SignInResult result = SignInFlow(client, 3).signIn("dave");
  EXPECT_FALSE(result.signedIn);
  EXPECT_EQ(result.message, "The service is busy. Please try again in a moment.");
  // One request per attempt: the count equals the 3 attempts given to SignInFlow.
  EXPECT_EQ(env.server.requestCount("/registerRequest"), 3);
}

// What the user is told when the exchange itself breaks, at either step of a login.
TEST(SignInFlowTest, MapsABrokenExchangeToAMessage) {
  struct Case {
    const char* endpoint;
    Fault fault;
    const char* message;
  };
  const Case cases[] = {
      {"/verifyRequest", Fault::drop(), "We could not reach the service. Check your connection."},
      {"/verifySign", Fault::refuse(), "We could not reach the service. Check your connection."},
      {"/verifyRequest", Fault::malformedBody(), "Something went wrong on our side. Please try again later."},
      {"/verifySign", Fault::malformedBody(), "Something went wrong on our side. Please try again later."},
  };
  // Each case builds its own environment, so a fault set in one case cannot reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    TestEnvironment env;
    orvane::Client client(env.clientConfig());
    SignInFlow flow(client);
    // Signs in once before the fault is set, so the account exists and the second sign-in goes
    // straight to login.
    ASSERT_TRUE(flow.signIn("erin").signedIn);
    env.server.fault(c.endpoint, c.fault);
    const SignInResult result = flow.signIn("erin");
    EXPECT_FALSE(result.signedIn);
    EXPECT_EQ(result.message, c.message);
  }
}

}  // namespace
}  // namespace example
