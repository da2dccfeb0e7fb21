// SPDX-License-Identifier: Apache-2.0
#pragma once
// The owner's check, answered by the test: approve, decline, cancel, nobody there, or wait
// until the test lets it go (a stopped operation ends the wait with cancelled).
//
// Thread safety: every member may be called from any thread.

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "orvane/export.h"
#include "orvane/platform.h"

namespace orvane::testing {

// The owner's check, answered by the test (see the file's description).
class ORVANE_EXPORT FakeUserCheck final : public UserCheck {
 public:
  // How the check answers.
  enum class Mode {
    approve,
    decline,      // the owner said no (failed)
    cancel,       // the owner dismissed the prompt (cancelled)
    unavailable,  // nobody could be asked
    wait,         // blocks until release() or the operation's stop
  };

  // A check answering in `mode`.
  explicit FakeUserCheck(Mode mode = Mode::approve) : mode_(mode) {}

  // Also forgets an earlier release().
  void setMode(Mode mode);
  // Lets every check waiting in Mode::wait answer `outcome`, and those to come until
  // setMode() is called again.
  void release(UserCheckOutcome outcome = UserCheckOutcome::approved);

  // How many times the owner was asked.
  int asked() const;
  // How many checks are waiting for release() now.
  int waiting() const;
  // The prompt of the last check.
  std::string lastPrompt() const;

  UserCheckAnswer evaluate(std::string_view prompt) override;
  UserCheckAnswer evaluate(std::string_view prompt, std::stop_token stop) override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  Mode mode_;
  std::optional<UserCheckOutcome> released_;
  int asked_ = 0;
  int waiting_ = 0;
  std::string lastPrompt_;
};

}  // namespace orvane::testing
