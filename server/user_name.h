// SPDX-License-Identifier: Apache-2.0
#pragma once
// User names as the server compares them. A name is Unicode text, and two spellings that
// Unicode holds to be the same text (a precomposed "é" and "e" followed by a combining
// acute) name one account: names are compared in Normalization Form C. Characters a reader
// cannot see or that change how the text around them is shown (controls, and format
// characters such as bidi overrides and zero-width joiners) are refused, since they would
// let two names that look alike name two accounts.
//
// Accounts made before names were compared so keep the spelling they were made with; the
// lookups below find them by either normal form of it.

#include <optional>
#include <string>
#include <string_view>

#include "orvane/error.h"
#include "server/store/store.h"

namespace orvane::server {

// The longest name, in bytes of UTF-8 as given.
inline constexpr size_t kMaxUserNameSize = 128;

// The NFC form of `name`: what a new account is kept under, and what names are compared
// in. Empty when the name is empty, too long, not UTF-8, or holds a control or format
// character (general categories Cc and Cf).
std::optional<std::string> userNameKey(std::string_view name);

// The NFD form of a name already in NFC: the other spelling an older account may be kept under.
std::string decomposedUserName(const std::string& key);

// The account kept under `key` (an NFC name), or under its NFD spelling.
Result<std::optional<int64_t>> findUserByName(Store& store, const std::string& key);

}  // namespace orvane::server
