// SPDX-License-Identifier: Apache-2.0
// Threads and lifetimes: completions run on library threads; the interface thread drains the
// main queue. Built by the tests (docs/CMakeLists.txt), shown in docs/guide/threads.md.

// [example]
#include <orvane/orvane.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

// State the interface thread owns. The completion may outlive the window that started the
// operation, so it holds the window weakly and goes to the main queue to touch it.
struct Window : std::enable_shared_from_this<Window> {
  std::string status;

  void signIn() {
    std::weak_ptr<Window> self = weak_from_this();
    orvane::OrvaneAPI::client().login([self](orvane::LoginResponse r) {
      // A library thread: do not touch the interface here.
      orvane::mainQueue().async([self, r = std::move(r)] {
        // The interface thread (the one draining the main queue).
        if (auto window = self.lock()) window->status = r.success ? "signed in" : r.errorMessage;
      });
    });
  }
};

// The interface loop of a program without a toolkit of its own.
void runInterface(const std::atomic<bool>& quit) {
  while (!quit) orvane::mainQueue().drainFor(std::chrono::milliseconds(100));
}

// deleteAccount() waits for an operation in flight only on a thread of the application. From
// an onComplete (a library thread) or the main queue it fails with invalidArgument instead
// while an operation of the account is in flight: post it to a thread of your own then.
void forgetThisDevice() {
  const orvane::Result<void> r = orvane::OrvaneAPI::client().deleteAccount();
  if (!r.ok()) std::cerr << r.error().message << "\n";
}

// Diagnostic lines come from any library thread, one at a time; the handler must not call
// back into the library. They never carry tokens, codes, PINs or key material.
void routeDiagnostics() {
  orvane::setLogHandler([](orvane::LogLevel level, std::string_view line) {
    if (level >= orvane::LogLevel::warning) std::clog << "[orvane] " << line << "\n";
  });
}
// [example]
