// SPDX-License-Identifier: Apache-2.0
// The per-client limit and the address key it counts under, as tables.

#include "server/rate_limiter.h"

#include <gtest/gtest.h>

namespace orvane::server {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiterTest, AllowsABurstThenRefillsAtItsRate) {
  RateLimiter limiter(5, 60s);  // five, then one every 12 s
  struct Step {
    int64_t at;
    bool take;  // take one, or only ask
    bool allowed;
  };
  const Step kSteps[] = {
      {0, true, true},   {0, true, true},  {0, true, true},   {0, true, true},   {0, true, true},
      {0, false, false}, {0, true, false}, {11, true, false}, {12, true, true},  {12, true, false},
      {24, false, true}, {36, true, true}, {36, true, true},  {36, true, false}, {96, true, true},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.at);
    EXPECT_EQ(step.take ? limiter.take("a", step.at) : limiter.allows("a", step.at), step.allowed);
  }
  // Keys are counted apart.
  EXPECT_TRUE(limiter.take("b", 36));
}

TEST(RateLimiterTest, SaysWhenToComeBack) {
  RateLimiter limiter(2, 60s);
  EXPECT_EQ(limiter.retryAfter("a", 0), 0);
  ASSERT_TRUE(limiter.take("a", 0));
  ASSERT_TRUE(limiter.take("a", 0));
  EXPECT_EQ(limiter.retryAfter("a", 0), 30);
  EXPECT_EQ(limiter.retryAfter("a", 20), 10);
  EXPECT_EQ(limiter.retryAfter("a", 30), 0);
}

TEST(RateLimiterTest, ZeroDisablesTheLimit) {
  RateLimiter limiter(0, 60s);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(limiter.take("a", 0));
  EXPECT_EQ(limiter.size(), 0u);
}

TEST(RateLimiterTest, ForgetsRefilledKeysAndFailsClosedWhenFull) {
  RateLimiter limiter(1, 10s, /*maxKeys=*/3);
  ASSERT_TRUE(limiter.take("a", 0));
  ASSERT_TRUE(limiter.take("b", 0));
  ASSERT_TRUE(limiter.take("c", 0));
  // Three limited keys fill it: a fourth is refused until one has refilled.
  EXPECT_FALSE(limiter.take("d", 5));
  EXPECT_TRUE(limiter.take("d", 10));
  EXPECT_EQ(limiter.size(), 1u);
  limiter.sweep(20);
  EXPECT_EQ(limiter.size(), 0u);
}

TEST(ClientAddressKeyTest, CountsIPv6ByItsSlash64) {
  const std::pair<const char*, const char*> kCases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const auto& [address, key] : kCases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(clientAddressKey(address), key);
  }
}

}  // namespace
}  // namespace orvane::server
