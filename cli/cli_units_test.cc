// SPDX-License-Identifier: Apache-2.0
// The command line's own rules, without a process: exit statuses per kind, the token's expiry,
// the configuration file's lines.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "commands.h"
#include "presets.h"

namespace orvane::cli {
namespace {

namespace fs = std::filesystem;

// Every kind there is, up to the last one (kinds are only ever added: extend it then).
constexpr int kLastKind = static_cast<int>(ErrorKind::credentialUnknown);

TEST(ExitStatus, EveryKindHasAStatusThatTheHelpTableNames) {
  const std::string table = exitStatusTable();
  for (int k = 0; k <= kLastKind; ++k) {
    const auto kind = static_cast<ErrorKind>(k);
    const std::string name(errorKindName(kind));
    SCOPED_TRACE(name);
    const int status = exitStatusFor(kind);
    if (kind == ErrorKind::none) {
      EXPECT_EQ(status, kSuccess);
      continue;
    }
    EXPECT_NE(status, kSuccess);
    EXPECT_NE(status, kUsage);  // kept for the command line's own mistakes
    // The documented line of the status names the kind.
    const std::string number = std::to_string(status);
    const size_t line = table.find("\n  " + number + " ");
    ASSERT_NE(line, std::string::npos) << table;
    // The entry goes on to the next status (its continuation lines are indented further).
    size_t end = line + 1;
    do {
      end = table.find("\n  ", end + 1);
    } while (end != std::string::npos && !std::isdigit(static_cast<unsigned char>(table[end + 3])));
    EXPECT_NE(table.substr(line, end - line).find(name), std::string::npos) << "status " << status << ":\n" << table;
  }
  EXPECT_EQ(exitStatusFor(ErrorKind::cancelled, /*interrupted=*/true), kInterrupted);
  EXPECT_EQ(exitStatusFor(ErrorKind::timeout), kTimedOut);
}

std::string base64url(const std::string& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (const unsigned char c : bytes) {
    bits = bits << 8 | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kDigits[(bits >> count) & 63]);
    }
  }
  if (count > 0) out.push_back(kDigits[(bits << (6 - count)) & 63]);
  return out;
}

TEST(TokenExpiry, ReadFromTheExpClaimWhenTheTokenHasOne) {
  const std::string header = base64url(R"({"alg":"HS256"})");
  const struct {
    const char* name;
    std::string token;
    const char* expiry;  // empty: unknown
  } cases[] = {
      {"exp", header + "." + base64url(R"({"sub":"ann","exp":1800000000})") + ".sig", "2027-01-15T08:00:00Z"},
      {"padded payload", header + "." + base64url(R"({"exp":1800000000})") + "==.sig", "2027-01-15T08:00:00Z"},
      {"no exp", header + "." + base64url(R"({"sub":"ann"})") + ".sig", ""},
      {"exp not a number", header + "." + base64url(R"({"exp":"soon"})") + ".sig", ""},
      {"exp out of range", header + "." + base64url(R"({"exp":1e300})") + ".sig", ""},
      {"not a JWT", "opaque-token", ""},
      {"payload not JSON", header + "." + base64url("not json") + ".sig", ""},
      {"payload not base64url", header + ".*!*.sig", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expiry = tokenExpiry(c.token);
    EXPECT_EQ(expiry ? utcText(*expiry) : "", c.expiry);
  }
}

// The file's lines become arguments in order, or the first bad one is named by file and line.
TEST(ConfigurationFile, LinesBecomeArgumentsOrAnErrorNamingFileAndLine) {
  const fs::path file = fs::temp_directory_path() / ("orvane-config-" + std::to_string(::getpid()));
  const OptionCheck check = [](const std::string& name, const std::string& value) -> std::optional<std::string> {
    if (name != "server" && name != "uv" && name != "json") return "unknown option \"" + name + "\"";
    if (name == "uv" && value != "approve") return "bad value for uv";
    return std::nullopt;
  };
  const struct {
    const char* text;
    std::vector<std::string> arguments;
    const char* error;  // after "<file>:"; empty: none
  } cases[] = {
      {"# a comment\n\nserver = https://a.example  # trailing\n uv=approve\n",
       {"--server=https://a.example", "--uv=approve"},
       ""},
      {"server = \"https://a.example/#x\"\n", {"--server=https://a.example/#x"}, ""},
      {"json = true\r\n", {"--json=true"}, ""},
      {"server = x\nnonsense = 1\n", {}, "2: unknown option \"nonsense\""},
      {"server = x\n\nuv = maybe\n", {}, "3: bad value for uv"},
      {"just words\n", {}, "1: expected \"key = value\""},
      {"config = other\n", {}, "1: a configuration file cannot name another one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(file, std::ios::trunc) << c.text;
    const Preset preset = presetArguments(file, true, {}, check);
    if (*c.error) {
      EXPECT_EQ(preset.error, file.string() + ":" + c.error);
    } else {
      EXPECT_EQ(preset.error, "");
      EXPECT_EQ(preset.arguments, c.arguments);
    }
  }
  fs::remove(file);
  // A file the user named must be there; the default one may be absent.
  EXPECT_EQ(presetArguments(file, true, {}, check).error, file.string() + ": cannot be read");
  EXPECT_EQ(presetArguments(file, false, {}, check).error, "");
}

}  // namespace
}  // namespace orvane::cli
