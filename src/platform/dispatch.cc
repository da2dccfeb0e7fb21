// SPDX-License-Identifier: Apache-2.0
#include "orvane/dispatch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/log.h"
#include "platform/worker_threads.h"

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

thread_local bool tOnGlobalQueue = false;

// A pool that keeps `base` threads and grows when work arrives with none of them free: its
// work may block for a long time (a user check waiting on the owner, an exchange with a slow
// server), and work behind it must not wait for that. Threads beyond `base` leave after
// kSurplusIdle without work.
class GlobalQueue final : public DispatchQueue {
 public:
  static constexpr std::size_t kMaxThreads = 256;
  static constexpr std::chrono::seconds kSurplusIdle{10};

  explicit GlobalQueue(std::size_t base) : base_(base), threads_(base) {
    for (std::size_t i = 0; i < base; ++i) {
      if (!spawn()) {
        const std::lock_guard lock(mutex_);
        --threads_;
      }
    }
  }

  void async(std::function<void()> work) override {
    if (!work) return;
    bool grow = false;
    {
      const std::lock_guard lock(mutex_);
      pending_.push_back(std::move(work));
      grow = pending_.size() > idle_ && threads_ < kMaxThreads;
      if (grow) ++threads_;
    }
    if (!grow) return ready_.notify_one();
    if (!spawn()) {
      // No thread to be had: the work waits for one of those there are.
      {
        const std::lock_guard lock(mutex_);
        --threads_;
      }
      ready_.notify_one();
    }
  }

 private:
  bool spawn() {
    try {
      std::thread([this] { serve(); }).detach();
      return true;
    } catch (const std::system_error& e) {
      platformLog(std::string("the worker queue could not start a thread: ") + e.what());
      return false;
    }
  }

  void serve() {
    tOnGlobalQueue = true;
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        const bool woken = ready_.wait_for(lock, kSurplusIdle, [this] { return !pending_.empty(); });
        --idle_;
        if (!woken) {
          if (threads_ > base_) {
            --threads_;
            return;
          }
          continue;
        }
        work = std::move(pending_.front());
        pending_.pop_front();
      }
      runGuarded(work);
    }
  }

  const std::size_t base_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> pending_;  // guarded by mutex_
  std::size_t idle_ = 0;                       // threads waiting for work; guarded by mutex_
  std::size_t threads_;                        // guarded by mutex_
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

bool onGlobalQueue() { return tOnGlobalQueue; }

// Both queues live until the process ends and are never destroyed: a worker may still be
// waiting on the owner's check when main() returns, and a destructor that joined it would
// hang the exit, while one that did not would free what it still uses.
DispatchQueue& globalQueue() {
  // Four to sixteen threads kept, by the number of cores; more join while all are busy.
  static auto* const queue = new GlobalQueue(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 4, 16));
  return *queue;
}

MainQueue& mainQueue() {
  static auto* const queue = new MainQueueImpl();
  return *queue;
}

}  // namespace orvane
