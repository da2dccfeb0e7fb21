// SPDX-License-Identifier: Apache-2.0
#include "platform/user_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

namespace orvane {
namespace {

// Feeds `typed` to askOnTerminal through a pipe; answers what it decided, what it wrote,
// and what it left unread.
struct Conversation {
  UserCheckAnswer answer;
  std::string shown;
  std::string leftOver;
};

// All of `typed` is written before the write end is closed, so askOnTerminal sees end of input
// right after the text. This relies on the pipe buffer holding the whole input.
Conversation converse(const std::string& typed) {
  int in[2];
  int out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::write(in[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ::close(in[1]);
  Conversation c;
  c.answer = askOnTerminal(in[0], out[1], "Sign in?");
  ::close(out[1]);
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) c.shown.append(buffer, static_cast<size_t>(n));
  while ((n = ::read(in[0], buffer, sizeof buffer)) > 0) c.leftOver.append(buffer, static_cast<size_t>(n));
  ::close(in[0]);
  ::close(out[0]);
  return c;
}

TEST(TerminalUserCheckTest, OnlyAnExplicitYesApproves) {
  struct Case {
    const char* typed;
    UserCheckOutcome outcome;
  };
  // "yes\r\n" approves because the carriage return is trimmed as a blank. "" and "y" end before
  // any line break, so they are cancelled.
  const Case kCases[] = {
      {"y\n", UserCheckOutcome::approved},     {"  YES \n", UserCheckOutcome::approved},
      {"yes\r\n", UserCheckOutcome::approved}, {"n\n", UserCheckOutcome::failed},
      {"\n", UserCheckOutcome::failed},        {"yess\n", UserCheckOutcome::failed},
      {"", UserCheckOutcome::cancelled},       {"y", UserCheckOutcome::cancelled},  // ended before the line did
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.typed);
    const Conversation conversation = converse(c.typed);
    EXPECT_EQ(conversation.answer.outcome, c.outcome);
    // Only an approval carries an empty reason. Every other outcome names why.
    EXPECT_EQ(conversation.answer.reason.empty(), c.outcome == UserCheckOutcome::approved);
    EXPECT_EQ(conversation.shown, "Sign in? [y/N] ");
  }
}

TEST(TerminalUserCheckTest, ReadsOneLineOnly) {
  EXPECT_EQ(converse("y\nnext answer\n").leftOver, "next answer\n");
  // The 10000 'y' are cut to 256, which is not a yes, so the line is refused.
  EXPECT_EQ(converse(std::string(10000, 'y') + "\n").answer.outcome, UserCheckOutcome::failed);
}

TEST(FixedUserCheckTest, GivesItsOutcome) {
  for (const auto outcome : {UserCheckOutcome::approved, UserCheckOutcome::cancelled, UserCheckOutcome::failed,
                             UserCheckOutcome::unavailable, UserCheckOutcome::verified}) {
    // Uses the one-argument evaluate, with no stop token.
    EXPECT_EQ(makeFixedUserCheck(outcome)->evaluate("p").outcome, outcome);
  }
  EXPECT_EQ(makeRefusingUserCheck()->evaluate("p").outcome, UserCheckOutcome::unavailable);
}

// Both approvals let a key sign and report which they were; every refusal signs nothing.
TEST(UserCheckOutcomeTest, ConsentSaysWhetherTheCheckVerified) {
  struct Case {
    UserCheckOutcome outcome;
    bool approves;
    bool verified;
  };
  for (const Case c : {Case{UserCheckOutcome::approved, true, false}, Case{UserCheckOutcome::verified, true, true},
                       Case{UserCheckOutcome::cancelled, false, false}, Case{UserCheckOutcome::failed, false, false},
                       Case{UserCheckOutcome::unavailable, false, false}}) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    EXPECT_EQ(approves(c.outcome), c.approves);
    // {} is a stop_token with no stop possible, so only the fixed outcome decides the result.
    const Result<bool> consent = consentReportingVerification(makeFixedUserCheck(c.outcome), "p", {});
    ASSERT_EQ(consent.ok(), c.approves);
    if (consent.ok()) {
      EXPECT_EQ(consent.value(), c.verified);
    }
    EXPECT_EQ(consentToSign(makeFixedUserCheck(c.outcome), "p", {}).ok(), c.approves);
  }
}

// Nothing is ever written to in[1], and in[1] stays open, so without the stop the read would wait
// forever. The canceller's request after 50 ms fires the eventfd.
TEST(TerminalUserCheckTest, AStopRequestTakesTheQuestionBackWhileNobodyTypes) {
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::stop_source stop;
  std::thread canceller([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  const UserCheckAnswer answer = askOnTerminal(in[0], out[1], "Sign in?", stop.get_token());
  // Joined before the checks, so the canceller is done before the descriptors are closed.
  canceller.join();
  EXPECT_EQ(answer.outcome, UserCheckOutcome::cancelled);
  EXPECT_EQ(answer.reason, "The operation was cancelled");
  // All four ends are closed only here, because in[1] had to stay open during the wait.
  for (const int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
}

}  // namespace
}  // namespace orvane
