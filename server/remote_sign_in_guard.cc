// SPDX-License-Identifier: Apache-2.0
#include "remote_sign_in_guard.h"

#include <algorithm>

#include "refusal.h"

namespace orvane::server {

// Removes each start whose interval has run out and each decoy past its expiry. A start at 100
// with an interval of 10 goes once now reaches 110, so entries for names nobody retries leave
// memory.
void RemoteSignInGuard::purge(int64_t now) {
  std::erase_if(lastStart_, [&](const auto& entry) { return entry.second + limits_.interval <= now; });
  std::erase_if(decoys_, [&](const auto& entry) { return entry.second.expires <= now; });
}

Result<void> RemoteSignInGuard::admit(const std::string& name, int realPending, int64_t now) {
  purge(now);
  const auto last = lastStart_.find(name);
  if (last != lastStart_.end()) {
    // The wait is the time left until the start leaves purge. A start at 100, an interval of 10
    // and now at 104 give "wait 6 s".
    return refusal(429, "a sign-in was requested moments ago: wait " +
                            std::to_string(last->second + limits_.interval - now) + " s before asking again");
  }
  const auto decoys = std::ranges::count_if(decoys_, [&](const auto& entry) { return entry.second.name == name; });
  // Decoys for the name count like real waiting sessions, so an unknown name and a real user are
  // refused alike. With maxPending 3, realPending 0 and three live decoys, the start is refused.
  if (realPending + decoys >= limits_.maxPending) {
    return refusal(429, "too many sign-ins are waiting for approval: approve or let them expire first");
  }
  return {};
}

void RemoteSignInGuard::started(const std::string& name, int64_t now) { lastStart_[name] = now; }

void RemoteSignInGuard::addDecoy(const std::string& session, const std::string& name, int64_t expires) {
  // At the cap, the decoy with the earliest expiry is dropped before the new one is stored.
  if (decoys_.size() >= kMaxDecoys) {
    decoys_.erase(std::ranges::min_element(decoys_, {}, [](const auto& entry) { return entry.second.expires; }));
  }
  decoys_[session] = Decoy{name, expires};
}

std::optional<int64_t> RemoteSignInGuard::decoyExpiry(const std::string& session) const {
  const auto found = decoys_.find(session);
  if (found == decoys_.end()) return std::nullopt;
  return found->second.expires;
}

}  // namespace orvane::server
