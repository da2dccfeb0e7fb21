// SPDX-License-Identifier: Apache-2.0
#pragma once
// The process-wide configuration: client identifier, base URL, origin and transport security. The application
// sets it before it starts operations, but nothing enforces that, so reads and writes go
// through a mutex: a ceremony reading the origin while configure() runs must see either the
// old or the new text, never a torn one.

#include <optional>
#include <string>

#include "orvane/transport.h"

namespace orvane::configuration {

struct Snapshot {
  std::optional<std::string> clientId;
  std::optional<std::string> baseURL;
  std::string origin;
  TransportSecurity security;
};

Snapshot current();
void configure(const std::string& clientId, const std::string& baseURL);
void setOrigin(const std::string& origin);
void setSecurity(TransportSecurity security);
// The account this process acts on (OrvaneAPI::useAccount()); empty: the selected one.
std::string selectedUser();
void selectUser(const std::optional<std::string>& username);
// Back to the state of a fresh process; for tests.
void reset();

}  // namespace orvane::configuration
