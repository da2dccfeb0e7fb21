// SPDX-License-Identifier: Apache-2.0
#include "orvane/testing/test_environment.h"

namespace orvane::testing {

TestEnvironment::TestEnvironment(FakeServer::Options options)
    : server(std::move(options)),
      userCheck(std::make_shared<FakeUserCheck>()),
      keys(std::make_shared<FakeKeyBackend>(userCheck)),
      settings(std::make_shared<MemorySettingsStore>()) {}

}  // namespace orvane::testing
