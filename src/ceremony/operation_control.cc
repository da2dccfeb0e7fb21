// SPDX-License-Identifier: Apache-2.0
#include "ceremony/operation_control.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvane/dispatch.h"
#include "platform/log.h"
#include "platform/worker_threads.h"

namespace orvane {

namespace {
thread_local bool tInCompletion = false;

// Every live control, so that the cancelling thread finds those with a cancel pending: a
// signal handler can only leave a mark, never hand a pointer over. Never destroyed, like the
// library's other process-wide state.
struct Controls {
  std::mutex mutex;
  std::unordered_set<OperationControl*> live;
  int wake = -1;  // the eventfd requestCancel() writes; -1 when it could not be made
};

Controls& controls() {
  static Controls& c = *new Controls;
  return c;
}

// Made with the first control, so a signal handler always finds the eventfd in place.
void startCancelling(void (*run)()) {
  static const bool started = [run] {
    controls().wake = eventfd(0, EFD_CLOEXEC);
    if (controls().wake < 0) {
      platformLog("cancel from a signal handler is unavailable: no eventfd");
      return false;
    }
    std::thread(run).detach();
    return true;
  }();
  (void)started;
}
}  // namespace

CompletionScope::CompletionScope() : previous_(std::exchange(tInCompletion, true)) {}
CompletionScope::~CompletionScope() { tInCompletion = previous_; }
bool CompletionScope::active() { return tInCompletion; }

Operation::Operation(std::shared_ptr<OperationControl> control) : control_(std::move(control)) {}

void Operation::cancel() const noexcept {
  if (control_) control_->requestCancel();
}

std::optional<Error> Operation::whyNotWaitHere() {
  if (!onGlobalQueue() && !CompletionScope::active() && !mainQueue().isCurrent()) return std::nullopt;
  return Error{"Operation", 4,
               "wait() cannot wait for an operation on a thread of the library or the main queue, which the "
               "operation may need before it can end; take the response in the completion instead",
               ErrorKind::invalidArgument};
}

Error Operation::nothingToWaitFor() {
  return Error{"Operation", 5, "The handle is on no operation", ErrorKind::invalidArgument};
}

OperationControl::OperationControl() {
  startCancelling(&OperationControl::runCancels);
  const std::lock_guard lock(controls().mutex);
  controls().live.insert(this);
}

OperationControl::~OperationControl() {
  {
    const std::lock_guard lock(controls().mutex);
    controls().live.erase(this);
  }
  if (deadline_) timers::cancel(*deadline_);
}

void OperationControl::requestCancel() noexcept {
  if (cancelRequested_.exchange(true)) return;
  cancelPending_.store(true);
  const int wake = controls().wake;
  if (wake < 0) {
    // Without the cancelling thread a cancel is done here: never lost, though then not safe
    // in a signal handler.
    if (auto self = weak_from_this().lock()) self->stop(ErrorKind::cancelled);
    return;
  }
  // write() is async-signal-safe but may change errno under the interrupted code.
  const int saved = errno;
  const uint64_t one = 1;
  (void)!write(wake, &one, sizeof one);
  errno = saved;
}

void OperationControl::runCancels() {
  for (;;) {
    uint64_t count = 0;
    if (read(controls().wake, &count, sizeof count) < 0 && errno != EINTR) {
      platformLog("cancel from a signal handler stopped: the eventfd cannot be read");
      return;
    }
    std::vector<std::shared_ptr<OperationControl>> cancelled;
    {
      const std::lock_guard lock(controls().mutex);
      for (OperationControl* control : controls().live) {
        if (!control->cancelPending_.exchange(false)) continue;
        // Empty while the last owner is destroying it: nothing is left to cancel then.
        if (auto owned = control->weak_from_this().lock()) cancelled.push_back(std::move(owned));
      }
    }
    for (const auto& control : cancelled) control->stop(ErrorKind::cancelled);
  }
}

void OperationControl::start(const OperationOptions& options) {
  if (!options.timeout) return;
  std::weak_ptr<OperationControl> weak = shared_from_this();
  const timers::TimerId id = timers::after(*options.timeout, [weak] {
    if (auto self = weak.lock()) self->stop(ErrorKind::timeout);
  });
  const std::lock_guard lock(mutex_);
  deadline_ = id;
}

std::optional<Error> OperationControl::stopError() const {
  const std::lock_guard lock(mutex_);
  if (reason_ == ErrorKind::none && !cancelRequested_.load()) return std::nullopt;
  if (reason_ == ErrorKind::timeout) {
    return Error{"Operation", 2, "The operation did not finish before its deadline", ErrorKind::timeout};
  }
  return Error{"Operation", 1, "The operation was cancelled", ErrorKind::cancelled};
}

void OperationControl::stop(ErrorKind reason) {
  std::function<void(Error)> finisher;
  {
    const std::lock_guard lock(mutex_);
    if (reason_ != ErrorKind::none) return;
    // A cancel marked before the deadline passed came first, even if not yet handed on.
    reason_ = cancelRequested_.load() ? ErrorKind::cancelled : reason;
    finisher = std::exchange(finisher_, nullptr);
    if (deadline_) timers::cancel(*deadline_);
  }
  source_.request_stop();
  if (!finisher) return;
  auto error = stopError();
  globalQueue().async([finisher = std::move(finisher), error = *error] { finisher(error); });
}

void OperationControl::setFinisher(std::function<void(Error)> finisher) {
  {
    const std::lock_guard lock(mutex_);
    if (reason_ == ErrorKind::none) {
      finisher_ = std::move(finisher);
      return;
    }
  }
  // Already stopped: the finisher runs at once, as it would have at the stop.
  auto error = stopError();
  globalQueue().async([finisher = std::move(finisher), error = *error] { finisher(error); });
}

void OperationControl::finished() {
  const std::lock_guard lock(mutex_);
  finisher_ = nullptr;
  if (deadline_) timers::cancel(*deadline_);
  deadline_.reset();
}

}  // namespace orvane
