// SPDX-License-Identifier: Apache-2.0
#pragma once
// A handle on one server-backed operation, and the options of a call.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "orvane/error.h"
#include "orvane/export.h"

namespace orvane {

// The options every server-backed operation takes.
struct OperationOptions {
  // Bounds the whole operation: waiting for its turn, every request and the user check.
  // When it passes, the operation fails with kind timeout. Unset: no bound beyond the 60 s
  // each request has.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
};

class OperationControl;

// Returned by every server-backed operation; it may be discarded, which does not cancel.
// Copies share the operation. Safe to use from any thread, before and after the operation
// ends; it keeps nothing of the operation alive but the little it needs to cancel it.
class ORVANE_EXPORT Operation {
 public:
  Operation() = default;  // a handle on nothing: cancel() does nothing
  // A handle on the operation `control` steers; made by the library.
  explicit Operation(std::shared_ptr<OperationControl> control);

  // Cancels the operation. Its completion runs exactly once, with kind cancelled, on a
  // library thread (never inside this call), unless it has run or is running already. A
  // request in flight is aborted; a user check still waiting is told to stop; nothing is
  // signed or sent after this call; the account keeps its state (a registration that had
  // not been stored is not stored). Calling it again, or after the end, does nothing.
  //
  // Async-signal-safe: it may be called from a signal handler (Ctrl-C), as long as the
  // handle itself is not being assigned or destroyed meanwhile. It only marks the operation
  // and wakes a thread of the library, which aborts the request and wakes the user check
  // a moment later; the ceremony sees the mark at once, so it still signs and sends nothing
  // after this call returns.
  void cancel() const noexcept;

 protected:
  // Why the calling thread must not wait for an operation: it is one the operation may need
  // before it can end (a thread of the library, inside a completion, or the thread draining
  // mainQueue()). Absent where waiting is safe.
  static std::optional<Error> whyNotWaitHere();
  // What a handle on nothing answers.
  static Error nothingToWaitFor();

 private:
  std::shared_ptr<OperationControl> control_;
};

// An Operation whose response can also be waited for, instead of (or as well as) being
// taken in the completion. Every server-backed operation of OrvaneAPI returns one; it
// converts to Operation. Copies share the operation and its response.
//
// The response is the very record the completion got. It becomes visible here only once
// the completion has returned, so whatever the completion did is visible to the code after
// wait(). An operation that ends without handing a record on (its work dropped as the
// process exits) answers a failure with kind cancelled rather than never.
//
// Where not to wait. wait() and wait_for() on a thread that the operation may need before
// it can end (inside a completion, in work posted to globalQueue(), or on the thread that
// drains mainQueue(), which a user check or the remote-login screen may wait for) would
// wait forever; they return at once instead, with a failure of kind invalidArgument that
// says why (even when the operation has ended, so that the mistake shows every time).
// future() leaves the waiting to the caller: do not block on it there either.
//
// A handle on nothing (default-constructed) answers at once with a failure of kind
// invalidArgument.
template <class Response>
class OperationFor : public Operation {
 public:
  OperationFor() = default;
  // A handle on the operation `control` steers, whose record `response` gives; made by the
  // library.
  OperationFor(std::shared_ptr<OperationControl> control, std::shared_future<Response> response)
      : Operation(std::move(control)), response_(std::move(response)) {}

  // Blocks until the operation has ended and its completion has returned.
  Response wait() const {
    if (auto refused = refusal()) return *std::move(refused);
    return response_.get();
  }

  // As wait(), for at most `limit`; absent when the operation has not ended by then (it
  // goes on, and may be waited for again).
  template <class Rep, class Period>
  std::optional<Response> wait_for(std::chrono::duration<Rep, Period> limit) const {
    if (auto refused = refusal()) return refused;
    if (response_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return response_.get();
  }

  // The response as a future, for code that composes futures. A handle on nothing gives a
  // future that is ready with the failure wait() would give.
  std::shared_future<Response> future() const {
    if (response_.valid()) return response_;
    std::promise<Response> nothing;
    nothing.set_value(Response::buildFailure(nothingToWaitFor()));
    return nothing.get_future().share();
  }

 private:
  std::optional<Response> refusal() const {
    if (!response_.valid()) return Response::buildFailure(nothingToWaitFor());
    if (auto why = whyNotWaitHere()) return Response::buildFailure(*why);
    return std::nullopt;
  }

  std::shared_future<Response> response_;
};

}  // namespace orvane
