// SPDX-License-Identifier: Apache-2.0
// `orvane serve` as a service manager runs it, as a child process on loopback: the readiness
// notice comes only once the port accepts connections, a failure to listen says why, an
// address that stands for every interface needs the site named, the settings come from the
// environment (the unit's environment file) with the command line winning, the state folder
// keeps the database and the secret, and lines for journald carry their priority.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/system_service.h"
#include "test_socket.h"

extern char** environ;

namespace orvane {
namespace {

namespace fs = std::filesystem;
using server::testing::connectLoopback;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using Environment = std::map<std::string, std::string>;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned fileMode(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// This process's environment without what the tests set themselves, plus `extra`.
std::vector<std::string> environmentWith(const Environment& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("ORVANE_", 0) == 0 || entry.rfind("NOTIFY_SOCKET=", 0) == 0 ||
        entry.rfind("JOURNAL_STREAM=", 0) == 0 || entry.rfind("STATE_DIRECTORY=", 0) == 0) {
      continue;
    }
    env.push_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// `orvane ARGS...` (or `PREFIX... orvane ARGS...`) started in `folder`, its standard output
// on a pipe and its standard error in `folder`/stderr.
class Child {
 public:
  Child(const fs::path& folder, const std::vector<std::string>& args, const Environment& env = {},
        const std::vector<std::string>& prefix = {})
      : stderr_(folder / "stderr") {
    std::vector<std::string> command = prefix;
    command.push_back(ORVANE_CLI_PATH);
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = environmentWith(env);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A database left to its default lands here, not in the build folder.
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    stdout_ = out[0];
  }

  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }

  // The first line of standard output ("serving http://..."), or "" when none came in time.
  std::string firstLine() {
    std::string line;
    const auto deadline = Clock::now() + 20s;
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd fd{stdout_, POLLIN, 0};
      if (poll(&fd, 1, 200) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(stdout_, buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    return line.substr(0, line.find('\n'));
  }

  void signal(int number) const { kill(pid_, number); }

  // The exit status, or -1 when it has not ended within 20 s (it is then killed).
  int exitStatus() {
    const auto deadline = Clock::now() + 20s;
    int status = 0;
    while (Clock::now() < deadline) {
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  std::string errors() const { return readFile(stderr_); }
  const fs::path& stderrPath() const { return stderr_; }

 private:
  fs::path stderr_;
  pid_t pid_ = -1;
  int stdout_ = -1;
};

class ServeAsService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("orvane-service-" + std::to_string(random()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

// A Unix datagram socket bound where NOTIFY_SOCKET will point, as the service manager's.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  // The next notice, or "" after 20 s without one.
  std::string next() const {
    pollfd fd{fd_, POLLIN, 0};
    if (poll(&fd, 1, 20000) <= 0) return "";
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(ServeAsService, ReadyIsSentOnlyOnceThePortAcceptsConnectionsAndStoppingOnSigterm) {
  NotifySocket manager(dir_ / "notify");
  ASSERT_TRUE(manager.bound()) << std::strerror(errno);
  Child serve(dir_, {"serve", "--port", "0", "--db", (dir_ / "server.sqlite3").string()},
              {{"NOTIFY_SOCKET", (dir_ / "notify").string()}});

  const std::string ready = manager.next();
  ASSERT_NE(ready.find("READY=1"), std::string::npos) << "notice: '" << ready << "'\n" << serve.errors();
  // The status names the address, and the port it names takes a connection at once.
  const std::string prefix = "STATUS=serving http://127.0.0.1:";
  const size_t at = ready.find(prefix);
  ASSERT_NE(at, std::string::npos) << ready;
  const int port = std::atoi(ready.c_str() + at + prefix.size());
  const int connection = connectLoopback(port);
  EXPECT_GE(connection, 0) << "READY=1 came before port " << port << " accepted connections";
  if (connection >= 0) close(connection);

  serve.signal(SIGTERM);
  EXPECT_NE(manager.next().find("STOPPING=1"), std::string::npos);
  EXPECT_EQ(serve.exitStatus(), 0) << serve.errors();
}

// The reason reaches the operator, in the system's words, with what it means here.
TEST_F(ServeAsService, AFailureToListenSaysWhy) {
  // A port this test holds.
  const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(held, 1), 0);
  socklen_t length = sizeof addr;
  getsockname(held, reinterpret_cast<sockaddr*>(&addr), &length);
  const std::string heldPort = std::to_string(ntohs(addr.sin_port));

  // A port below 1024 as a user without privilege: this test's own user when it has none,
  // else nobody, through util-linux's setpriv.
  const bool root = geteuid() == 0;
  const fs::path unprivileged = dir_ / "unprivileged";
  fs::create_directories(unprivileged);
  std::vector<std::string> dropPrivilege;
  if (root) {
    ASSERT_TRUE(fs::exists("/usr/bin/setpriv")) << "the test needs setpriv (Debian package util-linux)";
    ASSERT_EQ(chown(unprivileged.c_str(), 65534, 65534), 0) << std::strerror(errno);
    dropPrivilege = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all"};
  }
  std::ifstream portStart("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int firstUnprivileged = 1024;
  portStart >> firstUnprivileged;
  ASSERT_GT(firstUnprivileged, 80) << "this machine lets anyone bind port 80: no privileged port to provoke";

  struct Case {
    const char* name;
    std::string host, port;
    std::vector<std::string> prefix;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a port another program holds",
       "127.0.0.1",
       heldPort,
       {},
       "cannot listen on 127.0.0.1:" + heldPort + ": Address already in use (another program listens on this port)"},
      {"an address no interface here has (TEST-NET-1)",
       "192.0.2.1",
       "8080",
       {},
       "cannot listen on 192.0.2.1:8080: Cannot assign requested address (no network interface of this machine "
       "has this address)"},
      {"an address that does not resolve (an unknown interface; no name server asked)",
       "::1%no-such-interface",
       "8080",
       {},
       "cannot listen on ::1%no-such-interface:8080: cannot resolve ::1%no-such-interface ("},
      {"a privileged port without privilege", "127.0.0.1", "80", dropPrivilege,
       "cannot listen on 127.0.0.1:80: Permission denied (ports below 1024 need root or the capability "
       "CAP_NET_BIND_SERVICE)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = c.prefix.empty() ? dir_ : unprivileged;
    Child serve(folder, {"serve", "--host", c.host, "--port", c.port, "--db", (folder / "server.sqlite3").string()}, {},
                c.prefix);
    EXPECT_EQ(serve.exitStatus(), 1);
    const std::string errors = serve.errors();
    EXPECT_EQ(errors.rfind("orvane serve: " + c.expected, 0), 0u) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  }
  close(held);
}

// An address that stands for every interface names no site: the origin and relying-party id
// derived from it (https://0.0.0.0) would fail every browser and key. Refused before
// anything is opened, as a usage error.
TEST_F(ServeAsService, EveryAddressNeedsTheSiteNamed) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Environment env;
    std::string expected;
  };
  const std::string needs = "listens on every address, so the origin and relying-party id cannot be derived from it";
  const std::vector<Case> cases = {
      {"0.0.0.0", {"--host", "0.0.0.0"}, {}, "--host 0.0.0.0 " + needs},
      {"::", {"--host", "::"}, {}, "--host :: " + needs},
      {"[::], as in a URL", {"--host", "[::]"}, {}, "--host :: " + needs},
      {"from the environment", {}, {{"ORVANE_HOST", "0.0.0.0"}}, "--host 0.0.0.0 " + needs},
      {"an origin without a relying-party id",
       {"--host", "0.0.0.0", "--origin", "https://auth.example.com"},
       {},
       "--host 0.0.0.0 " + needs},
      {"a relying-party id without an origin",
       {"--host", "::", "--rp-id", "auth.example.com"},
       {},
       "--host :: " + needs},
      {"empty", {"--host", ""}, {}, "--host is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"serve", "--port", "0", "--db", (dir_ / "server.sqlite3").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child serve(dir_, args, c.env);
    EXPECT_EQ(serve.exitStatus(), 2);
    EXPECT_EQ(serve.errors().rfind("orvane serve: " + c.expected, 0), 0u) << serve.errors();
    EXPECT_FALSE(fs::exists(dir_ / "server.sqlite3")) << "a refused start opened the database";
  }
}

// The unit's environment file sets what the command line would; an option given on the
// command line wins over its variable.
TEST_F(ServeAsService, SettingsComeFromTheEnvironmentAndTheCommandLineWins) {
  const Environment env = {{"ORVANE_HOST", "127.0.0.1"},
                           {"ORVANE_PORT", "0"},
                           {"ORVANE_ORIGIN", "https://env.example"},
                           {"ORVANE_RP_ID", "env.example"},
                           {"ORVANE_DB", (dir_ / "env.sqlite3").string()},
                           {"ORVANE_SECRET_FILE", (dir_ / "env-secret").string()}};
  {
    Child serve(dir_, {"serve"}, env);
    const std::string line = serve.firstLine();
    EXPECT_EQ(line.rfind("serving http://127.0.0.1:", 0), 0u) << line << serve.errors();
    EXPECT_NE(line.find("(origin https://env.example, rpId env.example)"), std::string::npos) << line;
    EXPECT_TRUE(fs::exists(dir_ / "env.sqlite3"));
    EXPECT_TRUE(fs::exists(dir_ / "env-secret"));
  }
  Child serve(dir_, {"serve", "--origin", "https://flag.example", "--db", (dir_ / "flag.sqlite3").string()}, env);
  const std::string line = serve.firstLine();
  EXPECT_NE(line.find("(origin https://flag.example, rpId env.example)"), std::string::npos) << line << serve.errors();
  EXPECT_TRUE(fs::exists(dir_ / "flag.sqlite3"));
}

// The service manager's state folder keeps the database and the secret when the settings
// name neither: the unit names no path, and a restart finds both again.
TEST_F(ServeAsService, TheStateFolderKeepsTheDatabaseAndTheSecret) {
  const fs::path state = dir_ / "state";
  fs::create_directories(state);
  Child serve(dir_, {"serve", "--port", "0"}, {{"STATE_DIRECTORY", state.string()}});
  ASSERT_EQ(serve.firstLine().rfind("serving ", 0), 0u) << serve.errors();
  EXPECT_EQ(fileMode(state / "server.sqlite3"), 0600u);
  EXPECT_EQ(fileMode(state / "secret"), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "orvane-server.sqlite3"));
}

// Under journald (JOURNAL_STREAM names standard error) a line starts with its priority and
// has no time of its own; anywhere else it is the plain line.
TEST_F(ServeAsService, LinesForJournaldCarryTheirPriority) {
  const auto streamOf = [](const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  };
  std::ofstream(dir_ / "stderr").close();  // the child opens it again, the same inode
  std::ofstream(dir_ / "other").close();
  struct Case {
    const char* name;
    Environment env;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"journald's stream", {{"JOURNAL_STREAM", streamOf(dir_ / "stderr")}}, "<3>orvane serve: "},
      {"another stream is journald's", {{"JOURNAL_STREAM", streamOf(dir_ / "other")}}, "orvane serve: "},
      {"no journald", {}, "orvane serve: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child serve(dir_, {"serve", "--port", "0", "--host", "0.0.0.0"}, c.env);
    EXPECT_EQ(serve.exitStatus(), 2);
    const std::string errors = serve.errors();
    EXPECT_EQ(errors.rfind(c.prefix + "--host 0.0.0.0 listens", 0), 0u) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  }
}

// What a client chose (a request path, an exception's text) can neither split a line nor
// carry a terminal escape.
TEST(ServiceLog, OneMessageIsOneLineWithoutControlBytes) {
  struct Case {
    server::LogPriority priority;
    bool journal;
    std::string message, line;
  };
  const std::vector<Case> cases = {
      {server::LogPriority::error, true, "storage failure", "<3>storage failure\n"},
      {server::LogPriority::warning, true, "w", "<4>w\n"},
      {server::LogPriority::info, true, "i", "<6>i\n"},
      {server::LogPriority::debug, true, "d", "<7>d\n"},
      {server::LogPriority::error, false, "storage failure", "storage failure\n"},
      {server::LogPriority::error, true, "POST /x\n<6>forged\r\x1b[31mred\x7f", "<3>POST /x <6>forged  [31mred \n"},
      {server::LogPriority::info, false, "a\tb\nc", "a b c\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server::formatLogLine(c.priority, c.message, c.journal), c.line);
  }
}

}  // namespace
}  // namespace orvane
