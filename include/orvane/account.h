// SPDX-License-Identifier: Apache-2.0
#pragma once
// The accounts of a state folder, and how to register one.

#include <optional>
#include <string>

namespace orvane {

// One account of the state folder, as OrvaneAPI::accounts() and Client::accounts() list it.
// Accounts are told apart by their server's origin and their user name.
struct AccountInfo {
  // The server's origin: scheme, host, and the port when it is not the scheme's default
  // ("https://auth.example.com:8443"). Empty for an account kept before accounts were
  // recorded by server, until its next use records it.
  std::string origin;
  // The user name; empty for an account kept before accounts were recorded by name.
  std::string username;
  std::string baseURL;    // the base URL it was registered with; empty when not known
  std::string clientId;   // the client id it was registered with
  bool selected = false;  // the account the operations act on unless told otherwise
  bool loggedIn = false;  // an access token is stored
};

// How to register: the user name to ask the server for, and a registration code obtained
// with registrationCodeRequest() on another device of the same account.
struct RegisterOptions {
  std::optional<std::string> username = std::nullopt;  // absent: the server picks one
  std::optional<std::string> code = std::nullopt;      // absent: a new account
};

}  // namespace orvane
