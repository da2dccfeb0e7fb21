// SPDX-License-Identifier: Apache-2.0
#pragma once
// The two queues the library schedules work on.
//
//   globalQueue(): a pool of worker threads, made on first use, that grows while every
//                  thread is busy; signing and the ceremonies' exchanges run here, since
//                  they may block their thread for as long as they wait.
//   mainQueue():   work for the application's user-interface thread. The library only
//                  posts to it; the application drains it from its own thread.
//
// Both are safe to post to from any thread. Work runs in the order it was posted on the
// main queue; the global queue gives no order between items.

#include <chrono>
#include <cstddef>
#include <functional>

#include "orvane/export.h"

namespace orvane {

class ORVANE_EXPORT DispatchQueue {
 public:
  virtual ~DispatchQueue() = default;
  virtual void async(std::function<void()> work) = 0;
};

class ORVANE_EXPORT MainQueue : public DispatchQueue {
 public:
  // Runs every item posted so far (and those they post) on the calling thread, which
  // becomes the main thread while it does. Returns how many ran.
  virtual std::size_t drain() = 0;
  // Waits up to `timeout` for work, then drains. Returns how many ran.
  virtual std::size_t drainFor(std::chrono::milliseconds timeout) = 0;
  // True on the thread that is draining the queue right now.
  virtual bool isCurrent() const = 0;
};

ORVANE_EXPORT DispatchQueue& globalQueue();
ORVANE_EXPORT MainQueue& mainQueue();

}  // namespace orvane
