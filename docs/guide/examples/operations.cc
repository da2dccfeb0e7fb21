// SPDX-License-Identifier: Apache-2.0
// Operations and their results: a deadline, a cancel, and each operation's record.
// Built by the tests (docs/CMakeLists.txt), shown in docs/guide/operations.md.

// [example]
#include <orvane/orvane.h>

#include <chrono>
#include <iostream>
#include <string>

// Something on the application's side that a person can walk away from.
class ApprovalPrompt {
 public:
  // Approves the sign-in `session` started elsewhere, within a minute.
  void start(const std::string& session) {
    operation_ = orvane::OrvaneAPI::client().remoteLogin(
        session,
        [](orvane::RemoteLoginResponse r) {
          // A library thread, exactly once: approved, refused, failed, timed out or cancelled.
          if (r.success) {
            std::cout << "type this code where you signed in: " << orvane::printableText(r.accessCode) << "\n";
          } else if (r.kind != orvane::ErrorKind::cancelled) {
            std::cerr << "approval failed: " << r.errorCode << "\n";
          }
        },
        {.timeout = std::chrono::minutes(1)});
  }

  // The person closed the prompt: the completion runs with kind cancelled (unless it already
  // ran; it runs once either way), and nothing is signed or sent after this call.
  void close() { operation_.cancel(); }

 private:
  orvane::Operation operation_;  // a handle on nothing until start()
};

// A code with which another device joins this account.
void showRegistrationCode() {
  orvane::OrvaneAPI::client().registrationCodeRequest([](orvane::RegistrationCodeResponse r) {
    if (r.success) std::cout << "on the new device, register with code " << r.registrationCode << "\n";
  });
  // The returned Operation is discarded: that does not cancel it.
}

// The new device: registers with that code.
void joinWithCode(const std::string& code) {
  orvane::OrvaneAPI::client().registerUser(orvane::OrvaneAPI::RegisterOptions{.username = "alice", .code = code},
                                           [](orvane::RegisterResponse r) {
                                             if (!r.success) std::cerr << r.errorMessage << "\n";
                                           });
}

// A push notification's payload, approved without any screen (a daemon, an agent).
void approvePush(const orvane::UserInfo& payload) {
  orvane::OrvaneAPI::client().approveRemoteLogin(payload, [](orvane::RemoteLoginResponse r) {
    if (r.success) std::cout << "access code: " << orvane::printableText(r.accessCode) << "\n";
  });
}
// [example]
