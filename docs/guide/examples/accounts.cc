// SPDX-License-Identifier: Apache-2.0
// Several accounts: two users at one server and a second server, each a Client of its own.
// Built by the tests (docs/CMakeLists.txt), shown in docs/guide/accounts.md.

// [example]
#include <orvane/client.h>

#include <iostream>

int main() {
  const auto check = orvane::makeTerminalUserCheck();

  // Work and home at one server, in one state folder: each Client acts on its user's account.
  orvane::Client work({.clientId = "my-client-id",
                       .baseURL = "https://auth.example.com/api",
                       .stateDirectory = "/var/lib/myapp/orvane",
                       .userCheck = check,
                       .username = "alice"});
  orvane::Client home({.clientId = "my-client-id",
                       .baseURL = "https://auth.example.com/api",
                       .stateDirectory = "/var/lib/myapp/orvane",
                       .userCheck = check,
                       .username = "alice-at-home"});
  // Another server, with a state folder of its own.
  orvane::Client partner({.clientId = "partner-client",
                          .baseURL = "https://login.partner.example/api",
                          .stateDirectory = "/var/lib/myapp/partner",
                          .userCheck = check});

  for (orvane::Client* client : {&work, &home}) {
    const auto account = client->account();
    if (!account.ok()) {
      std::cerr << account.error().message << "\n";
      return 1;
    }
    if (!account.value()) {
      // No account for this user at this server: registering adds one (and selects it).
      const orvane::RegisterResponse r =
          client->registerUser({.username = client == &work ? "alice" : "alice-at-home"}).wait();
      if (!r.success) std::cerr << r.errorCode << ": " << r.errorMessage << "\n";
    }
  }

  const orvane::LoginResponse signedIn = work.login().wait();
  std::cout << "work: " << (signedIn.success ? "signed in" : signedIn.errorCode) << "\n";
  const orvane::LoginResponse partnerSignIn = partner.login().wait();
  std::cout << "partner: " << (partnerSignIn.success ? "signed in" : partnerSignIn.errorCode) << "\n";

  // Every account of the folder, for a chooser.
  if (const auto all = work.accounts(); all.ok()) {
    for (const orvane::AccountInfo& a : all.value()) {
      std::cout << a.origin << " " << a.username << (a.selected ? " (selected)" : "")
                << (a.loggedIn ? " signed in" : "") << "\n";
    }
  }

  // Starting over as alice: a new key and token, the old key deleted; the server still holds
  // the old credential until it is revoked there.
  const orvane::ReplaceResponse replaced = work.replaceAccount({.username = "alice"}).wait();
  if (replaced.success) std::cout << "revoke " << replaced.replacedCredentialId << " at the server\n";
  return 0;
}
// [example]
