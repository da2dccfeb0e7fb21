// SPDX-License-Identifier: Apache-2.0
#include "orvane/testing/fake_user_check.h"

namespace orvane::testing {

void FakeUserCheck::setMode(Mode mode) {
  const std::lock_guard lock(mutex_);
  // A new mode also forgets any earlier release, so checks in wait mode block again.
  mode_ = mode;
  released_.reset();
}

void FakeUserCheck::release(UserCheckOutcome outcome) {
  const std::lock_guard lock(mutex_);
  // The release stays until the next setMode, so every waiting check and each later one in wait
  // mode returns with it.
  released_ = outcome;
  changed_.notify_all();
}

int FakeUserCheck::asked() const {
  const std::lock_guard lock(mutex_);
  return asked_;
}

int FakeUserCheck::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiting_;
}

std::string FakeUserCheck::lastPrompt() const {
  const std::lock_guard lock(mutex_);
  return lastPrompt_;
}

// An empty stop token never requests a stop, so this waits for a release alone.
UserCheckAnswer FakeUserCheck::evaluate(std::string_view prompt) { return evaluate(prompt, std::stop_token()); }

UserCheckAnswer FakeUserCheck::evaluate(std::string_view prompt, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  ++asked_;
  lastPrompt_ = std::string(prompt);
  switch (mode_) {
    case Mode::approve:
      return {UserCheckOutcome::approved, ""};
    case Mode::decline:
      return {UserCheckOutcome::failed, "the owner declined"};
    case Mode::cancel:
      return {UserCheckOutcome::cancelled, "the owner dismissed the check"};
    case Mode::unavailable:
      return {UserCheckOutcome::unavailable, "nobody can be asked"};
    case Mode::wait:
      break;
  }
  // Counted and signalled before waiting, so a test can watch waiting() rise before it releases.
  ++waiting_;
  changed_.notify_all();
  // Returns false when a stop is requested before any release.
  const bool released = changed_.wait(lock, stop, [this] { return released_.has_value(); });
  --waiting_;
  if (!released) return {UserCheckOutcome::cancelled, "the operation was stopped while the check waited"};
  const UserCheckOutcome outcome = *released_;
  return {outcome, approves(outcome) ? "" : "released with a refusal"};
}

}  // namespace orvane::testing
