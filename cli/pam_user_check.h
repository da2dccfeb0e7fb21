// SPDX-License-Identifier: Apache-2.0
#pragma once
// --uv pam: the user check that verifies the local user through PAM, with the service
// "orvane" (/etc/pam.d/orvane, which the package installs including common-auth; an
// administrator may point it at pam_fprintd for fingerprints). Whatever the stack asks
// (a password, a fingerprint's instructions) goes through the conversation: asked on the
// controlling terminal, or answered by the secret provider given.
//
// It lives in the command line, not in the library: only the command line verifies the local
// login user of a terminal; an application has its own way to verify its user and gives the
// library a UserCheck that answers verified, and PAM stays out of every process that never
// uses it.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvane/platform.h"

namespace orvane::cli {

struct PamCheckSettings {
  std::string service = "orvane";
  // The user to verify; empty: the one this process runs as.
  std::string user = {};
  // The folder of PAM service files; empty: the system's (/etc/pam.d). Tests give their own.
  std::filesystem::path configFolder = {};
  // Answers a prompt that must not echo (a password); absent: cancelled. Empty: asked on
  // the controlling terminal with echo off.
  std::function<std::optional<std::string>(const std::string& prompt)> secret = {};
};

// Answers verified when the PAM stack authenticates the user and its account is usable;
// failed when it refuses, cancelled when a question went unanswered, unavailable when PAM
// cannot be started.
std::shared_ptr<UserCheck> makePamUserCheck(PamCheckSettings settings = {});

}  // namespace orvane::cli
