// SPDX-License-Identifier: Apache-2.0
#include "orvane/dispatch.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "platform/log.h"

namespace orvane {
namespace {

// Work comes from the library and from application callbacks; an exception from it must
// not end the worker thread (or the process), so it is logged and dropped here.
void runGuarded(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    platformLog(std::string("dispatched work ended with an exception: ") + e.what());
  } catch (...) {
    platformLog("dispatched work ended with an unknown exception");
  }
}

class GlobalQueue final : public DispatchQueue {
 public:
  explicit GlobalQueue(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) std::thread([this] { serve(); }).detach();
  }

  void async(std::function<void()> work) override {
    if (!work) return;
    {
      const std::lock_guard lock(mutex_);
      pending_.push_back(std::move(work));
    }
    ready_.notify_one();
  }

 private:
  [[noreturn]] void serve() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !pending_.empty(); });
        work = std::move(pending_.front());
        pending_.pop_front();
      }
      runGuarded(work);
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> pending_;
};

thread_local int drainDepth = 0;

class MainQueueImpl final : public MainQueue {
 public:
  void async(std::function<void()> work) override {
    if (!work) return;
    {
      const std::lock_guard lock(mutex_);
      pending_.push_back(std::move(work));
    }
    ready_.notify_all();
  }

  std::size_t drain() override {
    ++drainDepth;
    std::size_t ran = 0;
    for (;;) {
      std::function<void()> work;
      {
        const std::lock_guard lock(mutex_);
        if (pending_.empty()) break;
        work = std::move(pending_.front());
        pending_.pop_front();
      }
      runGuarded(work);
      ++ran;
    }
    --drainDepth;
    return ran;
  }

  std::size_t drainFor(std::chrono::milliseconds timeout) override {
    {
      std::unique_lock lock(mutex_);
      ready_.wait_for(lock, timeout, [this] { return !pending_.empty(); });
    }
    return drain();
  }

  bool isCurrent() const override { return drainDepth > 0; }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> pending_;
};

}  // namespace

// Both queues live until the process ends and are never destroyed: a worker may still be
// waiting on the owner's check when main() returns, and a destructor that joined it would
// hang the exit, while one that did not would free what it still uses.
DispatchQueue& globalQueue() {
  // At least four, so that a few signatures waiting on the owner leave room for other work;
  // at most sixteen, since the work is short apart from those waits.
  static auto* const queue = new GlobalQueue(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 4, 16));
  return *queue;
}

MainQueue& mainQueue() {
  static auto* const queue = new MainQueueImpl();
  return *queue;
}

}  // namespace orvane
