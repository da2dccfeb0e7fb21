// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ceremony/operation_control.h"
#include "orvane/dispatch.h"
#include "orvane/screen.h"
#include "platform/log.h"
#include "screen/testdata.h"

namespace orvane::screen {
namespace {

// The application's current screen; it notes each transition it is asked for.
class HostController : public UIViewController {
 public:
  // One recorded call. The defaulted equality lets a test compare a whole list of transitions with
  // a single EXPECT_EQ.
  struct Transition {
    std::string kind;
    bool animated;
    friend bool operator==(const Transition&, const Transition&) = default;
  };
  // Entries are kept in call order. The tests clear this list after their setup, so only the
  // transitions caused by the call under test remain.
  std::vector<Transition> transitions;

  // Records the call and then forwards it to the base class, so the presentation still happens and
  // presentedViewController() reflects it.
  void present(std::shared_ptr<UIViewController> controller, bool animated, std::function<void()> completion) override {
    transitions.push_back({"present", animated});
    UIViewController::present(std::move(controller), animated, std::move(completion));
  }
  // Records the call and then forwards it, so the base class still dismisses and still runs the
  // completion that showRemoteLogin uses to present afterwards.
  void dismiss(bool animated, std::function<void()> completion) override {
    transitions.push_back({"dismiss", animated});
    UIViewController::dismiss(animated, std::move(completion));
  }
};

// Stands in for OrvaneAPI::remoteLogin: keeps each request's completion for the test to call.
class FakeApprover {
 public:
  // The returned callable captures this, so it works only while this FakeApprover lives. The lock
  // lets requests and completions arrive on different threads.
  RemoteLoginApprover approver() {
    return [this](std::string session, std::function<void(RemoteLoginResponse)> done) {
      const std::lock_guard lock(mutex_);
      sessions_.push_back(std::move(session));
      completions_.push_back(std::move(done));
    };
  }
  // Returns a copy made under the lock, so a caller on another thread sees a consistent list.
  std::vector<std::string> sessions() const {
    const std::lock_guard lock(mutex_);
    return sessions_;
  }
  // Copies the completion under the lock and calls it after releasing the lock, so the callback
  // could start another request without deadlocking on the non-recursive mutex. at() throws
  // std::out_of_range if request i was never made.
  void complete(std::size_t i, RemoteLoginResponse r) {
    std::function<void(RemoteLoginResponse)> done;
    {
      const std::lock_guard lock(mutex_);
      done = completions_.at(i);
    }
    done(std::move(r));
  }

 private:
  // Mutable so the const sessions() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> sessions_;
  std::vector<std::function<void(RemoteLoginResponse)>> completions_;
};

// Stands in for OrvaneAPI::remoteLogin with its Operation: a cancel ends the approval as a
// ceremony's does, with the stop's error, once; the test may also end it by itself.
class CancellableFakeApprover {
 public:
  // The shared control is the same one the returned Operation wraps, so the test can stop it or
  // mark it finished. done is the once wrapper, not the screen's raw callback.
  struct Started {
    std::shared_ptr<OperationControl> control;
    std::function<void(RemoteLoginResponse)> done;
  };
  CancellableRemoteLoginApprover approver() {
    return [this](std::string, std::function<void(RemoteLoginResponse)> done) {
      auto control = std::make_shared<OperationControl>();
      auto ended = std::make_shared<std::promise<RemoteLoginResponse>>();
      // Passes the response to the screen's callback and then fulfils the promise. A promise takes
      // set_value only once, so a second ending would throw std::future_error rather than pass
      // unnoticed.
      auto once = [done = std::move(done), ended](RemoteLoginResponse r) {
        done(r);
        ended->set_value(std::move(r));
      };
      // A stop reaches the screen through once, as a failure built from the error the finisher is
      // given. This is how the cancelled outcome arrives in the screen's callback.
      control->setFinisher([once](Error error) { once(RemoteLoginResponse::buildFailure(error)); });
      const std::lock_guard lock(mutex_);
      started_.push_back({control, once});
      // Shared, so ending() can read the same outcome more than once.
      endings_.push_back(ended->get_future().share());
      // The handle the screen stores and later cancels.
      return Operation(control);
    };
  }
  Started started(std::size_t i) const {
    const std::lock_guard lock(mutex_);
    return started_.at(i);
  }
  std::size_t count() const {
    const std::lock_guard lock(mutex_);
    return started_.size();
  }
  // The record the approval ended with, once it has (bounded, so a fault fails the test).
  std::optional<RemoteLoginResponse> ending(std::size_t i) const {
    std::shared_future<RemoteLoginResponse> ending;
    {
      const std::lock_guard lock(mutex_);
      ending = endings_.at(i);
    }
    // Waits outside the lock, so another thread can still record or complete an approval while the
    // test waits.
    if (ending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    return ending.get();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Started> started_;
  std::vector<std::shared_future<RemoteLoginResponse>> endings_;
};

class RemoteLoginScreenTest : public testing::Test {
 public:
  // Draining before and after each test keeps work queued by one test from running inside the
  // next.
  void SetUp() override { mainQueue().drain(); }
  void TearDown() override { mainQueue().drain(); }

  // Null when nothing is presented or when the presented controller is of another type.
  std::shared_ptr<OrvaneRemoteLoginViewController> shownScreen() const {
    return std::dynamic_pointer_cast<OrvaneRemoteLoginViewController>(host->presentedViewController());
  }
  // Drains so the queued presentation runs; after that the fake has recorded the screen's request.
  void showFor(const std::string& session) {
    presentRemoteLogin(*host, {{"session", session}}, approver->approver());
    mainQueue().drain();
  }

  screen_testing::LibraryBundle bundle{120, 160};
  LogCapture quiet;
  // Owned by a shared_ptr so that onController can notice when the host is gone.
  // CurrentScreenGoneBeforeTheQueueRuns relies on this.
  std::shared_ptr<HostController> host = std::make_shared<HostController>();
  // A unique_ptr so that each case can swap in a fresh fake.
  std::unique_ptr<FakeApprover> approver = std::make_unique<FakeApprover>();
};

TEST_F(RemoteLoginScreenTest, PresentsForEachStateOfTheCurrentScreen) {
  using T = HostController::Transition;
  struct Case {
    const char* name;
    std::function<void(RemoteLoginScreenTest&)> before;
    std::vector<T> transitions;
    std::vector<std::string> approvals;
  };
  // The expected outcome for each starting state. With nothing shown, one animated present. With a
  // foreign screen, an unanimated dismiss and then an animated present from its completion. With
  // our screen shown, no transition at all, since s-2 goes to the shown screen's performRequest
  // after its own s-1.
  const Case kCases[] = {
      {"nothing presented", [](auto&) {}, {{"present", true}}, {"s-2"}},
      {"a foreign screen presented",
       [](RemoteLoginScreenTest& t) {
         t.host->present(std::make_shared<UIViewController>(), true, nullptr);
         mainQueue().drain();
       },
       {{"dismiss", false}, {"present", true}},
       {"s-2"}},
      {"our screen already presented", [](RemoteLoginScreenTest& t) { t.showFor("s-1"); }, {}, {"s-1", "s-2"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh host and fake for each case, so no case sees another case's screens or requests.
    host = std::make_shared<HostController>();
    approver = std::make_unique<FakeApprover>();
    c.before(*this);
    // Kept so the check at the end can confirm that a foreign screen was taken down.
    const auto before = host->presentedViewController();
    host->transitions.clear();

    // The same call as showFor but without draining, to show that the presentation is deferred.
    presentRemoteLogin(*host, {{"session", std::string("s-2")}}, approver->approver());
    // Nothing happens until the main queue runs.
    EXPECT_TRUE(host->transitions.empty());
    mainQueue().drain();

    EXPECT_EQ(host->transitions, c.transitions);
    EXPECT_EQ(approver->sessions(), c.approvals);
    const auto screen = shownScreen();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->modalPresentationStyle(), UIModalPresentationStyle::formSheet);
    EXPECT_TRUE(screen->definesPresentationContext());
    // A screen that was already shown keeps its own session field.
    EXPECT_EQ(screen->session(), c.approvals.front());
    // Only a foreign screen is expected to be gone; our own screen stays presented.
    if (before && !std::dynamic_pointer_cast<OrvaneRemoteLoginViewController>(before)) {
      EXPECT_FALSE(before->presentingViewController());
    }
  }
}

// sessionOf accepts only a non-empty std::string. "s-1" as a literal is stored in the any as const
// char*, so any_cast<std::string> fails for it just as it does for 42.
TEST_F(RemoteLoginScreenTest, PayloadWithoutSessionTextDoesNothing) {
  struct Case {
    const char* name;
    UserInfo payload;
  };
  const Case kCases[] = {
      {"no session key", {{"other", std::string("x")}}},
      {"session is a number", {{"session", 42}}},
      {"session is a C string", {{"session", "s-1"}}},
      {"session is empty", {{"session", std::string()}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A capture per case, so each case's log is checked on its own.
    const LogCapture capture;
    presentRemoteLogin(*host, c.payload, approver->approver());
    // Zero tasks queued: the payload is rejected synchronously, before anything is posted to the
    // main queue.
    EXPECT_EQ(mainQueue().drain(), 0u);
    EXPECT_EQ(capture.debugLines(), std::vector<std::string>{"remote login payload has no session"});
    EXPECT_TRUE(host->transitions.empty());
    EXPECT_FALSE(host->presentedViewController());
    EXPECT_TRUE(approver->sessions().empty());
  }
}

TEST_F(RemoteLoginScreenTest, FailedApprovalLeavesTheLabelAsItWas) {
  showFor("s-1");
  const auto screen = shownScreen();
  ASSERT_TRUE(screen);
  approver->complete(0, RemoteLoginResponse::buildSuccess("111111"));
  mainQueue().drain();
  ASSERT_EQ(screen->accessLabel()->text(), "111111");

  // The screen is already shown, so this request goes to it and becomes request index 1.
  showFor("s-2");
  const LogCapture capture;
  approver->complete(1, RemoteLoginResponse::buildFailure("session expired"));
  // A failure queues nothing; the callback only logs. That is why the label keeps the earlier
  // code.
  EXPECT_EQ(mainQueue().drain(), 0u);
  EXPECT_EQ(screen->accessLabel()->text(), "111111");
  EXPECT_EQ(capture.debugLines(), std::vector<std::string>{"access code error:  session expired"});
}

TEST_F(RemoteLoginScreenTest, LabelChangesOnlyOnTheMainQueue) {
  showFor("s-1");
  const auto screen = shownScreen();
  ASSERT_TRUE(screen);
  // The approval finishes on a thread of its own, as the HTTP layer's would.
  std::thread([this] { approver->complete(0, RemoteLoginResponse::buildSuccess("483920")); }).join();
  EXPECT_EQ(screen->accessLabel()->text(), "");
  // Exactly one task is queued: the setText posted by the success path.
  EXPECT_EQ(mainQueue().drain(), 1u);
  EXPECT_EQ(screen->accessLabel()->text(), "483920");
}

TEST_F(RemoteLoginScreenTest, NeverLogsTheSession) {
  const LogCapture capture;
  showFor("session-secret-1");
  approver->complete(0, RemoteLoginResponse::buildFailure("session expired"));
  mainQueue().drain();
  // Every line is checked, at every level, not only the debug lines.
  for (const auto& line : capture.allLines()) EXPECT_EQ(line.find("session-secret-1"), std::string::npos) << line;
}

TEST_F(RemoteLoginScreenTest, CloseButtonDismissesWithoutAServerCall) {
  showFor("s-1");
  const auto screen = shownScreen();
  ASSERT_TRUE(screen);
  // This goes through the button's target, which reaches closeClick. With a plain approver the
  // stored handle is an empty Operation, so cancelling it does nothing.
  screen->closeButton()->sendActions(UIControlEvents::touchUpInside);
  mainQueue().drain();
  EXPECT_FALSE(host->presentedViewController());
  EXPECT_FALSE(screen->presentingViewController());
  // Still one request: the one made when the screen loaded. Closing made no new call.
  EXPECT_EQ(approver->sessions().size(), 1u);
  // A code that arrives after closing lands nowhere visible: the closed screen is not shown
  // again, and nothing else is presented.
  const auto transitions = host->transitions.size();
  // The late success still posts setText to the label it captured. Nothing is presented again.
  approver->complete(0, RemoteLoginResponse::buildSuccess("1"));
  mainQueue().drain();
  EXPECT_FALSE(host->presentedViewController());
  EXPECT_FALSE(screen->presentingViewController());
  EXPECT_EQ(host->transitions.size(), transitions);
}

TEST_F(RemoteLoginScreenTest, ApprovalsAreCancelledByTheScreenAndByItsCloseButton) {
  CancellableFakeApprover cancellable;
  // Like showFor, but each approval comes with an OperationControl the test can inspect.
  const auto show = [&](const std::string& session) {
    presentRemoteLogin(*host, {{"session", session}}, cancellable.approver());
    mainQueue().drain();
  };
  show("s-1");
  const auto screen = shownScreen();
  ASSERT_TRUE(screen);
  ASSERT_EQ(cancellable.count(), 1u);

  // An approval that has ended is left as it was.
  cancellable.started(0).control->finished();
  cancellable.started(0).done(RemoteLoginResponse::buildSuccess("111111"));
  mainQueue().drain();
  show("s-2");  // the shown screen runs a second approval
  ASSERT_EQ(cancellable.count(), 2u);

  const LogCapture capture;
  // Swaps out every stored handle, for approvals 0 and 1, and cancels each one.
  screen->cancelApproval();
  EXPECT_TRUE(cancellable.started(1).control->stopped());
  // Waits for the failure that the finisher routed through once.
  const auto cancelled = cancellable.ending(1);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->kind, ErrorKind::cancelled);
  // The cancelled failure only logs, so nothing is queued and the label still shows approval 0's
  // code.
  EXPECT_EQ(mainQueue().drain(), 0u);
  EXPECT_EQ(screen->accessLabel()->text(), "111111");
  EXPECT_EQ(capture.debugLines(), std::vector<std::string>{"access code error:  The operation was cancelled"});
  screen->cancelApproval();  // again: nothing more
  // The finished approval kept its success; cancelling its handle did not end it a second time.
  EXPECT_TRUE(cancellable.ending(0)->success);
  // Still one line: the first cancel left the list empty, so the second cancel had nothing to
  // stop.
  EXPECT_EQ(capture.debugLines().size(), 1u);

  // Closing the screen abandons the approval it shows.
  show("s-3");
  ASSERT_EQ(cancellable.count(), 3u);
  // closeClick cancels before it dismisses, so approval 2 ends as cancelled.
  screen->closeButton()->sendActions(UIControlEvents::touchUpInside);
  mainQueue().drain();
  EXPECT_FALSE(host->presentedViewController());
  EXPECT_TRUE(cancellable.started(2).control->stopped());
  const auto closed = cancellable.ending(2);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, ErrorKind::cancelled);
}

TEST_F(RemoteLoginScreenTest, CurrentScreenGoneBeforeTheQueueRuns) {
  const LogCapture capture;
  presentRemoteLogin(*host, {{"session", std::string("s-1")}}, approver->approver());
  // Drops the only owner of the host before the queued task runs, so onController's weak pointer
  // has expired by then.
  host.reset();
  mainQueue().drain();
  // The approver was never called, because no screen was shown.
  EXPECT_TRUE(approver->sessions().empty());
  EXPECT_EQ(capture.debugLines(),
            std::vector<std::string>{"remote login screen not shown: the current screen has gone"});
}

}  // namespace
}  // namespace orvane::screen
