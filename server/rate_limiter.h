// SPDX-License-Identifier: Apache-2.0
#pragma once
// The key a client is limited under. The limits themselves are counted in the store
// (store.h, checkBucket), so that several servers on one database count together.

#include <string>
#include <string_view>

namespace orvane::server {

// The key a client address is limited under: an IPv4 address as it is (also when written
// IPv4-mapped, ::ffff:a.b.c.d), an IPv6 address by its /64 prefix, since one subscriber
// holds a whole /64. Anything else is kept as given.
std::string clientAddressKey(std::string_view address);

}  // namespace orvane::server
