// SPDX-License-Identifier: Apache-2.0
#pragma once
// The user checks behind makeFixedUserCheck() and makeTerminalUserCheck(), and the one the
// platform falls back on when the application installs none.

#include <memory>
#include <stop_token>
#include <string_view>

#include "orvane/platform.h"

namespace orvane {

// The owner's consent to one signature, as every key layer asks for it before it signs: ok
// when `check` approves and `stop` was not requested, before or during the question.
// Otherwise Error{"KeyLayer", status, message}:
//   stopped            errSecUserCanceled           "The operation was cancelled before the key signed"
//   cancelled          errSecUserCanceled           "The user check was cancelled: <reason>"
//   unavailable, none  errSecInteractionNotAllowed  "The user check is unavailable: <reason>"
//   failed, or threw   errSecAuthFailed             "The user check failed: <reason>"
// A refusal's detail tells the developer which case it was (the person declined or
// cancelled, no terminal to ask on, no user check installed) and is logged here.
Result<void> consentToSign(const std::shared_ptr<UserCheck>& check, std::string_view prompt, std::stop_token stop);
// consentToSign(), answering on consent whether the check verified the owner (verified) or
// only saw them present (approved).
Result<bool> consentReportingVerification(const std::shared_ptr<UserCheck>& check, std::string_view prompt,
                                          std::stop_token stop);

// What every key layer checks before it signs `digest` with `key`, then consentToSign(). The
// request is checked first, so one that cannot succeed never prompts the owner:
//   `key` cannot make `algorithm` signatures  errSecParam  "This key cannot make that signature"
//   `digest` is not 32 bytes                   errSecParam  "The digest to sign must be 32 bytes"
Result<void> readyToSign(const SecKey& key, KeyAlgorithm algorithm, ByteSpan digest,
                         const std::shared_ptr<UserCheck>& check, std::string_view prompt, std::stop_token stop);

// Answers unavailable with reason "No user check is installed" to every request.
std::shared_ptr<UserCheck> makeRefusingUserCheck();

// The terminal check's conversation over two descriptors (the terminal, or pipes in tests):
// writes "<prompt> [y/N] " to `output` and reads one line from `input`.
//   "y" or "yes" (any case, blanks around ignored)  -> approved
//   anything else, including an empty line           -> failed, "The owner declined"
//   end of input before a line break, or a read error -> cancelled, "The check was cancelled"
//   `stop` requested while waiting                  -> cancelled, "The operation was cancelled"
// Reads byte by byte and stops at the line break, so nothing typed after it is consumed.
UserCheckAnswer askOnTerminal(int input, int output, std::string_view prompt, std::stop_token stop = {});

}  // namespace orvane
