// SPDX-License-Identifier: Apache-2.0
#include "platform/timers.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace orvane::timers {
namespace {

// Lives until the process ends, and its thread with it (see service()).
class Service {
 public:
  TimerId add(std::chrono::milliseconds delay, std::function<void()> work) {
    const std::lock_guard lock(mutex_);
    const TimerId id = ++lastId_;
    due_.emplace(std::make_pair(std::chrono::steady_clock::now() + delay, id), std::move(work));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    changed_.notify_all();
    return id;
  }

  void remove(TimerId id) {
    const std::lock_guard lock(mutex_);
    for (auto it = due_.begin(); it != due_.end(); ++it) {
      if (it->first.second == id) {
        due_.erase(it);
        return;
      }
    }
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (due_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto first = due_.begin();
      // A copy: the entry may be cancelled, and its node freed, while this thread waits.
      const auto when = first->first.first;
      if (when > std::chrono::steady_clock::now()) {
        changed_.wait_until(lock, when);
        continue;
      }
      std::function<void()> work = std::move(first->second);
      due_.erase(first);
      lock.unlock();
      work();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::pair<std::chrono::steady_clock::time_point, TimerId>, std::function<void()>> due_;
  TimerId lastId_ = 0;
  std::thread thread_;
};

// Never destroyed: operations still running while the process exits set and cancel their
// deadlines after static objects were destroyed. Nor is its thread joined at exit: a deadline
// due then would hold up the exit, and one that ran after could touch what is gone.
Service& service() {
  static Service& instance = *new Service;
  return instance;
}

}  // namespace

TimerId after(std::chrono::milliseconds delay, std::function<void()> work) {
  return service().add(delay, std::move(work));
}

void cancel(TimerId id) { service().remove(id); }

}  // namespace orvane::timers
