// SPDX-License-Identifier: Apache-2.0
#pragma once
// A handle on one server-backed operation, and the options of a call.

#include <chrono>
#include <memory>
#include <optional>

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
  void cancel() const;

 private:
  std::shared_ptr<OperationControl> control_;
};

}  // namespace orvane
