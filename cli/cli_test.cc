// SPDX-License-Identifier: Apache-2.0
// The command line as a script sees it: exit statuses, JSON on standard output, messages on
// standard error, against a reference server in this process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/testing/key_tokens.h"
#include "server/auth_server.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// The result of one CLI run: the exit status (-1 when a signal ended it), what it wrote to
// standard output, and what it wrote to standard error.
struct CliRun {
  int status;
  std::string out;
  std::string err;
};

// Each test gets a fresh folder named after the process id, which holds the reference server's
// database and one state folder per simulated device; TearDown stops the server and removes the
// folder.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orvane-cli-test-" + std::to_string(::getpid()));
    // Clears leftovers from an earlier run that had the same process id before the folder is
    // created again.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // No configuration file of the person running the tests: each test writes its own.
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
    // Unsets every ORVANE_ variable the CLI reads, so a setting in the runner's environment cannot
    // change an outcome; tests that need one pass it as a command prefix instead.
    for (const char* name : {"ORVANE_SERVER", "ORVANE_USER", "ORVANE_UV", "ORVANE_JSON", "ORVANE_TIMEOUT",
                             "ORVANE_STATE_DIR", "ORVANE_KEYS", "ORVANE_VERBOSE"}) {
      ::unsetenv(name);
    }
    AuthServer::Options options;
    options.database = dir_ / "server.sqlite3";
    options.remoteStartInterval = std::chrono::seconds(0);
    options.pushHeartbeat = std::chrono::milliseconds(200);
    // The server runs inside the test process for the whole test; every CLI run is a child process
    // that reaches it through its base URL.
    auto server = AuthServer::start(options);
    ASSERT_TRUE(server.ok()) << server.error().message;
    server_ = std::move(server).value();
  }
  void TearDown() override {
    server_->stop();
    fs::remove_all(dir_);
  }

  // Runs `orvane` with the global options of this test's device, then `args`.
  CliRun orvane(const std::string& args, const std::string& device = "a", const std::string& server = "",
                const std::string& prefix = "") {
    // Standard error goes to one file in the test folder that each run overwrites, because popen
    // captures only standard output.
    const std::string errFile = (dir_ / "stderr").string();
    // A server of "-" gives none: the account's remembered one is used.
    const std::string serverFlag =
        server == "-" ? std::string() : " --server " + (server.empty() ? server_->baseURL() : server);
    // The prefix comes before the whole command line: an environment assignment such as
    // "ORVANE_USER=eli " or a setpriv wrapper; standard input is /dev/null, so the CLI never sees
    // a terminal.
    const std::string command = prefix + std::string(ORVANE_CLI_PATH) + serverFlag + " --state-dir " +
                                (dir_ / device).string() + " " + args + " 2>" + errFile + " </dev/null";
    CliRun run{};
    FILE* pipe = popen(command.c_str(), "r");
    std::array<char, 4096> buffer{};
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.out.append(buffer.data(), n);
    const int raw = pclose(pipe);
    // pclose returns a wait status; only a normal exit gives a code, and any other ending is
    // recorded as -1.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream err(errFile);
    run.err.assign(std::istreambuf_iterator<char>(err), {});
    return run;
  }

  fs::path dir_;
  std::unique_ptr<AuthServer> server_;
};

// Standard output of a --json command: exactly one line, a JSON object, and nothing else
// (no diagnostic line before it). Anything else fails the test and gives null.
nlohmann::json lastJson(const std::string& out) {
  // Exactly one newline, and it is the last character: "{...}\n" passes, while "note\n{...}\n"
  // fails because find returns the earlier newline's index.
  const bool oneLine = !out.empty() && out.back() == '\n' && out.find('\n') == out.size() - 1;
  EXPECT_TRUE(oneLine) << "standard output is not one line: " << out;
  if (!oneLine) return nlohmann::json();
  // The non-throwing parse returns a discarded value on bad JSON, which is_object rejects, so the
  // test fails instead of aborting on an exception.
  nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  EXPECT_TRUE(j.is_object()) << out;
  return j.is_object() ? j : nlohmann::json();
}

// True when `text` holds a control character other than the line ends of its lines (C0,
// DEL or C1), or bytes that are not UTF-8 (a raw 8-bit C1 byte among them).
bool hasControlCharacter(const std::string& text) {
  // Walks the text one UTF-8 sequence at a time, decoding each code point before testing it.
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Sequence length from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3,
    // 11110xxx gives 4; a stray continuation byte or a lead of 0xF8 or above gives 0 and counts as
    // a control character.
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) return true;
    // Keeps only the lead byte's payload bits: the mask 0x7F >> n is 0x1F for n = 2 and 0x0F for n
    // = 3.
    uint32_t cp = n == 1 ? c : c & (0x7Fu >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      // Each following byte must have the form 10xxxxxx and contributes its low six bits.
      if ((b & 0xC0) != 0x80) return true;
      cp = cp << 6 | (b & 0x3F);
    }
    // For example, the bytes C2 9B decode to 0x9B, a C1 control, and return true; a tab or a
    // carriage return also returns true, since only '\n' is exempt.
    if ((cp < 0x20 && cp != '\n') || (cp >= 0x7F && cp <= 0x9F)) return true;
    i += n;
  }
  return false;
}

// A server that answers every request with what the test says, for replies no honest server
// sends.
class StubServer {
 public:
  // Binding to a free loopback port before listening makes baseURL usable at once; the loop below
  // waits until the thread is actually serving.
  StubServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StubServer() {
    // closing_ is set before stop, so handlers blocked in hold leave their loops and the server
    // thread can be joined.
    closing_ = true;
    server_.stop();
    thread_.join();
  }
  // POST `path` is never answered while the server lives; held() counts such requests.
  void hold(const std::string& path) {
    // Each held request occupies one server thread until the stub is destroyed, then gets a 503
    // that the client has usually stopped waiting for.
    server_.Post(path, [this](const httplib::Request&, httplib::Response& res) {
      ++held_;
      while (!closing_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.status = 503;
    });
  }
  int held() const { return held_; }
  void answer(const std::string& path, int status, const nlohmann::json& body) {
    // Status and body are captured by value, so every POST to the path gets the same reply for the
    // stub's whole life.
    server_.Post(path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body.dump(), "application/json");
    });
  }
  // GET `path` answers `events` as an event stream, then ends it.
  void stream(const std::string& path, const std::string& events) {
    // The whole events string is sent as one body and the response then ends, so the client sees
    // the stream close right after the last event.
    server_.Get(path, [events](const httplib::Request&, httplib::Response& res) {
      res.set_content(events, "text/event-stream");
    });
  }
  // The loopback address and the port picked when binding.
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> closing_{false};
  std::atomic<int> held_{0};
};

// Register, login and status in JSON mode, then a registration code that lets a second device join
// the same user.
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

  r = orvane("--json status --show-token");
  ASSERT_EQ(r.status, 0);
  j = lastJson(r.out);
  EXPECT_EQ(j["hasAccount"], true);
  EXPECT_EQ(j["isLoggedIn"], true);
  EXPECT_EQ(j["username"], "una");
  EXPECT_EQ(j["accessToken"], jwt);
  // After one register and one login, the account's counter reads 2.
  EXPECT_EQ(j["counter"], 2);
  EXPECT_EQ(j["keyHandle"].get<std::string>().size(), 36u);

  r = orvane("--uv approve --json registration-code");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string code = lastJson(r.out)["registrationCode"];
  // The code issued on device a registers device b, a separate state folder, to the same user, as
  // b's status then shows.
  r = orvane("--uv approve --json register --code " + code, "b");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lastJson(orvane("--json status", "b").out)["username"], "una");
}

// Several accounts in one folder: each command acts on the selected one or on --user, given
// before or after the subcommand, and the server is remembered with the account.
TEST_F(CliTest, AccountsAreListedSelectedByUserAndRememberTheirServer) {
  ASSERT_EQ(orvane("--uv approve register --user ada").status, 0);
  ASSERT_EQ(orvane("--uv approve --json register --user bea").status, 0);
  // Registering a user that is already in this folder fails with a nonzero status and the
  // invalid_argument code.
  const CliRun again = orvane("--uv approve --json register --user ada");
  EXPECT_NE(again.status, 0);
  EXPECT_EQ(lastJson(again.out)["errorCode"], "invalid_argument");

  // accounts prints one JSON object per account, one per line, which lastJson would reject, so
  // each line is parsed on its own.
  CliRun r = orvane("--json accounts");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<nlohmann::json> listed;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) listed.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["username"], "ada");
  EXPECT_EQ(listed[1]["username"], "bea");
  // The most recently registered account is the selected one, and it is what a command without
  // --user acts on.
  EXPECT_EQ(listed[1]["selected"], true);
  EXPECT_EQ(listed[0]["baseURL"], server_->baseURL());

  EXPECT_EQ(lastJson(orvane("--json status").out)["username"], "bea");
  // Passing "-" leaves out --server: login has to find ada's server from her stored account.
  r = orvane("--uv approve --json login --user ada", "a", "-");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lastJson(orvane("--json --user ada status").out)["isLoggedIn"], true);
  EXPECT_EQ(lastJson(orvane("--json status --user bea").out)["isLoggedIn"], true);  // registering logged her in
  // A --user naming no account in the folder fails with no_account.
  r = orvane("--json --user nobody login");
  EXPECT_EQ(lastJson(r.out)["errorCode"], "no_account");
}

TEST_F(CliTest, RemoteLoginShowsTheCodeAndWritesTheScreen) {
  ASSERT_EQ(orvane("--uv approve register --user vic").status, 0);
  // The server starts the session itself, as the site's side of remote sign-in would; the CLI only
  // receives its id.
  const auto session = server_->startRemoteSession("vic");
  ASSERT_TRUE(session.ok());
  const std::string svg = (dir_ / "screen.svg").string();
  // In text mode the command prints the access code and also writes the rendered screen as an SVG
  // file.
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
  // The code printed in JSON must be the one the server accepts to finish that session.
  EXPECT_TRUE(server_->finishRemoteSession(second, accessCode).ok()) << "printed code: " << accessCode;
}

TEST_F(CliTest, ExitStatusTellsSuccessFailureAndBadUsage) {
  // Each case gives the arguments, the expected exit status, and a text standard error must
  // contain.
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
      {"--uv approve login", 6, "No credential found"},
      {"--uv approve remote-login S", 6, "no credential found"},
      {"--json push-token T", 6, "no account on this device"},
      {"--json agent", 1, "no account on this device"},
      {"logout", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const CliRun r = orvane(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // For cases with an empty stderrHas, find("") returns 0, so this check always passes for them.
    EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
  }
}

// `orvane agent --json` for one device, its standard output in a file.
class Agent {
 public:
  // Spawns the CLI without a shell: standard output goes to the given file and standard input to
  // /dev/null, while standard error is shared with the test.
  Agent(const std::string& server, const fs::path& stateDir, const char* uv, const fs::path& out, bool json = true)
      : out_(out) {
    std::vector<std::string> args = {ORVANE_CLI_PATH, "--server", server, "--state-dir", stateDir.string(), "--uv", uv};
    if (json) args.emplace_back("--json");
    args.emplace_back("agent");
    std::vector<char*> argv;
    // posix_spawn takes non-const char pointers; args stays alive until the spawn call has
    // returned.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC gives each agent an empty output file, so the polling helpers below see only this
    // agent's lines.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, ORVANE_CLI_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // An agent still running when the object goes out of scope is stopped, and it must exit with
  // status 0.
  ~Agent() { EXPECT_EQ(stop(), 0); }

  // The JSON lines printed so far, waiting (generously) until there are `count` of them.
  std::vector<std::string> jsonLines(size_t count) const {
    std::vector<std::string> lines;
    // Polls up to 300 times at 100 ms, about 30 seconds, rereading the whole file each time; only
    // lines starting with '{' count, so the text-mode banner line is skipped.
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

  // Everything printed so far, once it holds `text` (waiting generously for it).
  std::string outputWith(const std::string& text) const {
    std::string all;
    // Polls the same way and returns whatever it has when time runs out, so callers still check
    // the text themselves.
    for (int i = 0; i < 300 && all.find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::ifstream in(out_);
      all.assign(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  // SIGTERM, then the exit status (-1 unless it exited normally).
  int stop() {
    // After a first call, pid_ is 0 and the stored status is returned, so the destructor's call
    // after an explicit stop neither signals nor waits again.
    if (pid_ <= 0) return status_;
    // SIGTERM is one of the two signals agent() waits for, which ends its loop and lets it return
    // its status.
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
  // Two devices with different users: device a's agent approves every user check, and device b's
  // denies every one.
  Agent approving(server_->baseURL(), dir_ / "a", "approve", dir_ / "a.out");
  Agent refusing(server_->baseURL(), dir_ / "b", "deny", dir_ / "b.out");
  // Once a device token is registered, sessions wait for the stream even if it is not open yet.
  for (const char* device : {"a", "b"}) {
    // Polls up to about 30 seconds per device for the token file that agent() writes after the
    // server has accepted the token.
    for (int i = 0; i < 300 && !fs::exists(dir_ / device / "agent-device-token"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Two sessions for xena reach the approving agent, and one for yuri reaches the refusing agent.
  const std::string first = server_->startRemoteSession("xena").value();
  const std::string second = server_->startRemoteSession("xena").value();
  const std::string refused = server_->startRemoteSession("yuri").value();

  const auto lines = approving.jsonLines(2);
  ASSERT_EQ(lines.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(lines[i]);
    const auto line = nlohmann::json::parse(lines[i]);
    // Exactly two keys: the session and one outcome, here accessCode.
    EXPECT_EQ(line.size(), 2u);
    // ordered_json keeps insertion order, so the session key is always printed first.
    EXPECT_TRUE(lines[i].starts_with("{\"session\":"));  // session first, then the outcome
    const std::string session = line.value("session", "");
    EXPECT_TRUE(session == first || session == second);
    // Each printed code must finish its own session on the server.
    EXPECT_TRUE(server_->finishRemoteSession(session, line.value("accessCode", "")).ok());
  }
  const auto refusals = refusing.jsonLines(1);
  ASSERT_EQ(refusals.size(), 1u);
  // The denied user check ends in this error message, printed with the session it belongs to.
  EXPECT_EQ(nlohmann::json::parse(refusals[0]),
            (nlohmann::json{{"session", refused}, {"errorMessage", "Failed to sign with touchId"}}));

  // SIGTERM leads to a normal exit with status 0, and stop records that.
  EXPECT_EQ(approving.stop(), 0);
  // The device token it obtained is kept for the next start, for its owner only.
  const auto saved = fs::status(dir_ / "a" / "agent-device-token");
  // writeToken created the file with mode 0600, so only the owner may read or write it.
  EXPECT_EQ(saved.permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CliTest, WithoutATerminalTheUserCheckRefuses) {
  ASSERT_EQ(orvane("--uv approve register --user wes").status, 0);
  // orvane() redirects standard input from /dev/null, so there is no terminal to prompt on.
  const CliRun r = orvane("login");  // standard input is not a terminal here
  EXPECT_EQ(r.status, 5);            // the user check declined
  EXPECT_NE(r.err.find("Failed to sign with touchId"), std::string::npos);
}

// With --json, standard output must hold exactly one JSON object even under -v, for success and
// failure alike.
TEST_F(CliTest, JsonPrintsExactlyOneObjectAndDiagnosticLinesGoToStandardErrorOnly) {
  ASSERT_EQ(orvane("--uv approve register --user yan").status, 0);
  const struct {
    const char* args;
    int status;
  } cases[] = {
      {"--uv approve --json login", 0},
      {"-v --uv approve --json login", 0},
      {"-v --uv deny --json login", 5},
      {"-v --json status", 0},
      {"-v --uv approve --json remote-login no-such-session", 4},
      {"-v --json push-token not-minted-here", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const CliRun r = orvane(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    const nlohmann::json j = lastJson(r.out);
    // When the object carries success, it must agree with the exit status.
    if (j.contains("success")) {
      EXPECT_EQ(j["success"], c.status == 0);
    }
  }
  // -vv shows the library's debug lines, on standard error, without the session id it was given.
  const CliRun verbose = orvane("-vv --uv approve --json remote-login SECRET-SESSION-ID");
  EXPECT_NE(verbose.err.find("orvane: debug: "), std::string::npos) << verbose.err;
  EXPECT_EQ(verbose.err.find("SECRET-SESSION-ID"), std::string::npos) << verbose.err;
}

TEST_F(CliTest, DamagedStateIsAnErrorNamingItsCauseAndIsLeftAsItWas) {
  // Reads a file byte for byte, so a damaged file can be compared exactly before and after the
  // runs.
  const auto contents = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const struct {
    const char* name;
    std::function<void(const fs::path& settings)> damage;
  } cases[] = {
      {"random bytes",
       [](const fs::path& f) { std::ofstream(f, std::ios::binary | std::ios::trunc) << std::string(4096, '\x5a'); }},
      {"truncated", [](const fs::path& f) { fs::resize_file(f, 1000); }},
      {"a folder in its place",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_directory(f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder name comes from the case name with spaces replaced, for example "d-random-bytes".
    std::string device = std::string("d-") + c.name;
    std::replace(device.begin(), device.end(), ' ', '-');
    ASSERT_EQ(orvane("--uv approve register --user " + device, device).status, 0);
    const fs::path settings = dir_ / device / "settings.sqlite3";
    // The damage is to the file alone: a write-ahead log that the registering process left
    // behind (it may end before its store is closed) would rightly be replayed into it.
    fs::remove(settings.string() + "-wal");
    fs::remove(settings.string() + "-shm");
    c.damage(settings);
    // The snapshot shows whether the CLI touched the file; in the folder case both sides are the
    // empty string.
    const std::string before = fs::is_regular_file(settings) ? contents(settings) : "";

    CliRun r = orvane("--json status", device);
    // Status 8 for state that cannot be read; the JSON line must name the cause after a fixed
    // prefix.
    EXPECT_EQ(r.status, 8);
    const std::string message = lastJson(r.out).value("errorMessage", "");
    // rfind with start 0 matches only at position 0, so this tests that the message begins with
    // the prefix.
    EXPECT_EQ(message.rfind("Account state unreadable: ", 0), 0u) << message;
    // Text after the prefix names the cause, so the prefix alone does not pass.
    EXPECT_GT(message.size(), std::string("Account state unreadable: ").size());
    r = orvane("--uv approve login", device);
    EXPECT_EQ(r.status, 8);
    EXPECT_NE(r.err.find("Account state unreadable: "), std::string::npos) << r.err;
    // Neither status nor the login attempt may rewrite or repair the damaged file.
    EXPECT_EQ(fs::is_regular_file(settings) ? contents(settings) : "", before);
  }
}

TEST_F(CliTest, AStateFolderThatCannotBeWrittenFailsTheOperationNeverReportsSuccess) {
  ASSERT_EQ(orvane("--uv approve register --user amy").status, 0);
  // Root writes anywhere, so the command runs as an unprivileged user when the test is root.
  std::string prefix;
  // setpriv switches to uid and gid 65534 with no extra groups; the test stops at once when the
  // tool is absent.
  if (::geteuid() == 0) {
    ASSERT_EQ(std::system("command -v setpriv >/dev/null"), 0) << "setpriv (package util-linux) is missing";
    prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    // Lets other users pass through the test folder, so the unprivileged command can reach device
    // a's folder.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  // The state folder keeps read and search permission but loses write, and every file in it
  // becomes read-only.
  fs::permissions(dir_ / "a", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  for (const auto& f : fs::directory_iterator(dir_ / "a")) {
    fs::permissions(f.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }
  const CliRun r = orvane("--uv approve --json login", "a", "", prefix);
  // Status 8 marks a storage failure; the JSON line must report success false and never true.
  EXPECT_EQ(r.status, 8);  // storage
  EXPECT_EQ(lastJson(r.out).value("success", true), false);
  // Gives the owner write permission back, so TearDown can remove the folder.
  fs::permissions(dir_ / "a", fs::perms::owner_all);
}

TEST_F(CliTest, ServerTextNeverReachesTheTerminalWithItsControlCharacters) {
  // Mixes escape sequences, a carriage return, an 8-bit C1 byte pair and DEL with the readable
  // word "refused", which is all that may reach the terminal.
  const std::string hostile =
      "refused\x1b]0;owned\x07\x1b[2J\rfake prompt\xc2\x9b"
      "31m\x7f";
  StubServer stub;
  stub.answer("/registerRequest", 403, {{"message", hostile}});
  for (const char* mode : {"", "--json "}) {
    SCOPED_TRACE(mode);
    const CliRun r = orvane(std::string("--uv approve ") + mode + "register --user eve", "a", stub.baseURL());
    // Status 4 means the server refused; the readable part of its message still has to appear.
    EXPECT_EQ(r.status, 4);  // refused by the server
    EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
    EXPECT_FALSE(hasControlCharacter(r.out)) << r.out;
    EXPECT_FALSE(hasControlCharacter(r.err)) << r.err;
  }

  // An access code that is not six digits is refused, not drawn on the screen.
  ASSERT_EQ(orvane("--uv approve register --user eve").status, 0);
  StubServer codes;
  // The stub answers both remote-login requests; the second reply's code contains an escape
  // sequence.
  codes.answer("/remoteVerifyRequest", 200, {{"challenge", "c"}, {"rpId", "127.0.0.1"}});
  codes.answer("/remoteVerifySign", 200, {{"accesscode", "12\x1b[2J34"}});
  const CliRun r = orvane("--uv approve remote-login S", "a", codes.baseURL());
  // Status 3 marks a reply that cannot be used; the code is rejected, not drawn.
  EXPECT_EQ(r.status, 3);  // a reply that cannot be used
  EXPECT_NE(r.err.find("The server sent an access code that is not six digits"), std::string::npos) << r.err;
  EXPECT_FALSE(hasControlCharacter(r.out + r.err));
}

// Ctrl-C while a command waits for the server cancels its operation: the command says so
// (with --json in its one line), exits with 130, and the account keeps its token. Every
// command that waits on the network.
TEST_F(CliTest, CtrlCCancelsTheCommandsOperationAndExits130) {
  ASSERT_EQ(orvane("--uv approve register --user ctl").status, 0);
  // The token saved before any interruption must be the same after every interrupted command.
  const std::string before = lastJson(orvane("--json status --show-token").out)["accessToken"];
  const struct {
    std::vector<std::string> command;
    const char* held;  // the request it waits on
  } cases[] = {
      {{"login"}, "/verifyRequest"},
      {{"register", "--user", "newcomer"}, "/registerRequest"},
      {{"registration-code"}, "/registrationCodeRequest"},
      {{"remote-login", "S"}, "/remoteVerifyRequest"},
      {{"push-token", "T"}, "/registerDevice"},
  };
  for (const auto& c : cases) {
    // A server of its own: each held request keeps one of its few threads.
    StubServer stub;
    stub.hold(c.held);
    // Both modes run against the same stub while its path stays held.
    for (const bool json : {true, false}) {
      SCOPED_TRACE(c.command[0] + (json ? " --json" : " text"));
      const std::string out = (dir_ / "interrupted.out").string();
      const std::string err = (dir_ / "interrupted.err").string();
      std::vector<std::string> args = {ORVANE_CLI_PATH,       "--server", stub.baseURL(), "--state-dir",
                                       (dir_ / "a").string(), "--uv",     "approve"};
      if (json) args.emplace_back("--json");
      args.insert(args.end(), c.command.begin(), c.command.end());
      std::vector<char*> argv;
      // std::string::data gives a non-const pointer, which the argv array needs.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      // The held count is read before spawning, so the loop below waits for this run's own
      // request.
      const int heldBefore = stub.held();
      pid_t pid = 0;
      ASSERT_EQ(posix_spawn(&pid, ORVANE_CLI_PATH, &actions, nullptr, argv.data(), environ), 0);
      posix_spawn_file_actions_destroy(&actions);
      // Waits up to about ten seconds for the request to arrive, so SIGINT is sent while the
      // command is waiting on the server.
      for (int i = 0; i < 1000 && stub.held() == heldBefore; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_GT(stub.held(), heldBefore) << "the command never reached the server";
      kill(pid, SIGINT);
      int raw = 0;
      waitpid(pid, &raw, 0);
      // An ending by signal would mean the CLI did not turn SIGINT into an orderly exit.
      ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
      EXPECT_EQ(WEXITSTATUS(raw), 130);
      std::ifstream outFile(out), errFile(err);
      const std::string printed(std::istreambuf_iterator<char>(outFile), {});
      const std::string said(std::istreambuf_iterator<char>(errFile), {});
      EXPECT_NE(said.find("cancelled"), std::string::npos) << said;
      if (json) {
        const nlohmann::json line = lastJson(printed);
        EXPECT_EQ(line.value("success", true), false);
        EXPECT_EQ(line.value("errorCode", ""), "cancelled");
      } else {
        // In text mode nothing at all may appear on standard output; the cancellation is reported
        // on standard error.
        EXPECT_EQ(printed, "");
      }
    }
  }
  // After all ten interrupted runs the stored access token must be unchanged.
  EXPECT_EQ(lastJson(orvane("--json status --show-token").out)["accessToken"], before);
}

// A 200 reply whose token or code is empty is no success: the command fails and the account
// keeps the access token it had.
TEST_F(CliTest, EmptyTokenOrCodeFromTheServerFailsAndKeepsTheAccount) {
  ASSERT_EQ(orvane("--uv approve register --user ida").status, 0);
  const std::string before = lastJson(orvane("--json status --show-token").out)["accessToken"];
  ASSERT_FALSE(before.empty());
  StubServer stub;
  // The stub answers the request step normally, then signs with an empty jwt and an empty code.
  stub.answer("/verifyRequest", 200, {{"challenge", "c"}, {"rpId", "127.0.0.1"}});
  stub.answer("/verifySign", 200, {{"jwt", ""}, {"username", "ida"}, {"uid", "u"}});
  stub.answer("/registrationCodeRequest", 200, {{"challenge", "c"}, {"rpId", "127.0.0.1"}});
  stub.answer("/registrationCodeSign", 200, {{"code", ""}});
  for (const char* command : {"login", "registration-code"}) {
    SCOPED_TRACE(command);
    const CliRun r = orvane(std::string("--uv approve ") + command, "a", stub.baseURL());
    // Status 3 with "no valid response": an empty token or code counts as an unusable reply.
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.err.find("no valid response"), std::string::npos) << r.err;
  }
  const nlohmann::json status = lastJson(orvane("--json status --show-token").out);
  EXPECT_EQ(status["accessToken"], before);
  // The account still holds its token and is still logged in.
  EXPECT_EQ(status["isLoggedIn"], true);
}

// The agent prints a pushed session id and the server's refusal: neither may carry a control
// character to the terminal, a C1 one (U+009B, a one-character escape sequence) included.
TEST_F(CliTest, AgentNeverPrintsServerControlCharacters) {
  ASSERT_EQ(orvane("--uv approve register --user ora").status, 0);
  StubServer stub;
  stub.answer("/push/token", 200, {{"deviceToken", "device-token"}});
  stub.answer("/registerDevice", 200, nlohmann::json::object());
  // The JSON event escapes a C1 CSI and an ESC in the session id; the parser turns them into raw
  // control characters before the agent sees them.
  stub.stream("/push/stream", "data: {\"session\":\"s\\u009b31m\\u001b[2J\"}\n\n");
  // Refusing the remote-login request makes the agent print the server's message, which carries
  // control characters of its own.
  stub.answer("/remoteVerifyRequest", 403,
              {{"message",
                "refused\xc2\x9b"
                "31m\x1b]0;owned\x07"}});
  // Text mode first, then JSON; each run starts a fresh agent on the same state folder.
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "terminal");
    // Removing the saved token makes each agent ask the stub for a new one and register it.
    fs::remove(dir_ / "a" / "agent-device-token");
    Agent agent(stub.baseURL(), dir_ / "a", "approve", dir_ / "agent.out", json);
    // Both modes print the refusal, so waiting for "refused" waits until the hostile text has been
    // handled.
    const std::string out = agent.outputWith("refused");
    EXPECT_NE(out.find("refused"), std::string::npos) << out;
    EXPECT_FALSE(hasControlCharacter(out)) << out;
  }
}

TEST_F(CliTest, KeysOnATokenWithThePinFromAFile) {
  // A software PKCS#11 token created for this test; its PIN and URI are used below.
  auto token = testing::SoftHsmToken::create();
  ASSERT_TRUE(token.ok()) << token.error().message;
  const fs::path pinFile = dir_ / "pin";
  std::ofstream(pinFile) << token.value()->secrets().pin << "\n";
  // The token URI is single-quoted because a pkcs11 URI separates attributes with ';', which the
  // shell would otherwise treat as the end of a command.
  const std::string keys = "--keys '" + token.value()->uri() + "' --pin-file " + pinFile.string() + " --uv approve ";

  ASSERT_EQ(orvane(keys + "register --user tess").status, 0);
  EXPECT_EQ(orvane(keys + "login").status, 0);
  const auto status = lastJson(orvane(keys + "--json status").out);
  // The status reports the key layer and the token's label and maker for a PKCS#11 key.
  EXPECT_EQ(status["keyLayer"], "pkcs11:orvane");
  EXPECT_EQ(status["keyProtection"]["kind"], "pkcs11");
  EXPECT_EQ(status["keyProtection"]["tokenLabel"], "orvane");
  EXPECT_EQ(status["keyProtection"]["manufacturer"], "SoftHSM project");
  EXPECT_NE(orvane(keys + "status").out.find("keyProtection: pkcs11 token \"orvane\""), std::string::npos);
  // A device with no account reports the software kind, the default.
  EXPECT_EQ(lastJson(orvane("--json status", "other").out)["keyProtection"]["kind"], "software");

  // The same account through software keys is refused, and a wrong PIN says so.
  const CliRun software = orvane("--uv approve --json login");
  EXPECT_EQ(software.status, 6);
  EXPECT_EQ(lastJson(software.out)["errorMessage"], "The device key is in pkcs11:orvane, not in software");
  // Overwrites the PIN file so the next login presents a wrong PIN.
  std::ofstream(pinFile) << "000000\n";
  const CliRun wrongPin = orvane(keys + "--json login");
  EXPECT_EQ(wrongPin.status, 6);
  EXPECT_EQ(lastJson(wrongPin.out)["errorMessage"], "incorrect PIN");
  // An unrecognised --keys value is a usage error, status 2.
  EXPECT_EQ(orvane("--keys nonsense status").status, 2);
}

// Every global option is taken before and after every command: an unknown option added at
// the end is then the only argument CLI11 finds unexpected.
TEST_F(CliTest, GlobalOptionsAreTakenBeforeAndAfterEveryCommand) {
  // Each global option, with a value where it takes one.
  const char* globals[] = {"--server http://127.0.0.1:1",
                           "--user ann",
                           "--client-id c",
                           "--state-dir /tmp/x",
                           "--origin https://o",
                           "--uv deny",
                           "--json",
                           "--ca-file /dev/null",
                           "--pin-key sha256//x",
                           "--insecure-http",
                           "-v",
                           "-vv",
                           "--keys software",
                           "--pin-file /dev/null",
                           "--timeout 2s",
                           "--config /dev/null"};
  const char* commands[] = {"register",          "accounts",       "login",        "status", "logout", "delete-account",
                            "registration-code", "remote-login S", "push-token T", "serve",  "agent",  "demo"};
  for (const char* command : commands) {
    for (const char* global : globals) {
      for (const bool after : {false, true}) {
        // The same option both before and after each command.
        const std::string args = after ? std::string(command) + " " + global : std::string(global) + " " + command;
        SCOPED_TRACE(args);
        // A trailing unknown option turns every run into status 2; the exact message proves that
        // all the words before it were accepted.
        const CliRun r = orvane(args + " --no-such-option");
        EXPECT_EQ(r.status, 2);
        EXPECT_NE((r.out + r.err).find("argument was not expected: --no-such-option"), std::string::npos)
            << r.out << r.err;
      }
    }
  }
}

// The configuration file, then the environment, then the command line: the later wins. And
// a bad file or variable is a usage error that says where.
TEST_F(CliTest, ConfigurationFileThenEnvironmentThenFlags) {
  // Three users in folder a; fla, registered last, is the selected one.
  for (const char* user : {"fay", "eli", "fla"})
    ASSERT_EQ(orvane(std::string("--uv approve register --user ") + user).status, 0);
  // The default configuration path under the XDG_CONFIG_HOME that SetUp sets.
  const fs::path config = dir_ / "xdg" / "orvane" / "config";
  fs::create_directories(config.parent_path());
  const struct {
    const char* file;  // the default file's text; null: none
    const char* env;   // before the command
    const char* args;
    const char* user;  // whose status is shown
  } cases[] = {
      {nullptr, "", "status", "fla"},  // the selected one: the last registered
      {"user = fay\n", "", "status", "fay"},
      {"# whose\nuser = fay  # the first\n", "ORVANE_USER=eli ", "status", "eli"},
      {"user = fay\n", "ORVANE_USER=eli ", "--user fla status", "fla"},
      {"user = fay\n", "ORVANE_USER=eli ", "status --user fla", "fla"},
      {"user = \"eli\"\njson = false\n", "ORVANE_JSON=true ", "status", "eli"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file ? c.file : "(no file)") + c.env + c.args);
    fs::remove(config);
    if (c.file) std::ofstream(config) << c.file;
    // The environment assignment goes in as the command prefix, for example "ORVANE_USER=eli ".
    const CliRun r = orvane(std::string("--json ") + c.args, "a", "", c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lastJson(r.out)["username"], c.user);
  }
  fs::remove(config);
  // The server too: a file that names it spares --server for registering.
  std::ofstream(dir_ / "other.conf") << "server = " << server_->baseURL() << "\nuv = approve\n";
  // Device b gets no --server flag; the named file supplies both the server and the uv mode.
  const CliRun r = orvane("--config " + (dir_ / "other.conf").string() + " --json register --user gus", "b", "-");
  ASSERT_EQ(r.status, 0) << r.err;

  const struct {
    const char* file;
    const char* env;
    const char* says;
  } bad[] = {
      {"user = fay\ncolour = blue\n", "", "config:2: unknown option \"colour\""},
      {"\nuv = maybe\n", "", "config:2: bad value for uv"},
      {"timeout = forever\n", "", "config:1: bad value for timeout"},
      {"just words\n", "", "config:1: expected \"key = value\""},
      {nullptr, "ORVANE_UV=maybe ", "environment variable ORVANE_UV: bad value for uv"},
      {nullptr, "ORVANE_TIMEOUT=0s ", "environment variable ORVANE_TIMEOUT: bad value for timeout"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.says);
    fs::remove(config);
    if (c.file) std::ofstream(config) << c.file;
    // A bad file or variable gives status 2 in text mode and, with --json, a line whose errorCode
    // is usage.
    const CliRun text = orvane("status", "a", "", c.env);
    EXPECT_EQ(text.status, 2);
    EXPECT_NE(text.err.find(c.says), std::string::npos) << text.err;
    const CliRun json = orvane("--json status", "a", "", c.env);
    EXPECT_EQ(json.status, 2);
    EXPECT_EQ(lastJson(json.out)["errorCode"], "usage");
  }
  fs::remove(config);
  // A --config path that cannot be read is a usage error naming the path.
  const CliRun missing = orvane("--config " + (dir_ / "absent").string() + " status");
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("absent: cannot be read"), std::string::npos) << missing.err;
}

// The token opens the account: a person sees that one is held and when it expires; the token
// itself only with --show-token. Scripts keep reading it from --json register and login.
TEST_F(CliTest, TheAccessTokenIsPrintedOnlyWhenAskedFor) {
  CliRun r = orvane("--uv approve --json register --user tom");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string registered = lastJson(r.out)["jwt"];
  ASSERT_FALSE(registered.empty());

  // The account remembers its server: no --server from here on.
  r = orvane("--uv approve login", "a", "-");
  ASSERT_EQ(r.status, 0) << r.err;
  // "20" is the start of the expiry's year; the token itself must not be printed.
  EXPECT_NE(r.out.find("signed in (token expires 20"), std::string::npos) << r.out;
  r = orvane("--uv approve --json login", "a", "-");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string jwt = lastJson(r.out)["jwt"];
  ASSERT_FALSE(jwt.empty());
  // With --show-token, standard output begins with the token, so find returns 0.
  EXPECT_EQ(orvane("--uv approve login --show-token", "a", "-").out.find(jwt.substr(0, 20)), 0u);

  for (const char* args : {"status", "--json status", "-vv --uv approve login", "accounts", "logout"}) {
    SCOPED_TRACE(args);
    // logout needs a token to forget, so the account logs in first.
    if (std::string(args) == "logout") {
      ASSERT_EQ(orvane("--uv approve login").status, 0);
    }
    const CliRun shown = orvane(args);
    EXPECT_EQ(shown.status, 0) << shown.err;
    const std::string printed = shown.out + shown.err;
    // No token of this account, whole or in part (its signature is its last part).
    EXPECT_EQ(printed.find(registered.substr(registered.rfind('.'))), std::string::npos) << printed;
    EXPECT_EQ(printed.find(jwt.substr(jwt.rfind('.'))), std::string::npos) << printed;
  }
  ASSERT_EQ(orvane("--uv approve login").status, 0);
  const nlohmann::json held = lastJson(orvane("--json status").out);
  EXPECT_EQ(held["hasToken"], true);
  // The expiry is printed in UTC, ending in Z.
  EXPECT_TRUE(held["expiresAt"].get<std::string>().ends_with("Z")) << held;
  EXPECT_FALSE(held.contains("jwt"));
  EXPECT_FALSE(held.contains("accessToken"));
  const nlohmann::json shown = lastJson(orvane("--json status --show-token").out);
  EXPECT_EQ(shown["jwt"], shown["accessToken"]);
  // Both printed fields hold the whole token, as long as the one login returned.
  EXPECT_EQ(shown["jwt"].get<std::string>().size(), jwt.size());
  EXPECT_NE(orvane("status").out.find("accessToken: held, expires 20"), std::string::npos);

  // A token that is no JWT: held, expiry unknown.
  StubServer stub;
  stub.answer("/verifyRequest", 200, {{"challenge", "c"}, {"rpId", "127.0.0.1"}});
  // A token the stub signs that is not a JWT, so no expiry can be read from it.
  stub.answer("/verifySign", 200, {{"jwt", "opaque-token"}, {"username", "tom"}, {"uid", "u"}});
  r = orvane("--uv approve login", "a", stub.baseURL());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("signed in (token expiry unknown"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("opaque-token"), std::string::npos);
  const nlohmann::json opaque = lastJson(orvane("--json status").out);
  EXPECT_EQ(opaque["hasToken"], true);
  // With no readable expiry, expiresAt is null while hasToken stays true.
  EXPECT_TRUE(opaque["expiresAt"].is_null());
}

// -v: the steps and each request (method, URL, status, time) on standard error; -vv the
// library's debug lines too. Never a token, a challenge or a code.
TEST_F(CliTest, VerboseShowsStepsAndRequestsButNoSecret) {
  ASSERT_EQ(orvane("--uv approve register --user val").status, 0);
  StubServer stub;
  // The stub's challenge, code and token are marked SECRET so any leak into standard error is easy
  // to find.
  stub.answer("/registrationCodeRequest", 200, {{"challenge", "SECRET-CHALLENGE"}, {"rpId", "127.0.0.1"}});
  stub.answer("/registrationCodeSign", 200, {{"code", "SECRET-CODE-1"}});
  stub.answer("/verifyRequest", 200, {{"challenge", "SECRET-CHALLENGE"}, {"rpId", "127.0.0.1"}});
  stub.answer("/verifySign", 200, {{"jwt", "SECRET-TOKEN"}, {"username", "val"}, {"uid", "u"}});
  const struct {
    const char* args;
    const char* request;  // a line of standard error
    const char* step;
  } cases[] = {
      {"-v --uv approve --json registration-code", "POST <server>/registrationCodeRequest -> 200 in ", "asking"},
      {"-vv --uv approve --json registration-code", "POST <server>/registrationCodeSign -> 200 in ", "asking"},
      {"-v --uv approve --json login", "POST <server>/verifySign -> 200 in ", "signing in"},
      {"--uv approve login -vv", "POST <server>/verifyRequest -> 200 in ", "stored the access token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const CliRun r = orvane(c.args, "a", stub.baseURL());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string request = c.request;
    // Replaces the 8 characters of "<server>" with the stub's base URL.
    request.replace(request.find("<server>"), 8, stub.baseURL());
    EXPECT_NE(r.err.find(request), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string("orvane: ") + c.step), std::string::npos) << r.err;
    for (const char* secret : {"SECRET-CHALLENGE", "SECRET-CODE-1", "SECRET-TOKEN"}) {
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in " << r.err;
    }
  }
  // Without -v, a successful login writes nothing to standard error.
  EXPECT_EQ(orvane("--uv approve login", "a", stub.baseURL()).err, "");  // quiet without -v
  // The library's debug lines (here: why the server refused) come with -vv only.
  EXPECT_EQ(orvane("-v --uv approve remote-login S").err.find("orvane: debug: "), std::string::npos);
  EXPECT_NE(orvane("-vv --uv approve remote-login S").err.find("orvane: debug: "), std::string::npos);
}

// A failure's exit status and errorCode follow its kind; --json always names it.
TEST_F(CliTest, FailuresCarryTheirKindAndExitStatus) {
  ASSERT_EQ(orvane("--uv approve register --user kit").status, 0);
  StubServer stub;
  // These requests are never answered, so the 500 ms timeout below runs out.
  stub.hold("/verifyRequest");
  stub.hold("/remoteVerifyRequest");
  stub.hold("/registerDevice");
  stub.answer("/registrationCodeRequest", 403, {{"message", "not you"}});
  // Nothing listens on port 1, so the connection fails and the kind is network.
  const std::string closed = "http://127.0.0.1:1";
  const struct {
    const char* args;
    std::string server;
    int status;
    const char* errorCode;
  } cases[] = {
      {"--timeout 500ms --uv approve login", stub.baseURL(), 7, "timeout"},
      {"remote-login S --timeout 500ms --uv approve", stub.baseURL(), 7, "timeout"},
      {"--timeout 500ms push-token T", stub.baseURL(), 7, "timeout"},
      {"--uv approve registration-code", stub.baseURL(), 4, "server_refused"},
      {"--uv approve login", closed, 3, "network"},
      {"--uv deny login", "", 5, "user_cancelled"},
      {"--user nobody --uv approve login", "", 6, "no_account"},
      {"--uv maybe login", "", 2, "usage"},
      {"--timeout soon login", "", 2, "usage"},
      {"no-such-command", "", 2, "usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const CliRun r = orvane(std::string("--json ") + c.args, "a", c.server);
    EXPECT_EQ(r.status, c.status) << r.err;
    const nlohmann::json j = lastJson(r.out);
    // The default true makes a line that lacks success fail this check.
    EXPECT_EQ(j.value("success", true), false);
    EXPECT_EQ(j.value("errorCode", ""), c.errorCode) << j;
  }
}

TEST_F(CliTest, LogoutAndDeleteAccountSayWhatTheyChanged) {
  ASSERT_EQ(orvane("--uv approve register --user lou").status, 0);
  CliRun r = orvane("logout");
  ASSERT_EQ(r.status, 0) << r.err;
  // The text names the user and server and says the device key stays.
  EXPECT_EQ(r.out, "Forgot the access token of lou at " + server_->baseURL() + "; the device key stays.\n");
  r = orvane("--json logout");
  nlohmann::json j = lastJson(r.out);
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(j["errorCode"], "");
  EXPECT_EQ(j["user"], "lou");
  EXPECT_EQ(j["server"], server_->baseURL());
  EXPECT_EQ(j["deviceKeyKept"], true);

  ASSERT_EQ(orvane("--uv approve register --user mia", "b").status, 0);
  r = orvane("--json delete-account", "b");
  j = lastJson(r.out);
  EXPECT_EQ(j["success"], true);
  EXPECT_EQ(j["user"], "mia");
  // Deleting locally leaves the credential on the server, and the JSON says so.
  EXPECT_EQ(j["serverKeepsRecord"], true);
  // Device a's account lou is deleted in text mode, and status then shows no account.
  r = orvane("delete-account");
  EXPECT_EQ(r.out, "Deleted the device key and account state of lou on this device; the server " + server_->baseURL() +
                       " still holds the credential (remove it there).\n");
  EXPECT_EQ(lastJson(orvane("--json status").out)["hasAccount"], false);
}

// What the build writes from the command tree: manual pages groff reads without a warning,
// completions each shell loads and that offer the commands and options there are.
// The standard mode prints only the response JSON on success, and nothing on standard output
// on failure: a relying party's script hands standard output over as it is.
TEST_F(CliTest, WebAuthnPrintsOnlyTheResponseAndFailsWithOneLineOnStandardError) {
  // Writes JSON to a file in the test folder and returns its path for --options.
  const auto write = [this](const std::string& name, const nlohmann::json& value) {
    std::ofstream(dir_ / name) << value.dump();
    return (dir_ / name).string();
  };
  const nlohmann::json creation = {{"rp", {{"name", "Example"}, {"id", "example.com"}}},
                                   {"user", {{"id", "dXNlcg"}, {"name", "ann"}, {"displayName", "Ann"}}},
                                   {"challenge", "Y2hhbGxlbmdlLWNoYWxsZW5nZQ"},
                                   {"pubKeyCredParams", {{{"type", "public-key"}, {"alg", -7}}}},
                                   {"authenticatorSelection", {{"userVerification", "required"}}}};
  // The options are wrapped in a publicKey member when written to the file.
  const std::string creationFile = write("creation.json", {{"publicKey", creation}});
  const std::string flags = "--origin https://login.example.com --server - ";

  CliRun refused = orvane(flags + "--uv approve webauthn create --options " + creationFile, "a", "-");
  // With userVerification required, --uv approve ends in status 5 with a NotAllowedError; --uv
  // verified below succeeds.
  EXPECT_EQ(refused.status, 5);  // the user check declined
  EXPECT_EQ(refused.out, "");
  // Exactly one line on standard error, and nothing on standard output.
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
  EXPECT_NE(refused.err.find("NotAllowedError"), std::string::npos) << refused.err;
  refused = orvane(flags + "--json --uv approve webauthn create --options " + creationFile, "a", "-");
  EXPECT_EQ(refused.out, "");
  // In JSON mode the failure object goes to standard error, so standard output stays empty.
  const nlohmann::json line = nlohmann::json::parse(refused.err, nullptr, false);
  ASSERT_TRUE(line.is_object()) << refused.err;
  EXPECT_EQ(line["errorCode"], "NotAllowedError");
  EXPECT_EQ(line["success"], false);

  const CliRun created = orvane(flags + "--uv verified webauthn create --options " + creationFile, "a", "-");
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.err, "");
  const nlohmann::json registration = lastJson(created.out);
  EXPECT_EQ(registration["type"], "public-key");
  const std::string id = registration.value("id", "");
  ASSERT_FALSE(id.empty());

  const std::string requestFile =
      write("request.json", {{"challenge", "c2Vjb25kLWNoYWxsZW5nZQ"}, {"rpId", "example.com"}});
  const CliRun got = orvane(flags + "--uv verified webauthn get --options " + requestFile, "a", "-");
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(lastJson(got.out)["id"], id);
  // An origin that does not match rp id example.com is refused with a SecurityError.
  const CliRun elsewhere =
      orvane("--origin https://example.org --server - --uv verified webauthn get --options " + requestFile, "a", "-");
  EXPECT_NE(elsewhere.status, 0);
  EXPECT_EQ(elsewhere.out, "");
  EXPECT_NE(elsewhere.err.find("SecurityError"), std::string::npos) << elsewhere.err;
  // Without --origin, webauthn get is a usage error, status 2.
  const CliRun noOrigin = orvane("--uv verified webauthn get --options " + requestFile, "a", "-");
  EXPECT_EQ(noOrigin.status, 2);
  EXPECT_EQ(noOrigin.out, "");

  const CliRun listed = orvane("--json webauthn list", "a", "-");
  ASSERT_EQ(listed.status, 0) << listed.err;
  const nlohmann::json credential = lastJson(listed.out);
  EXPECT_EQ(credential["id"], id);
  EXPECT_EQ(credential["rpId"], "example.com");
  // One create and one successful get leave the sign count at 1.
  EXPECT_EQ(credential["signCount"], 1);
  EXPECT_EQ(orvane("webauthn delete " + id, "a", "-").status, 0);
  // After the delete, list prints nothing.
  EXPECT_EQ(orvane("webauthn list", "a", "-").out, "");
  const CliRun again = orvane("webauthn delete " + id, "a", "-");
  // Deleting the same id again fails and prints nothing on standard output.
  EXPECT_NE(again.status, 0);
  EXPECT_EQ(again.out, "");
}

// Runs the built manual pages and completion scripts from the ORVANE_CLI_GENERATED folder with the
// real tools.
class Generated : public ::testing::Test {
 protected:
  static std::string path(const char* name) { return std::string(ORVANE_CLI_GENERATED) + "/" + name; }
  // Standard output and error of `command`, and whether it succeeded.
  static std::pair<bool, std::string> run(const std::string& command) {
    std::string out;
    // Standard error is merged into the captured text.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    std::array<char, 4096> buffer{};
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    // A zero from pclose means the command exited with status 0.
    return {pclose(pipe) == 0, out};
  }
  static void need(const char* program, const char* package) {
    ASSERT_EQ(std::system((std::string("command -v ") + program + " >/dev/null").c_str()), 0)
        << program << " is missing: install the package " << package;
  }
};

TEST_F(Generated, ManualPagesHaveNoGroffWarning) {
  need("man", "man-db");
  need("groff", "groff-base");
  for (const char* page : {"orvane.1", "orvane-serve.1"}) {
    SCOPED_TRACE(page);
    // Rendering with --warnings and discarding the page leaves only groff's warnings in the
    // captured text, which must be empty.
    const auto [ok, said] = run("man --warnings -E UTF-8 -l " + path(page) + " >/dev/null");
    EXPECT_TRUE(ok) << said;
    EXPECT_EQ(said, "");
    const auto [read, text] = run("MANWIDTH=200 man -E UTF-8 -l " + path(page));
    // Each page must carry an option found only in it.
    EXPECT_NE(text.find(std::string(page) == "orvane.1" ? "--show-token" : "--max-body-size"), std::string::npos);
    EXPECT_NE(text.find("EXIT STATUS"), std::string::npos);
    // What apropos and whatis index: the page's own name, then its summary.
    const std::string name = std::string(page).substr(0, std::string(page).size() - 2);
    // lexgrog prints the whatis line built from the page's NAME section.
    const auto [parsed, whatis] = run("lexgrog " + path(page));
    EXPECT_TRUE(parsed) << whatis;
    EXPECT_NE(whatis.find("\"" + name + " - "), std::string::npos) << whatis;
  }
}

TEST_F(Generated, BashCompletesCommandsOptionsAndValues) {
  need("bash", "bash");
  const struct {
    const char* words;  // COMP_WORDS; the last is completed
    const char* offered;
  } cases[] = {
      {"orvane lo", "login logout"},
      {"orvane reg", "register registration-code"},
      {"orvane --uv ''", "approve deny prompt verified pam"},
      {"orvane webauthn ''", "create get list delete --options --rp-id"},
      {"orvane webauthn create --op", "--options"},
      {"orvane login --uv d", "deny"},
      {"orvane --keys ''", "software pkcs11:"},
      {"orvane register --co", "--code --config"},
      {"orvane status --sh", "--show-token"},
      {"orvane login --ti", "--timeout"},
      {"orvane serve --max-w", "--max-workers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    // Loads the script, sets COMP_WORDS and COMP_CWORD to the last word's index, calls _orvane and
    // echoes COMPREPLY joined by spaces.
    const std::string script = "source " + path("orvane.bash") + "; COMP_WORDS=(" + c.words +
                               "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _orvane; echo \"${COMPREPLY[*]}\"";
    // Each single quote in the script becomes '\'' so the whole script survives inside bash -c
    // '...'.
    const auto [ok, out] = run("bash -c '" + std::regex_replace(script, std::regex("'"), "'\\''") + "'");
    EXPECT_TRUE(ok) << out;
    // The offers must match exactly, in order.
    EXPECT_EQ(out, std::string(c.offered) + "\n");
  }
}

TEST_F(Generated, ZshAndFishLoadTheirScriptsAndCompleteCommands) {
  need("zsh", "zsh");
  need("fish", "fish");
  // zsh -n checks the syntax without running the script.
  auto [parsed, said] = run("zsh -n " + path("_orvane"));
  EXPECT_TRUE(parsed) << said;
  // Loaded outside the completion system: its two builtins print what they would offer.
  const auto [loaded, offered] =
      run("zsh -c '_describe() { shift; print -l -- \"${(@P)1}\"; }; compadd() { shift; print -l -- \"$@\"; };"
          " words=(orvane lo); CURRENT=2; PREFIX=lo; source " +
          path("_orvane") + "'");
  EXPECT_TRUE(loaded) << offered;
  EXPECT_NE(offered.find("login:Log in with the device key"), std::string::npos) << offered;
  // fish's complete -C prints each offer as a word, a tab and its description.
  const auto [completed, fish] = run("fish -c 'source " + path("orvane.fish") + "; complete -C \"orvane lo\"'");
  EXPECT_TRUE(completed) << fish;
  EXPECT_NE(fish.find("login\tLog in with the device key"), std::string::npos) << fish;
  EXPECT_NE(fish.find("logout\t"), std::string::npos) << fish;
  const auto [values, uv] = run("fish -c 'source " + path("orvane.fish") + "; complete -C \"orvane login --uv \"'");
  EXPECT_NE(uv.find("approve"), std::string::npos) << uv;
}

TEST_F(CliTest, VersionNamesTheReleaseAndTheCommit) {
  const CliRun r = orvane("--version");
  EXPECT_EQ(r.status, 0);
  // The version line starts with the program name and a 0.x release, and names the commit.
  EXPECT_TRUE(r.out.starts_with("orvane 0.")) << r.out;
  EXPECT_NE(r.out.find(" (commit "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace orvane
