// SPDX-License-Identifier: Apache-2.0
#pragma once
// The kit's parts, put together for a test of an application's sign-in code: a FakeServer,
// an approving FakeUserCheck, a FakeKeyBackend asking it, and a MemorySettingsStore.
//
//   orvane::testing::TestEnvironment env;
//   orvane::Client client(env.clientConfig());
//   env.userCheck->setMode(orvane::testing::FakeUserCheck::Mode::decline);
//   env.server.fault("/verifyRequest", orvane::testing::Fault::status(503).times(1));
//
// Each part is a member a test may reach and change; nothing is shared between two
// environments. A fresh state folder, removed with the environment, keeps whatever the
// library writes beside the store (its account lock), and the library's diagnostic lines
// are collected rather than printed.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvane/client.h"
#include "orvane/export.h"
#include "orvane/testing/fake_key_backend.h"
#include "orvane/testing/fake_server.h"
#include "orvane/testing/fake_transport.h"
#include "orvane/testing/fake_user_check.h"
#include "orvane/testing/memory_settings_store.h"

namespace orvane::testing {

// The kit's parts put together for one test (see the file's description).
class ORVANE_EXPORT TestEnvironment {
 public:
  TestEnvironment() : TestEnvironment(FakeServer::Options{}) {}
  // An environment whose server has `options`; TestEnvironment() takes the defaults.
  explicit TestEnvironment(FakeServer::Options options);
  ~TestEnvironment();
  TestEnvironment(const TestEnvironment&) = delete;
  TestEnvironment& operator=(const TestEnvironment&) = delete;

  // A Client's configuration that reaches this environment's server through its transport,
  // with its store, keys and user check, this environment's folder and log handler. Each
  // call answers a fresh one; a test may change it before it makes its Client.
  ClientConfig clientConfig() const;

  // The environment's own folder (mode 0700), removed with it.
  const std::filesystem::path& stateDirectory() const { return stateDirectory_; }
  // A log handler that keeps every line, and the lines it kept so far.
  LogHandler logHandler() const;
  // The lines logHandler() kept so far.
  std::vector<std::string> logLines() const;

  // The server the library talks to.
  FakeServer server;
  // The owner's check; approves until told otherwise.
  std::shared_ptr<FakeUserCheck> userCheck;
  // The device keys, asking userCheck before each signature.
  std::shared_ptr<FakeKeyBackend> keys;
  // The account state.
  std::shared_ptr<MemorySettingsStore> settings;

 private:
  std::filesystem::path stateDirectory_;
  struct Log {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

}  // namespace orvane::testing
