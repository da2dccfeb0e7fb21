// SPDX-License-Identifier: Apache-2.0
#include "ceremony/operation_control.h"

#include <utility>

#include "orvane/dispatch.h"
#include "platform/worker_threads.h"

namespace orvane {

namespace {
thread_local bool tInCompletion = false;
}  // namespace

CompletionScope::CompletionScope() : previous_(std::exchange(tInCompletion, true)) {}
CompletionScope::~CompletionScope() { tInCompletion = previous_; }
bool CompletionScope::active() { return tInCompletion; }

Operation::Operation(std::shared_ptr<OperationControl> control) : control_(std::move(control)) {}

void Operation::cancel() const {
  if (control_) control_->stop(ErrorKind::cancelled);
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

OperationControl::~OperationControl() {
  if (deadline_) timers::cancel(*deadline_);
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
  if (reason_ == ErrorKind::none) return std::nullopt;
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
    reason_ = reason;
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
