// SPDX-License-Identifier: Apache-2.0
#include "platform/timers.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace orvane::timers {
namespace {

class Service {
 public:
  ~Service() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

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
    while (!stopping_) {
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
  bool stopping_ = false;
  std::thread thread_;
};

Service& service() {
  static Service instance;
  return instance;
}

}  // namespace

TimerId after(std::chrono::milliseconds delay, std::function<void()> work) {
  return service().add(delay, std::move(work));
}

void cancel(TimerId id) { service().remove(id); }

}  // namespace orvane::timers
