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

// A queue that runs work posted to it.
class ORVANE_EXPORT DispatchQueue {
 public:
  virtual ~DispatchQueue() = default;
  // Posts `work` to run later, on the queue's thread; returns at once. Safe from any thread.
  virtual void async(std::function<void()> work) = 0;
};

// The queue of the application's user-interface thread: the library posts, the application
// drains.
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

// The pool of worker threads the library runs blocking work on.
ORVANE_EXPORT DispatchQueue& globalQueue();
// The queue the application drains on its user-interface thread.
ORVANE_EXPORT MainQueue& mainQueue();

}  // namespace orvane
