// SPDX-License-Identifier: Apache-2.0
#pragma once
// The manual pages and shell completions, written from the command tree itself so that they
// never name an option the program does not have, nor miss one it has.

#include <CLI/CLI.hpp>
#include <string>

namespace orvane::cli {

// The roff source of orvane(1) (`page` "orvane") or of orvane-serve(1) ("orvane-serve");
// empty for another name.
std::string manPage(const CLI::App& app, const std::string& page, const std::string& version);
// The completion script of `shell` (bash, zsh or fish); empty for another shell.
std::string completionScript(const CLI::App& app, const std::string& shell);

}  // namespace orvane::cli
