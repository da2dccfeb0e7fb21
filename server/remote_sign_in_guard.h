// SPDX-License-Identifier: Apache-2.0
#pragma once
// The rules that keep remote sign-in from being a tool against its users:
//   - a start answers the same for a name nobody has as for a real user, so the page cannot
//     be used to learn who has an account: an unknown name gets a decoy session that stays
//     "not approved" until it expires;
//   - each name has at most maxPending sessions waiting, and starts at least `interval`
//     apart, so a stranger cannot flood a person's device with requests to approve.
// Both rules are kept in memory, keyed by the name as typed: a restart forgets them, and
// every entry leaves once its time is up, so names sent by strangers cannot fill memory.
//
// Not thread-safe: the server calls it under its own lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "orvane/error.h"

namespace orvane::server {

class RemoteSignInGuard {
 public:
  struct Limits {
    int maxPending = 3;
    int64_t interval = 10;  // seconds between two starts for one name
  };

  explicit RemoteSignInGuard(Limits limits) : limits_(limits) {}

  // 429 when a start for `name` now would break a rule; `realPending` is how many of the
  // user's real sessions still wait (0 for an unknown name).
  Result<void> admit(const std::string& name, int realPending, int64_t now);
  // Records a start that was admitted.
  void started(const std::string& name, int64_t now);
  // Records a decoy session for an unknown name.
  void addDecoy(const std::string& session, const std::string& name, int64_t expires);
  // The expiry of a decoy session; absent when `session` is none.
  std::optional<int64_t> decoyExpiry(const std::string& session) const;

 private:
  void purge(int64_t now);

  // Far above what honest use reaches; past it the oldest decoys go first.
  static constexpr size_t kMaxDecoys = 10000;

  Limits limits_;
  std::map<std::string, int64_t> lastStart_;
  struct Decoy {
    std::string name;
    int64_t expires = 0;
  };
  std::map<std::string, Decoy> decoys_;
};

}  // namespace orvane::server
