// SPDX-License-Identifier: Apache-2.0
#pragma once
// The payload of a push notification, shared by the client object and the remote-login
// screen.

#include <any>
#include <map>
#include <string>

namespace orvane {

// A push notification's payload, as the application received it. Text values are std::string.
using UserInfo = std::map<std::string, std::any>;

}  // namespace orvane
