// SPDX-License-Identifier: Apache-2.0
#include "server/store/store.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "encoding/base64url.h"
#include "server/crypto.h"
#include "server/refusal.h"

namespace orvane::server {

// Faults and unavailable stores carry the same status 500 and message; only the kind set here
// tells them apart, and isStoreUnavailable() reads it.
Error storeFault(const std::string& what) {
  Error error = refusal(500, "storage failure: " + what);
  error.kind = ErrorKind::storage;
  return error;
}

Error storeUnavailable(const std::string& what) {
  Error error = refusal(500, "storage failure: " + what);
  error.kind = ErrorKind::serverUnavailable;
  return error;
}

// burst <= 0 returns the default BucketCheck, allowed with retryAfter 0, and leaves `state`
// untouched. Example: burst 5 and window 60 give a capacity of 5,000,000; an empty bucket 12
// seconds later holds 12 * 5,000,000 / 60 = 1,000,000, which is one action.
BucketCheck applyBucket(std::optional<BucketState>& state, const BucketLimit& limit, bool take, int64_t now) {
  if (limit.burst <= 0) return BucketCheck{};
  const int64_t capacity = int64_t{limit.burst} * BucketState::kUnit;
  const int64_t window = std::max<int64_t>(limit.window, 1);
  if (!state) state = BucketState{capacity, now};
  // A `now` at or before the last update neither refills nor moves `updated`, so a clock going
  // back grants nothing.
  if (now > state->updated) {
    // A whole window refills any bucket; below one the product stays far inside 64 bits.
    const int64_t elapsed = now - state->updated;
    state->tokens = elapsed >= window ? capacity : std::min(capacity, state->tokens + elapsed * capacity / window);
    state->updated = now;
  }
  if (state->tokens >= BucketState::kUnit) {
    if (take) state->tokens -= BucketState::kUnit;
    return BucketCheck{true, 0};
  }
  const int64_t missing = BucketState::kUnit - state->tokens;
  // Rounds up. With 400,000 held, capacity 5,000,000 and window 60, the wait is (600,000 * 60 +
  // 4,999,999) / 5,000,000 = 8 seconds, where 7.2 would be exact.
  return BucketCheck{false, (missing * window + capacity - 1) / capacity};
}

int64_t bucketFullAt(const BucketState& state, const BucketLimit& limit) {
  // A burst of zero or less counts as 1 so the division below is never by zero. Example: 2,000,000
  // held of 5,000,000, window 60, updated at 100: full at 100 + 36 = 136.
  const int64_t capacity = int64_t{std::max(limit.burst, 1)} * BucketState::kUnit;
  const int64_t window = std::max<int64_t>(limit.window, 1);
  const int64_t missing = std::max<int64_t>(capacity - state.tokens, 0);
  return state.updated + (missing * window + capacity - 1) / capacity;
}

std::string tokenKeyId(ByteSpan secret) {
  const Digest digest = sha256(secret);
  // Six bytes of the digest encode to exactly eight base64url characters, with no padding.
  return base64urlEncodedString(ByteSpan(digest.data(), 6));
}

// ---- notifications ----------------------------------------------------------------------

struct NotificationHub::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> queue;
  std::map<uint64_t, std::function<void(const std::string&)>> subscribers;
  uint64_t nextId = 0;
  bool stopping = false;
  // Held while a payload is delivered, so that ending a subscription waits for it.
  std::mutex delivering;
  std::thread thread;

  // The loop returns only when stopping with the queue empty, so payloads queued before the hub's
  // destruction are still delivered. Subscribers are copied so callbacks run without `mutex`,
  // leaving publish and subscribe free meanwhile.
  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;
      const std::string payload = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      {
        // In the order a subscription's end takes them: delivering, then mutex.
        const std::lock_guard deliveringLock(delivering);
        std::map<uint64_t, std::function<void(const std::string&)>> current;
        {
          const std::lock_guard again(mutex);
          current = subscribers;
        }
        for (const auto& [id, deliver] : current) deliver(payload);
      }
      lock.lock();
    }
  }
};

class NotificationHub::Handle final : public Subscription {
 public:
  Handle(std::shared_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  // Holding `delivering` makes the erase wait out a delivery under way. Both locks are taken in
  // run()'s order, so the two cannot deadlock.
  ~Handle() override {
    const std::lock_guard delivering(state_->delivering);
    const std::lock_guard lock(state_->mutex);
    state_->subscribers.erase(id_);
  }

 private:
  std::shared_ptr<State> state_;
  uint64_t id_;
};

NotificationHub::NotificationHub() : state_(std::make_shared<State>()) {
  State* const state = state_.get();
  // The raw pointer stays valid because the destructor joins the thread before `state_` is
  // released.
  state_->thread = std::thread([state] { state->run(); });
}

NotificationHub::~NotificationHub() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  state_->thread.join();
}

std::shared_ptr<NotificationHub> NotificationHub::forDatabase(const std::string& name) {
  if (name.empty()) return std::make_shared<NotificationHub>();
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<NotificationHub>> hubs;
  const std::lock_guard lock(mutex);
  // Entries whose hubs every store has let go are pruned on each call. `hubs[name]` inserts an
  // empty entry whose lock() gives null.
  std::erase_if(hubs, [](const auto& entry) { return entry.second.expired(); });
  if (auto hub = hubs[name].lock()) return hub;
  auto hub = std::make_shared<NotificationHub>();
  hubs[name] = hub;
  return hub;
}

void NotificationHub::publish(std::string payload) {
  {
    const std::lock_guard lock(state_->mutex);
    // With no subscribers the payload is dropped, not queued, so a later subscriber never receives
    // it.
    if (state_->subscribers.empty()) return;
    state_->queue.push_back(std::move(payload));
  }
  state_->wake.notify_one();
}

std::unique_ptr<Subscription> NotificationHub::subscribe(std::function<void(const std::string&)> deliver) {
  const std::lock_guard lock(state_->mutex);
  const uint64_t id = ++state_->nextId;
  state_->subscribers.emplace(id, std::move(deliver));
  return std::make_unique<Handle>(state_, id);
}

bool challengeFits(const StoredChallenge& challenge, const AssertionClaim& claim) {
  return challenge.purpose == claim.purpose && challenge.uid == claim.uid && challenge.session == claim.session &&
         claim.now < challenge.expires;
}

}  // namespace orvane::server
