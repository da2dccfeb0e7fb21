// SPDX-License-Identifier: Apache-2.0
#pragma once
// What an Operation handle and its ceremony share: the stop request, its reason, and how
// the ceremony ends early when it is stopped (cancelled, or its deadline passed).
//
// Thread safety: every member may be called from any thread.

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "orvane/error.h"
#include "orvane/operation.h"
#include "platform/timers.h"

namespace orvane {

// Marks the calling thread, for as long as it lives, as running the completion of an
// operation: the application's code runs there, on a thread of the library, and a call it
// makes must not wait for an operation of the library (OrvaneAPI::deleteAccount).
class CompletionScope {
 public:
  CompletionScope();
  ~CompletionScope();
  CompletionScope(const CompletionScope&) = delete;
  CompletionScope& operator=(const CompletionScope&) = delete;
  static bool active();

 private:
  bool previous_;
};

class OperationControl : public std::enable_shared_from_this<OperationControl> {
 public:
  OperationControl();
  ~OperationControl();

  // Starts the deadline, if the options have one.
  void start(const OperationOptions& options);

  // Requests the stop, for `reason` (cancelled or timeout). The first request wins: it runs
  // the stop callbacks (aborting a transfer, waking a user check) on this thread, then hands
  // the ending to the finisher on the global queue.
  void stop(ErrorKind reason);
  // Async-signal-safe: marks the operation cancelled and wakes the cancelling thread, which
  // calls stop(cancelled). stopped() and stopError() answer from the mark at once.
  void requestCancel() noexcept;
  bool stopped() const { return cancelRequested_.load() || source_.stop_requested(); }
  std::stop_token token() const { return source_.get_token(); }
  // The error a stopped operation ends with; absent while it runs.
  std::optional<Error> stopError() const;

  // How the ceremony ends when stopped; called at most once. Set by the ceremony as it
  // starts. The ceremony calls finished() when it ends by itself.
  void setFinisher(std::function<void(Error)> finisher);
  void finished();

 private:
  // Drains the cancels that requestCancel() left for it.
  static void runCancels();

  std::stop_source source_;
  std::atomic<bool> cancelRequested_{false};  // set once, by requestCancel()
  std::atomic<bool> cancelPending_{false};    // requested and not yet handed to stop()
  mutable std::mutex mutex_;
  ErrorKind reason_ = ErrorKind::none;
  std::function<void(Error)> finisher_;
  std::optional<timers::TimerId> deadline_;
};

// Wraps the application's completion (null allowed) so that its record also reaches the
// returned handle's wait(), once the completion has returned. Give the ceremony the returned
// completion and the application the handle. `control` may be null for an operation that
// answers without running (its record is still posted).
template <class R>
std::pair<OperationFor<R>, std::function<void(R)>> attachResult(std::shared_ptr<OperationControl> control,
                                                                std::function<void(R)> onComplete) {
  // Shared by the copies of the wrapped completion. Should the last copy go without ever
  // being called, the waiters are told so instead of waiting forever.
  struct Outcome {
    std::promise<R> promise;
    std::atomic<bool> settled{false};
    void settle(R record) {
      if (!settled.exchange(true)) promise.set_value(std::move(record));
    }
    ~Outcome() {
      settle(R::buildFailure(Error{"Operation", 3, "The operation ended without an answer", ErrorKind::cancelled}));
    }
  };
  auto outcome = std::make_shared<Outcome>();
  OperationFor<R> handle(std::move(control), outcome->promise.get_future().share());
  std::function<void(R)> completion = [outcome, onComplete = std::move(onComplete)](R record) {
    if (!onComplete) return outcome->settle(std::move(record));
    R kept = record;
    try {
      onComplete(std::move(record));
    } catch (...) {
      outcome->settle(std::move(kept));
      throw;
    }
    outcome->settle(std::move(kept));
  };
  return {std::move(handle), std::move(completion)};
}

}  // namespace orvane
