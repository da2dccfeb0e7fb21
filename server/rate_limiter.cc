// SPDX-License-Identifier: Apache-2.0
#include "rate_limiter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace orvane::server {

RateLimiter::RateLimiter(int burst, std::chrono::seconds window, size_t maxKeys)
    : burst_(std::max(burst, 0)),
      perSecond_(window.count() > 0 ? static_cast<double>(std::max(burst, 0)) / static_cast<double>(window.count())
                                    : 0),
      maxKeys_(std::max<size_t>(maxKeys, 1)) {}

void RateLimiter::sweepLocked(int64_t now) {
  std::erase_if(buckets_, [&](const auto& entry) {
    const Bucket& b = entry.second;
    return b.tokens + static_cast<double>(now - b.updated) * perSecond_ >= burst_;
  });
}

void RateLimiter::sweep(int64_t now) {
  const std::lock_guard lock(mutex_);
  sweepLocked(now);
}

size_t RateLimiter::size() {
  const std::lock_guard lock(mutex_);
  return buckets_.size();
}

RateLimiter::Bucket* RateLimiter::bucket(const std::string& key, int64_t now) {
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxKeys_) {
      sweepLocked(now);
      if (buckets_.size() >= maxKeys_) return nullptr;
    }
    it = buckets_.emplace(key, Bucket{burst_, now}).first;
  }
  Bucket& b = it->second;
  if (now > b.updated) {
    b.tokens = std::min(burst_, b.tokens + static_cast<double>(now - b.updated) * perSecond_);
    b.updated = now;
  }
  return &b;
}

bool RateLimiter::allows(const std::string& key, int64_t now) {
  if (!enabled()) return true;
  const std::lock_guard lock(mutex_);
  const Bucket* b = bucket(key, now);
  return b && b->tokens >= 1;
}

bool RateLimiter::take(const std::string& key, int64_t now) {
  if (!enabled()) return true;
  const std::lock_guard lock(mutex_);
  Bucket* b = bucket(key, now);
  if (!b || b->tokens < 1) return false;
  b->tokens -= 1;
  return true;
}

int64_t RateLimiter::retryAfter(const std::string& key, int64_t now) {
  if (!enabled()) return 0;
  const std::lock_guard lock(mutex_);
  const Bucket* b = bucket(key, now);
  // Rounded up, with room for the error of the division.
  const auto seconds = [](double x) { return static_cast<int64_t>(std::ceil(x - 1e-6)); };
  if (!b) return perSecond_ > 0 ? seconds(1 / perSecond_) : 0;
  if (b->tokens >= 1 || perSecond_ <= 0) return 0;
  return seconds((1 - b->tokens) / perSecond_);
}

std::string clientAddressKey(std::string_view address) {
  std::string text(address);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::array<char, INET6_ADDRSTRLEN> out{};
    if (std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) == 0) {
      in_addr v4{};
      std::memcpy(&v4, v6.s6_addr + 12, 4);
      return inet_ntop(AF_INET, &v4, out.data(), out.size()) ? std::string(out.data()) : text;
    }
    std::memset(v6.s6_addr + 8, 0, 8);
    return inet_ntop(AF_INET6, &v6, out.data(), out.size()) ? std::string(out.data()) + "/64" : text;
  }
  return text;
}

}  // namespace orvane::server
