// SPDX-License-Identifier: Apache-2.0
#pragma once
// A rate limit per client: a token bucket for each key (a client address, see
// clientAddressKey), holding at most `burst` actions and refilled at `burst` per `window`.
// An action is allowed while the key's bucket holds one. Callers choose what counts: the
// registration-code limit, for one, takes a token only for a wrong code.
//
// Memory stays bounded: sweep() forgets the buckets that have refilled (a full bucket is the
// same as none), and so does reaching maxKeys; if every tracked key is still limited then,
// new keys are refused as well (failing closed), since that many addresses at once is an
// attack.
//
// Thread-safe. Time is given by the caller (seconds on any clock that does not go back), so
// a server's test clock drives it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvane::server {

class RateLimiter {
 public:
  // burst <= 0 disables the limit: every action is allowed.
  RateLimiter(int burst, std::chrono::seconds window, size_t maxKeys = 100000);

  // Whether `key` may act at `now`, without taking anything.
  bool allows(const std::string& key, int64_t now);
  // Takes one action for `key`; false, taking nothing, when none is left.
  bool take(const std::string& key, int64_t now);
  // Seconds until `key` may act again (0 when it may now).
  int64_t retryAfter(const std::string& key, int64_t now);

  // Forgets the buckets that are full again at `now`.
  void sweep(int64_t now);
  size_t size();

  bool enabled() const { return burst_ > 0; }

 private:
  struct Bucket {
    double tokens;
    int64_t updated;
  };
  // The key's bucket refilled to `now`; nullptr when it is new and there is no room for it.
  // REQUIRES: mutex_ held.
  Bucket* bucket(const std::string& key, int64_t now);
  void sweepLocked(int64_t now);

  const double burst_;
  const double perSecond_;
  const size_t maxKeys_;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
};

// The key a client address is limited under: an IPv4 address as it is (also when written
// IPv4-mapped, ::ffff:a.b.c.d), an IPv6 address by its /64 prefix, since one subscriber
// holds a whole /64. Anything else is kept as given.
std::string clientAddressKey(std::string_view address);

}  // namespace orvane::server
