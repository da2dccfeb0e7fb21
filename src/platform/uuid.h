// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

namespace orvane {

// A new random (version 4) UUID in its canonical 36-character form, upper-case:
// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F". The bits come from OpenSSL's random source.
// Thread-safe.
std::string randomUUIDString();

}  // namespace orvane
