// The command line as a script sees it: exit statuses, JSON on standard output, messages on
// standard error, against a reference server in this process.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/testing/key_tokens.h"
#include "server/auth_server.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvane-cli-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    AuthServer::Options options;
    options.database = dir_ / "server.sqlite3";
    auto server = AuthServer::start(options);
    ASSERT_TRUE(server.ok()) << server.error().message;
    server_ = std::move(server).value();
  }
  void TearDown() override {
    server_->stop();
    fs::remove_all(dir_);
  }

  // Runs `orvane` with the global options of this test's device, then `args`.
  CliRun orvane(const std::string& args, const std::string& device = "a") {
    const std::string errFile = (dir_ / "stderr").string();
    const std::string command = std::string(ORVANE_CLI_PATH) + " --server " + server_->baseURL() + " --state-dir " +
                                (dir_ / device).string() + " " + args + " 2>" + errFile + " </dev/null";
    CliRun run{};
    FILE* pipe = popen(command.c_str(), "r");
    std::array<char, 4096> buffer{};
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.out.append(buffer.data(), n);
    const int raw = pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream err(errFile);
    run.err.assign(std::istreambuf_iterator<char>(err), {});
    return run;
  }

  fs::path dir_;
  std::unique_ptr<AuthServer> server_;
};

// The last line of standard output that is a JSON object (diagnostic lines may come first).
nlohmann::json lastJson(const std::string& out) {
  size_t end = out.size();
  while (end > 0) {
    const size_t start = out.rfind('\n', end - 1);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    const std::string line = out.substr(from, end - from);
    if (!line.empty() && line[0] == '{') return nlohmann::json::parse(line, nullptr, false);
    if (start == std::string::npos) break;
    end = start;
  }
  return nlohmann::json();
}

TEST_F(CliTest, OperationsPrintTheirRecordsAsJson) {
  CliRun r = orvane("--uv approve --json register --user una");
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json j = lastJson(r.out);
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(j["errorCode"], "");
  EXPECT_FALSE(j["jwt"].get<std::string>().empty());

  r = orvane("--uv approve --json login");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string jwt = lastJson(r.out)["jwt"];

  r = orvane("--json status");
  ASSERT_EQ(r.status, 0);
  j = lastJson(r.out);
  EXPECT_EQ(j["hasAccount"], true);
  EXPECT_EQ(j["isLoggedIn"], true);
  EXPECT_EQ(j["username"], "una");
  EXPECT_EQ(j["accessToken"], jwt);
  EXPECT_EQ(j["counter"], 2);
  EXPECT_EQ(j["keyHandle"].get<std::string>().size(), 36u);

  r = orvane("--uv approve --json registration-code");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string code = lastJson(r.out)["registrationCode"];
  r = orvane("--uv approve --json register --code " + code, "b");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lastJson(orvane("--json status", "b").out)["username"], "una");
}

TEST_F(CliTest, RemoteLoginShowsTheCodeAndWritesTheScreen) {
  ASSERT_EQ(orvane("--uv approve register --user vic").status, 0);
  const auto session = server_->startRemoteSession("vic");
  ASSERT_TRUE(session.ok());
  const std::string svg = (dir_ / "screen.svg").string();
  const CliRun r = orvane("--uv approve remote-login " + session.value() + " --svg " + svg);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("access code"), std::string::npos);
  std::ifstream in(svg);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("<svg"), std::string::npos);

  const std::string second = server_->startRemoteSession("vic").value();
  const CliRun json = orvane("--uv approve --json remote-login " + second);
  ASSERT_EQ(json.status, 0) << json.err;
  const std::string accessCode = lastJson(json.out)["accessCode"];
  EXPECT_TRUE(server_->finishRemoteSession(second, accessCode).ok()) << "printed code: " << accessCode;
}

TEST_F(CliTest, ExitStatusTellsSuccessFailureAndBadUsage) {
  const struct {
    const char* args;
    int status;
    const char* stderrHas;  // empty: not checked
  } cases[] = {
      {"--help", 0, ""},
      {"login --help", 0, ""},
      {"", 2, ""},
      {"no-such-command", 2, ""},
      {"--uv maybe login", 2, ""},
      {"--uv approve login", 1, "No credential found"},
      {"--uv approve remote-login S", 1, "no credential found"},
      {"--json push-token T", 1, "no account on this device"},
      {"logout", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const CliRun r = orvane(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
  }
}

TEST_F(CliTest, WithoutATerminalTheUserCheckRefuses) {
  ASSERT_EQ(orvane("--uv approve register --user wes").status, 0);
  const CliRun r = orvane("login");  // standard input is not a terminal here
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed to sign with touchId"), std::string::npos);
}

TEST_F(CliTest, KeysOnATokenWithThePinFromAFile) {
  auto token = testing::SoftHsmToken::create();
  ASSERT_TRUE(token.ok()) << token.error().message;
  const fs::path pinFile = dir_ / "pin";
  std::ofstream(pinFile) << token.value()->secrets().pin << "\n";
  const std::string keys = "--keys '" + token.value()->uri() + "' --pin-file " + pinFile.string() + " --uv approve ";

  ASSERT_EQ(orvane(keys + "register --user tess").status, 0);
  EXPECT_EQ(orvane(keys + "login").status, 0);
  const auto status = lastJson(orvane(keys + "--json status").out);
  EXPECT_EQ(status["keyLayer"], "pkcs11:orvane");
  EXPECT_EQ(status["keyProtection"]["kind"], "pkcs11");
  EXPECT_EQ(status["keyProtection"]["tokenLabel"], "orvane");
  EXPECT_EQ(status["keyProtection"]["manufacturer"], "SoftHSM project");
  EXPECT_NE(orvane(keys + "status").out.find("keyProtection: pkcs11 token \"orvane\""), std::string::npos);

  // The same account through software keys is refused, and a wrong PIN says so.
  const CliRun software = orvane("--uv approve login");
  EXPECT_EQ(software.status, 1);
  EXPECT_NE(software.err.find("The device key is in pkcs11:orvane, not in software"), std::string::npos) << software.err;
  std::ofstream(pinFile) << "000000\n";
  const CliRun wrongPin = orvane(keys + "login");
  EXPECT_EQ(wrongPin.status, 1);
  EXPECT_NE(wrongPin.err.find("incorrect PIN"), std::string::npos) << wrongPin.err;
  EXPECT_EQ(orvane("--keys nonsense status").status, 2);
}

}  // namespace
}  // namespace orvane
