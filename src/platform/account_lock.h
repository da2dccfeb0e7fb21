// SPDX-License-Identifier: Apache-2.0
#pragma once
// Serialises the ceremonies of one account. Two ceremonies that overlap would advance the
// signature counter in one order and reach the server in another, and the server refuses a
// counter that does not increase; so from the moment a ceremony starts until its reply is
// stored, no other ceremony of the same account runs.
//
// Within a process, waiters are served first come, first served. Across processes sharing
// the state folder, an advisory lock (flock) on a file in that folder does the same; the
// kernel drops it when a process dies, so a killed process never wedges the account.
//
// Thread safety: every member may be called from any thread.

#include <filesystem>
#include <functional>
#include <memory>

#include "orvane/dispatch.h"

namespace orvane {

class AccountLock : public std::enable_shared_from_this<AccountLock> {
 public:
  // The lock is held for as long as a copy of this lives; the last copy releases it.
  struct Hold;
  using HoldRef = std::shared_ptr<const Hold>;

  // One lock per state folder per process, so every ceremony of that folder shares it.
  static std::shared_ptr<AccountLock> forDirectory(const std::filesystem::path& directory);

  explicit AccountLock(std::filesystem::path lockFile);
  ~AccountLock();
  AccountLock(const AccountLock&) = delete;
  AccountLock& operator=(const AccountLock&) = delete;

  // Runs `then` on `queue` once the lock is this caller's turn. Never runs it on the
  // calling thread, so the caller's own locks are never held while it runs.
  void acquire(DispatchQueue& queue, std::function<void(HoldRef)> then);
  // Blocks the calling thread until the lock is its turn.
  HoldRef acquireNow();
  // Takes the lock when nobody in this process holds it or waits for it; otherwise returns
  // nullptr at once. A hold of another process is still waited for: no thread of this
  // process is needed to release it.
  HoldRef tryAcquire();

 private:
  struct State;
  void enqueue(std::function<void()> grant);
  void lockFile();
  void release();

  std::unique_ptr<State> state_;
};

}  // namespace orvane
