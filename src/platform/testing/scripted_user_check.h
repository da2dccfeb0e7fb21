// SPDX-License-Identifier: Apache-2.0
#pragma once
// A user check whose answer the test sets, counting how often it was asked.

#include <atomic>
#include <string_view>

#include "orvane/platform.h"

namespace orvane::testing {

class ScriptedUserCheck : public UserCheck {
 public:
  std::atomic<UserCheckOutcome> outcome{UserCheckOutcome::approved};
  std::atomic<int> asked{0};

  UserCheckAnswer evaluate(std::string_view) override {
    ++asked;
    const UserCheckOutcome o = outcome.load();
    return {o, approves(o) ? "" : "scripted"};
  }
};

}  // namespace orvane::testing
