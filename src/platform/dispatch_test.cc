// SPDX-License-Identifier: Apache-2.0
#include "orvane/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/worker_threads.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Counts down to zero and lets a test wait for it, with a generous limit so that a lost
// work item fails the test instead of hanging it.
class Countdown {
 public:
  explicit Countdown(int n) : left_(n) {}
  void done() {
    const std::lock_guard lock(mutex_);
    if (--left_ == 0) zero_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return zero_.wait_for(lock, 30s, [this] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  int left_;
};

TEST(GlobalQueueTest, RunsEveryItemExactlyOnceFromManyPosters) {
  constexpr int kPosters = 4;
  constexpr int kPerPoster = 500;
  std::vector<std::atomic<int>> runs(kPosters * kPerPoster);
  Countdown finished(kPosters * kPerPoster);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPerPoster; ++i) {
        globalQueue().async([&, index = p * kPerPoster + i] {
          ++runs[index];
          finished.done();
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(finished.wait());
  for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i;
}

TEST(GlobalQueueTest, RunsOffTheCallerAndSurvivesAThrowingItem) {
  const LogCapture capture;
  globalQueue().async([] { throw std::runtime_error("boom"); });
  std::thread::id ranOn;
  Countdown finished(1);
  globalQueue().async([&] {
    ranOn = std::this_thread::get_id();
    finished.done();
  });
  ASSERT_TRUE(finished.wait());
  EXPECT_NE(ranOn, std::this_thread::get_id());
  // The throwing item may run on another worker: its line is awaited, not assumed.
  const std::string expected = "dispatched work ended with an exception: boom";
  const auto logged = [&] {
    for (const auto& line : capture.platformLines()) {
      if (line == expected) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!logged() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(logged());
}

// A user check may block one worker for as long as the owner takes; other work still runs.
// Items may block for long (a user check, an exchange with a slow server): however many do,
// more than the pool keeps, the next item still runs, and knows it runs on the queue.
TEST(GlobalQueueTest, BlockedItemsDoNotStopOthersHoweverMany) {
  constexpr int kBlocked = 40;
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  Countdown blockedStarted(kBlocked);
  Countdown blockedEnded(kBlocked);
  for (int i = 0; i < kBlocked; ++i) {
    globalQueue().async([&] {
      blockedStarted.done();
      {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
      }
      blockedEnded.done();
    });
  }
  EXPECT_TRUE(blockedStarted.wait());
  Countdown finished(1);
  std::atomic<bool> onQueue{false};
  globalQueue().async([&] {
    onQueue = onGlobalQueue();
    finished.done();
  });
  EXPECT_TRUE(finished.wait());
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(onGlobalQueue());
  {
    const std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  // The blocked items still read this frame's variables as they wake.
  EXPECT_TRUE(blockedEnded.wait());
}

TEST(MainQueueTest, DrainRunsInOrderIncludingWhatItemsPost) {
  std::vector<int> order;
  bool currentInside = false;
  mainQueue().async([&] {
    order.push_back(1);
    currentInside = mainQueue().isCurrent();
    mainQueue().async([&] { order.push_back(3); });
  });
  mainQueue().async([&] { order.push_back(2); });
  EXPECT_EQ(mainQueue().drain(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(currentInside);
  EXPECT_FALSE(mainQueue().isCurrent());
  EXPECT_EQ(mainQueue().drain(), 0u);
}

TEST(MainQueueTest, DrainForWaitsForWorkFromOtherThreads) {
  constexpr int kItems = 200;
  std::atomic<int> ran = 0;
  std::thread poster([&] {
    std::this_thread::sleep_for(20ms);
    for (int i = 0; i < kItems; ++i) mainQueue().async([&] { ++ran; });
  });
  std::size_t drained = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (ran < kItems && std::chrono::steady_clock::now() < deadline) drained += mainQueue().drainFor(100ms);
  poster.join();
  drained += mainQueue().drain();
  EXPECT_EQ(ran.load(), kItems);
  EXPECT_EQ(drained, static_cast<std::size_t>(kItems));
}

TEST(MainQueueTest, DrainForReturnsAfterTheTimeoutWhenIdle) { EXPECT_EQ(mainQueue().drainFor(10ms), 0u); }

}  // namespace
}  // namespace orvane
