// SPDX-License-Identifier: Apache-2.0
// Waiting for an operation's response through its handle instead of a completion.

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <tuple>
#include <vector>

#include "ceremony/operation_control.h"
#include "facade/configuration.h"
#include "orvane/dispatch.h"
#include "orvane/orvane_api.h"
#include "orvane/platform.h"
#include "platform/testing/fake_key_layer.h"
#include "platform/testing/memory_settings_store.h"
#include "platform/testing/temp_dir.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Gathers the fields the tests compare, so one EXPECT_EQ compares two records field by field.
auto fieldsOf(const LoginResponse& r) {
  return std::tuple(r.success, r.kind, r.errorCode, r.errorMessage, r.httpStatus, r.jwt);
}

// Without an account every operation ends without a request, so these tests need no server.
class OperationWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configuration::reset();
    Platform::install(Platform{state_.path(), std::make_shared<testing::MemorySettingsStore>(),
                               std::make_shared<testing::FakeKeyLayer>(), nullptr});
    api_.configure("client", "http://127.0.0.1:9");
  }
  // The configuration is process-wide, so it is reset to keep the next test from inheriting this
  // one's.
  void TearDown() override { configuration::reset(); }

  testing::TempDir state_;
  OrvaneAPI& api_ = OrvaneAPI::client();
};

TEST_F(OperationWaitTest, EveryWaiterGetsTheCompletionsRecordOnceTheCompletionHasReturned) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::optional<LoginResponse> seen;
  int sideEffect = 0;  // written by the completion only, read by the waiters without a lock
  // The completion records its response and then blocks until released; sideEffect is written only
  // after that, so a waiter that reads 42 shows that wait() returned only once the completion had.
  auto op = api_.login([&, released](LoginResponse r) {
    seen = r;
    released.wait();
    sideEffect = 42;
  });

  // The completion is held, so the operation has not ended for a waiter; it goes on.
  EXPECT_EQ(op.wait_for(20ms), std::nullopt);

  // Copies share the one operation's result; each waiter holds its own copy on its own thread.
  const OperationFor<LoginResponse> copy = op;
  std::vector<std::future<std::pair<LoginResponse, int>>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [copy, &sideEffect] {
      LoginResponse r = copy.wait();
      return std::pair(r, sideEffect);
    }));
  }
  // Taken before the release, so the future too must deliver the record the completion saw.
  const std::shared_future<LoginResponse> future = op.future();
  release.set_value();

  for (auto& waiter : waiters) {
    const auto [r, effect] = waiter.get();
    EXPECT_EQ(effect, 42);
    ASSERT_TRUE(seen);
    EXPECT_EQ(fieldsOf(r), fieldsOf(*seen));
  }
  // With no account on file the login ends as noAccount.
  EXPECT_EQ(seen->kind, ErrorKind::noAccount);
  EXPECT_EQ(fieldsOf(future.get()), fieldsOf(*seen));
  // After the end every form answers at once, as often as asked.
  EXPECT_EQ(fieldsOf(op.wait()), fieldsOf(*seen));
  // A zero wait after the end returns the record, not nullopt.
  const auto late = op.wait_for(0s);
  ASSERT_TRUE(late);
  EXPECT_EQ(fieldsOf(*late), fieldsOf(*seen));
}

// Where the operation may need the waiting thread, waiting would never end: the handle
// answers at once instead, ended or not.
TEST_F(OperationWaitTest, WaitWhereTheOperationMayNeedTheThreadFailsInsteadOfHanging) {
  // The 10 s bound turns a hanging wait into a failure; both wait() and wait_for() must answer
  // invalidArgument with a message that contains "may need".
  const auto expectRefused = [](std::future<std::pair<LoginResponse, LoginResponse>> answer, const char* where) {
    SCOPED_TRACE(where);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "the wait did not return";
    const auto [waited, waitedFor] = answer.get();
    for (const LoginResponse& r : {waited, waitedFor}) {
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.kind, ErrorKind::invalidArgument);
      EXPECT_NE(r.errorMessage.find("may need"), std::string::npos) << r.errorMessage;
    }
  };
  const auto both = [](const OperationFor<LoginResponse>& op) {
    return std::pair(op.wait(), op.wait_for(1h).value_or(LoginResponse{}));
  };

  {  // inside the operation's own completion, before it has returned
    // The completion gets its own handle through this shared future, which is set once login() has
    // returned the handle.
    std::promise<OperationFor<LoginResponse>> handle;
    std::shared_future<OperationFor<LoginResponse>> handleOf = handle.get_future().share();
    auto answer = std::make_shared<std::promise<std::pair<LoginResponse, LoginResponse>>>();
    auto answered = answer->get_future();
    handle.set_value(api_.login([handleOf, answer, both](LoginResponse) { answer->set_value(both(handleOf.get())); }));
    expectRefused(std::move(answered), "inside its own completion");
  }

  // An operation that has already ended: it shows that the refusal depends on the waiting thread,
  // not on whether a record exists.
  const auto ended = api_.login();
  ASSERT_EQ(ended.wait().kind, ErrorKind::noAccount);
  {
    auto answer = std::make_shared<std::promise<std::pair<LoginResponse, LoginResponse>>>();
    auto answered = answer->get_future();
    globalQueue().async([ended, answer, both] { answer->set_value(both(ended)); });
    expectRefused(std::move(answered), "on the global queue");
  }
  {
    auto answer = std::make_shared<std::promise<std::pair<LoginResponse, LoginResponse>>>();
    auto answered = answer->get_future();
    // The task runs on whichever thread drains the main queue, here a separate one; waiting for
    // drained keeps that thread from outliving the block.
    mainQueue().async([ended, answer, both] { answer->set_value(both(ended)); });
    auto drained = std::async(std::launch::async, [] { return mainQueue().drain(); });
    expectRefused(std::move(answered), "on the thread draining the main queue");
    drained.wait();
  }
}

TEST_F(OperationWaitTest, HandlesThatCannotBeAnsweredSaySoInsteadOfWaitingForever) {
  // A default-constructed handle has no operation: cancel() is accepted, and every form of waiting
  // answers invalidArgument at once.
  const OperationFor<LoginResponse> nothing;
  nothing.cancel();
  EXPECT_EQ(nothing.wait().kind, ErrorKind::invalidArgument);
  EXPECT_EQ(nothing.wait_for(1h).value_or(LoginResponse{}).kind, ErrorKind::invalidArgument);
  EXPECT_EQ(nothing.future().get().kind, ErrorKind::invalidArgument);

  // The operation's work dropped without handing a record on.
  auto [handle, completion] = attachResult<LoginResponse>(std::make_shared<OperationControl>(), nullptr);
  completion = nullptr;
  const LoginResponse dropped = handle.wait();
  EXPECT_FALSE(dropped.success);
  EXPECT_EQ(dropped.kind, ErrorKind::cancelled);
}

// Every operation takes a null completion, and the forms without one, for callers that wait.
TEST_F(OperationWaitTest, OperationsWithoutACompletionAnswerThroughTheHandle) {
  // Each call is made without a completion or with a null one; the kind shows it took its normal
  // path: noAccount, invalidArgument for a missing session, or network for a registration sent to
  // nobody.
  const struct {
    const char* call;
    std::function<BaseResponse()> run;
    ErrorKind kind;
  } cases[] = {
      {"login()", [&] { return BaseResponse(api_.login().wait()); }, ErrorKind::noAccount},
      {"login({.timeout})", [&] { return BaseResponse(api_.login({.timeout = 30s}).wait()); }, ErrorKind::noAccount},
      {"login(nullptr)", [&] { return BaseResponse(api_.login(nullptr).wait()); }, ErrorKind::noAccount},
      {"remoteLogin(session)", [&] { return BaseResponse(api_.remoteLogin("S").wait()); }, ErrorKind::noAccount},
      {"remoteLogin(session, nullptr, {.timeout})",
       [&] { return BaseResponse(api_.remoteLogin("S", nullptr, {.timeout = 30s}).wait()); }, ErrorKind::noAccount},
      {"approveRemoteLogin without a session, nullptr",
       [&] { return BaseResponse(api_.approveRemoteLogin(UserInfo{}, nullptr).wait()); }, ErrorKind::invalidArgument},
      {"approveRemoteLogin without a session", [&] { return BaseResponse(api_.approveRemoteLogin(UserInfo{}).wait()); },
       ErrorKind::invalidArgument},
      {"registrationCodeRequest()", [&] { return BaseResponse(api_.registrationCodeRequest().wait()); },
       ErrorKind::noAccount},
      {"registrationCodeRequest(nullptr)", [&] { return BaseResponse(api_.registrationCodeRequest(nullptr).wait()); },
       ErrorKind::noAccount},
      {"registerUser(options) to nobody listening",
       [&] { return BaseResponse(api_.registerUser(OrvaneAPI::RegisterOptions{.username = "u"}).wait()); },
       ErrorKind::network},
      {"registerUser(nullptr) to nobody listening", [&] { return BaseResponse(api_.registerUser(nullptr).wait()); },
       ErrorKind::network},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const BaseResponse r = c.run();
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.kind, c.kind) << r.errorMessage;
  }
}

}  // namespace
}  // namespace orvane
