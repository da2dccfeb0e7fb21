// SPDX-License-Identifier: Apache-2.0
#include "orvane/testing/test_environment.h"

#include <stdlib.h>

#include <system_error>

namespace orvane::testing {
namespace {

// mkdtemp() makes the folder with mode 0700; an empty path when it cannot, so the library
// reports its own error on first use instead of the kit failing here.
std::filesystem::path makeStateDirectory() {
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) base = "/tmp";
  std::string pattern = (base / "orvane-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace

TestEnvironment::TestEnvironment(FakeServer::Options options)
    : server(std::move(options)),
      userCheck(std::make_shared<FakeUserCheck>()),
      keys(std::make_shared<FakeKeyBackend>(userCheck)),
      settings(std::make_shared<MemorySettingsStore>()),
      stateDirectory_(makeStateDirectory()) {}

TestEnvironment::~TestEnvironment() {
  std::error_code ignored;  // a folder the test removed or emptied itself is fine
  if (!stateDirectory_.empty()) std::filesystem::remove_all(stateDirectory_, ignored);
}

ClientConfig TestEnvironment::clientConfig() const {
  ClientConfig config;
  config.clientId = "test-client";
  config.baseURL = server.baseURL();
  config.origin = server.origin();
  config.stateDirectory = stateDirectory_;
  config.settings = settings;
  config.keys = keys;
  config.userCheck = userCheck;
  config.transport = server.transport();
  config.log = logHandler();
  return config;
}

LogHandler TestEnvironment::logHandler() const {
  // The handler keeps the lines alive by itself: the library may log after the environment
  // is gone, from an operation still ending.
  return [log = log_](LogLevel, std::string_view line) {
    const std::lock_guard lock(log->mutex);
    log->lines.emplace_back(line);
  };
}

std::vector<std::string> TestEnvironment::logLines() const {
  const std::lock_guard lock(log_->mutex);
  return log_->lines;
}

}  // namespace orvane::testing
