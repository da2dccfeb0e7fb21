// SPDX-License-Identifier: Apache-2.0
#pragma once
// What an Operation handle and its ceremony share: the stop request, its reason, and how
// the ceremony ends early when it is stopped (cancelled, or its deadline passed).
//
// Thread safety: every member may be called from any thread.

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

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
  OperationControl() = default;
  ~OperationControl();

  // Starts the deadline, if the options have one.
  void start(const OperationOptions& options);

  // Requests the stop, for `reason` (cancelled or timeout). The first request wins: it runs
  // the stop callbacks (aborting a transfer, waking a user check) on this thread, then hands
  // the ending to the finisher on the global queue.
  void stop(ErrorKind reason);
  bool stopped() const { return source_.stop_requested(); }
  std::stop_token token() const { return source_.get_token(); }
  // The error a stopped operation ends with; absent while it runs.
  std::optional<Error> stopError() const;

  // How the ceremony ends when stopped; called at most once. Set by the ceremony as it
  // starts. The ceremony calls finished() when it ends by itself.
  void setFinisher(std::function<void(Error)> finisher);
  void finished();

 private:
  std::stop_source source_;
  mutable std::mutex mutex_;
  ErrorKind reason_ = ErrorKind::none;
  std::function<void(Error)> finisher_;
  std::optional<timers::TimerId> deadline_;
};

}  // namespace orvane
