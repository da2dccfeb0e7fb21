// SPDX-License-Identifier: Apache-2.0
#include "presets.h"

#include <cstdlib>
#include <fstream>

namespace orvane::cli {
namespace {

// Strips spaces, tabs and carriage returns at both ends, so files with CRLF endings parse too; "
// a b \r" becomes "a b", and an all-blank line becomes empty.
std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

std::string variableOf(const std::string& name) {
  std::string variable = "ORVANE_";
  // Each '-' becomes '_' and other characters are upper-cased: "ca-file" gives ORVANE_CA_FILE.
  for (const char c : name) variable.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(c)));
  return variable;
}

std::filesystem::path configPath(const std::vector<std::string>& arguments, bool& given) {
  given = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    // The first --config wins; a bare --config that is the last argument has no value and is
    // passed over.
    if (arguments[i] == "--config" && i + 1 < arguments.size()) {
      given = true;
      return arguments[i + 1];
    }
    if (arguments[i].starts_with("--config=")) {
      given = true;
      // Nine is the length of "--config=", so "--config=/tmp/c" gives /tmp/c.
      return arguments[i].substr(9);
    }
  }
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    return std::filesystem::path(xdg) / "orvane" / "config";
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".config" / "orvane" / "config";
}

Preset presetArguments(const std::filesystem::path& file, bool given, const std::vector<std::string>& variables,
                       const OptionCheck& check) {
  Preset preset;
  std::error_code ec;
  const bool exists = std::filesystem::exists(file, ec);
  // A missing file at the default path is skipped silently; one the user named must open.
  if (exists || given) {
    std::ifstream in(file);
    if (!in || std::filesystem::is_directory(file, ec)) {
      preset.error = file.string() + ": cannot be read";
      return preset;
    }
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      const std::string where = file.string() + ":" + std::to_string(number) + ": ";
      std::string text = line;
      // A "#" inside a quoted value is the value's.
      bool quoted = false;
      // Each '"' toggles quoting, so in key = "a#b" # note the first '#' is kept and the second
      // ends the line.
      for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') quoted = !quoted;
        if (text[i] == '#' && !quoted) {
          text.resize(i);
          break;
        }
      }
      text = trimmed(text);
      if (text.empty()) continue;
      // Splitting at the first '=' lets the value contain '=', as a base64 pin does.
      const size_t equals = text.find('=');
      if (equals == std::string::npos) {
        preset.error = where + "expected \"key = value\"";
        return preset;
      }
      const std::string key = trimmed(text.substr(0, equals));
      std::string value = trimmed(text.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (key == "config") {
        preset.error = where + "a configuration file cannot name another one";
        return preset;
      }
      // The first problem stops reading; the arguments gathered before it stay in the returned
      // preset beside the error.
      if (const auto problem = check(key, value)) {
        preset.error = where + *problem;
        return preset;
      }
      preset.arguments.push_back(std::string("--").append(key).append("=").append(value));
    }
  }
  // Variables are appended after the file's lines, so a variable beats the same key in the file; a
  // variable set to an empty string is still checked and passed on.
  for (const std::string& name : variables) {
    const std::string variable = variableOf(name);
    const char* value = std::getenv(variable.c_str());
    if (!value) continue;
    if (const auto problem = check(name, value)) {
      preset.error = "environment variable " + variable + ": " + *problem;
      return preset;
    }
    preset.arguments.push_back(std::string("--").append(name).append("=").append(value));
  }
  return preset;
}

}  // namespace orvane::cli
