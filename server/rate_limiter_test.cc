// SPDX-License-Identifier: Apache-2.0
// The address key a client's limits count under, as a table.

#include "server/rate_limiter.h"

#include <gtest/gtest.h>

namespace orvane::server {
namespace {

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
