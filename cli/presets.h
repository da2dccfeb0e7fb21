// SPDX-License-Identifier: Apache-2.0
#pragma once
// Global options from the configuration file and the environment, as command-line arguments
// that go before the user's own: the later of two values of an option wins, so flags beat the
// environment, which beats the file.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::cli {

// Whether `--name value` is a global option with a good value: absent when it is, else why not.
using OptionCheck = std::function<std::optional<std::string>(const std::string& name, const std::string& value)>;

// A value the file or the environment sets, already checked.
struct Preset {
  std::vector<std::string> arguments;  // "--name=value", in the order they apply
  std::string error;                   // a problem, naming the file and line or the variable; empty: none
};

// The file's path: --config FILE (or --config=FILE) among `arguments`, else
// $XDG_CONFIG_HOME/orvane/config, else ~/.config/orvane/config. `given` tells whether the
// user named it, so a missing file is an error only then.
std::filesystem::path configPath(const std::vector<std::string>& arguments, bool& given);

// Reads "key = value" lines (the long option name without "--"; "#" starts a comment; blank
// lines are skipped; a value may be quoted with "..."), then the ORVANE_* variables of
// `variables` (option name upper-cased, "-" as "_": ORVANE_STATE_DIR).
Preset presetArguments(const std::filesystem::path& file, bool given, const std::vector<std::string>& variables,
                       const OptionCheck& check);

// The environment variable of a global option: ORVANE_ and the name upper-cased ("state-dir":
// ORVANE_STATE_DIR).
std::string variableOf(const std::string& name);

}  // namespace orvane::cli
