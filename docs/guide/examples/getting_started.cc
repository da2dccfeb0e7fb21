// SPDX-License-Identifier: Apache-2.0
// Getting started: install the platform, configure the client, register this device once,
// then log in. Built by the tests (docs/CMakeLists.txt), shown in docs/guide/getting_started.md.

// [example]
#include <orvane/orvane.h>

#include <chrono>
#include <iostream>

int main() {
  // Once, before the first use of OrvaneAPI::client(). Everything left out gets a safe
  // default: SQLite files in the state folder, and a user check that refuses every request.
  orvane::Platform::install({.stateDirectory = "/var/lib/myapp/orvane", .userCheck = orvane::makeTerminalUserCheck()});

  auto& api = orvane::OrvaneAPI::client();
  api.configure("my-client-id", "https://auth.example.com/api");

  // A state folder that cannot be read is an error, never "no account".
  const orvane::Result<orvane::OrvaneAPI::AccountStatus> status = api.accountStatus();
  if (!status.ok()) {
    std::cerr << status.error().message << "\n";
    return 1;
  }

  // Every server-backed call returns at once and completes exactly once, on a library
  // thread. This program has nothing else to do, so it waits for each response.
  if (!status.value().hasAccount) {
    const orvane::RegisterResponse r = api.registerUser(orvane::RegisterOptions{.username = "alice"}).wait();
    if (!r.success) {
      std::cerr << "register: " << r.errorCode << ": " << r.errorMessage << "\n";
      return 1;
    }
  }

  const orvane::LoginResponse login = api.login({.timeout = std::chrono::seconds(30)}).wait();
  if (!login.success) {
    std::cerr << "login: " << login.errorCode << ": " << login.errorMessage << "\n";
    return 1;
  }
  std::cout << "signed in as " << api.getCurrentUsername().value_or("?") << "\n";
  // login.jwt is the access token for the application's own server.
  return 0;
}
// [example]
