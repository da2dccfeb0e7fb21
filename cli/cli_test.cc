// The command line as a script sees it: exit statuses, JSON on standard output, messages on
// standard error, against a reference server in this process.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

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
    options.remoteStartInterval = std::chrono::seconds(0);
    options.pushHeartbeat = std::chrono::milliseconds(200);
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
      {"--json agent", 1, "no account on this device"},
      {"logout", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const CliRun r = orvane(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
  }
}

// `orvane agent --json` for one device, its standard output in a file.
class Agent {
 public:
  Agent(const std::string& server, const fs::path& stateDir, const char* uv, const fs::path& out) : out_(out) {
    const std::vector<std::string> args = {ORVANE_CLI_PATH, "--server", server, "--state-dir", stateDir.string(),
                                           "--uv", uv, "--json", "agent"};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, ORVANE_CLI_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Agent() { EXPECT_EQ(stop(), 0); }

  // The JSON lines printed so far, waiting (generously) until there are `count` of them.
  std::vector<std::string> jsonLines(size_t count) const {
    std::vector<std::string> lines;
    for (int i = 0; i < 300 && lines.size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      lines.clear();
      std::ifstream in(out_);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '{') lines.push_back(line);
      }
    }
    return lines;
  }

  // SIGTERM, then the exit status (-1 unless it exited normally).
  int stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    int raw = 0;
    waitpid(pid_, &raw, 0);
    pid_ = 0;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return status_;
  }

 private:
  fs::path out_;
  pid_t pid_ = 0;
  int status_ = -1;
};

TEST_F(CliTest, AgentPrintsOneJsonLinePerPushedSignIn) {
  ASSERT_EQ(orvane("--uv approve register --user xena", "a").status, 0);
  ASSERT_EQ(orvane("--uv approve register --user yuri", "b").status, 0);
  Agent approving(server_->baseURL(), dir_ / "a", "approve", dir_ / "a.out");
  Agent refusing(server_->baseURL(), dir_ / "b", "deny", dir_ / "b.out");
  // Once a device token is registered, sessions wait for the stream even if it is not open yet.
  for (const char* device : {"a", "b"}) {
    for (int i = 0; i < 300 && !fs::exists(dir_ / device / "agent-device-token"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  const std::string first = server_->startRemoteSession("xena").value();
  const std::string second = server_->startRemoteSession("xena").value();
  const std::string refused = server_->startRemoteSession("yuri").value();

  const auto lines = approving.jsonLines(2);
  ASSERT_EQ(lines.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(lines[i]);
    const auto line = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(line.size(), 2u);
    EXPECT_TRUE(lines[i].starts_with("{\"session\":"));  // session first, then the outcome
    const std::string session = line.value("session", "");
    EXPECT_TRUE(session == first || session == second);
    EXPECT_TRUE(server_->finishRemoteSession(session, line.value("accessCode", "")).ok());
  }
  const auto refusals = refusing.jsonLines(1);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(refusals[0]),
            (nlohmann::json{{"session", refused}, {"errorMessage", "Failed to sign with touchId"}}));

  EXPECT_EQ(approving.stop(), 0);
  // The device token it obtained is kept for the next start, for its owner only.
  const auto saved = fs::status(dir_ / "a" / "agent-device-token");
  EXPECT_EQ(saved.permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CliTest, WithoutATerminalTheUserCheckRefuses) {
  ASSERT_EQ(orvane("--uv approve register --user wes").status, 0);
  const CliRun r = orvane("login");  // standard input is not a terminal here
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed to sign with touchId"), std::string::npos);
}

}  // namespace
}  // namespace orvane
