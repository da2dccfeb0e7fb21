// SPDX-License-Identifier: Apache-2.0
#pragma once
// One background thread that runs work after a delay: the deadlines of operations.
//
// Thread safety: every function may be called from any thread. Work runs on the timer
// thread, so it must be short (post anything longer to a queue).
//
// The timers and their thread live until the process ends, so an operation still running
// while the process exits may set and cancel its deadline.

#include <chrono>
#include <cstdint>
#include <functional>

namespace orvane::timers {

using TimerId = uint64_t;

// Runs `work` once `delay` has passed, unless cancelled first.
TimerId after(std::chrono::milliseconds delay, std::function<void()> work);
// Forgets the timer; work that already started still finishes. Unknown ids are ignored.
void cancel(TimerId id);

}  // namespace orvane::timers
