// SPDX-License-Identifier: Apache-2.0
#pragma once
// An application's sign-in module: registers this device when it has no account yet, then
// logs in, and turns what went wrong into what the application shows its user. A server
// that is busy is asked again a few times before the user is told.

#include <orvane/client.h>

#include <string>

namespace example {

struct SignInResult {
  bool signedIn = false;
  std::string token;    // the access token, once signed in
  std::string message;  // what to show the user when not signed in
};

class SignInFlow {
 public:
  // `attempts`: how many times a busy server (503, 429) is asked before giving up.
  explicit SignInFlow(orvane::Client& client, int attempts = 3) : client_(client), attempts_(attempts) {}

  SignInResult signIn(const std::string& username);

 private:
  orvane::Client& client_;
  int attempts_;
};

// The text the application shows for a failure of this kind.
std::string messageFor(orvane::ErrorKind kind);

}  // namespace example
