// SPDX-License-Identifier: Apache-2.0
// The reference server probed as an attacker would, on loopback: `orvane serve` runs as a
// child process (the program people install), and each row of the probe table proves one
// thing it must hold up to. Time limits are behaviour with generous margins, not speed
// targets; memory is read from /proc/<pid>/status.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "encoding/base64url.h"
#include "server/store/testing/postgres_fixture.h"
#include "test_device.h"
#include "test_socket.h"

extern char** environ;

namespace orvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using server::testing::connectLoopback;
using server::testing::TestDevice;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kHangingConnections = 64;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where the probes keep their files: memory when the machine has a tmpfs there, since the
// server syncs every commit and the flood below would otherwise time the disk.
fs::path scratchFolder() {
  std::random_device random;
  std::error_code ec;
  const fs::path base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                            : fs::temp_directory_path();
  const fs::path dir = base / ("orvane-probe-" + std::to_string(random()));
  fs::create_directories(dir);
  return dir;
}

unsigned fileMode(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// ---- the server as a child process ---------------------------------------------------

class ServerProcess {
 public:
  // Starts `orvane serve --port 0 --db DATABASE FLAGS...` (without --db when DATABASE is
  // empty), its standard error going to `log`, and waits for its "serving" line. On
  // failure, running() is false and exitStatus() and log() say why.
  ServerProcess(const fs::path& database, const std::vector<std::string>& flags, const fs::path& log) : log_(log) {
    std::vector<std::string> args = {ORVANE_CLI_PATH, "serve", "--port", "0"};
    if (!database.empty()) args.insert(args.end(), {"--db", database.string()});
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      return;
    }
    pid_ = pid;
    // The first line: "serving http://127.0.0.1:PORT (...)".
    std::string line;
    const auto deadline = Clock::now() + 20s;
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd fd{out[0], POLLIN, 0};
      if (poll(&fd, 1, 200) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    stdout_ = out[0];
    const size_t colon = line.find("127.0.0.1:");
    if (line.rfind("serving ", 0) == 0 && colon != std::string::npos) {
      port_ = std::atoi(line.c_str() + colon + 10);
      // Drains the rest of standard output (push lines) so the server never blocks on it.
      drain_ = std::thread([fd = stdout_] {
        char buffer[4096];
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
      });
      return;
    }
    waitForExit();
  }

  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitForExit();
    }
    if (drain_.joinable()) drain_.join();
    if (stdout_ >= 0) close(stdout_);
  }

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  int exitStatus() const { return exitStatus_; }
  std::string log() const { return readFile(log_); }

  // A line of /proc/<pid>/status, in kB.
  long statusKb(const char* field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
    }
    return -1;
  }

 private:
  void waitForExit() {
    int status = 0;
    // Up to 15 s for a clean stop, then it is killed.
    for (int i = 0; i < 1500; ++i) {
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (i == 1499) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      std::this_thread::sleep_for(10ms);
    }
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = 0;
  }

  fs::path log_;
  pid_t pid_ = 0;
  int port_ = 0;
  int stdout_ = -1;
  int exitStatus_ = -1;
  std::thread drain_;
};

// ---- clients -------------------------------------------------------------------------

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whatever the server sends until it closes or `timeout` passes.
std::string receive(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Connections that hang: each gets `head` when opened, then one byte of `drip` every
// `interval` (none when drip is empty), from a thread of their own. Records when the server
// closed each one.
class HangingClients {
 public:
  HangingClients(int port, int count, std::string head, std::string drip, std::chrono::milliseconds interval)
      : drip_(std::move(drip)), interval_(interval), opened_(Clock::now()) {
    for (int i = 0; i < count; ++i) {
      const int fd = connectLoopback(port);
      if (fd >= 0 && !head.empty()) sendAll(fd, head);
      fds_.push_back(fd);
    }
    closedAt_.assign(fds_.size(), std::nullopt);
    thread_ = std::thread([this] { run(); });
  }
  ~HangingClients() {
    stop_ = true;
    thread_.join();
    for (const int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }

  int connected() const {
    return static_cast<int>(std::count_if(fds_.begin(), fds_.end(), [](int fd) { return fd >= 0; }));
  }
  int open() {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(closedAt_.begin(), closedAt_.end(), std::nullopt));
  }
  // Seconds from opening until the server closed the last of them; nullopt while any is open.
  std::optional<double> allClosedAfter() {
    const std::lock_guard lock(mutex_);
    double latest = 0;
    for (const auto& t : closedAt_) {
      if (!t) return std::nullopt;
      latest = std::max(latest, std::chrono::duration<double>(*t - opened_).count());
    }
    return latest;
  }

 private:
  void run() {
    size_t sent = 0;
    auto nextDrip = Clock::now() + interval_;
    while (!stop_) {
      std::vector<pollfd> polls;
      for (const int fd : fds_) polls.push_back({fd, POLLIN, 0});
      poll(polls.data(), polls.size(), 20);
      {
        const std::lock_guard lock(mutex_);
        for (size_t i = 0; i < fds_.size(); ++i) {
          if (closedAt_[i] || fds_[i] < 0 || polls[i].revents == 0) continue;
          char buffer[4096];
          const ssize_t n = recv(fds_[i], buffer, sizeof buffer, MSG_DONTWAIT);
          if (n <= 0) closedAt_[i] = Clock::now();
        }
      }
      if (!drip_.empty() && Clock::now() >= nextDrip) {
        const char byte = drip_[sent % drip_.size()];
        ++sent;
        for (size_t i = 0; i < fds_.size(); ++i) {
          if (fds_[i] >= 0 && !closedAt_[i]) (void)send(fds_[i], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        nextDrip += interval_;
      }
    }
  }

  std::string drip_;
  std::chrono::milliseconds interval_;
  Clock::time_point opened_;
  std::vector<int> fds_;
  std::mutex mutex_;
  std::vector<std::optional<Clock::time_point>> closedAt_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Reply {
  int status = 0;
  json body;
};

// A device talking to the server over fresh connections of httplib's client.
class Device {
 public:
  explicit Device(int port) : port_(port) {}

  Reply post(const std::string& path, const json& body) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    client.set_tcp_nodelay(true);
    const auto res = client.Post(path.c_str(), body.dump(), "application/json");
    if (!res) return Reply{-1, json()};
    return Reply{res->status, json::parse(res->body, nullptr, false)};
  }

  json assertion(const std::string& uid, const json& challengeReply) {
    const std::string challenge = challengeReply.value("challenge", "");
    const auto m = key_.sign("webauthn.get", challenge, challengeReply.value("rpId", ""), "https://127.0.0.1");
    return json{{"uid", uid},
                {"challenge", challenge},
                {"keyHandle", base64urlEncodedString(bytesOf(key_.keyHandle()))},
                {"clientData", base64urlEncodedString(m.clientData)},
                {"authData", base64urlEncodedString(m.authData)},
                {"signData", base64urlEncodedString(m.signature)}};
  }

  Reply registerUser(const std::optional<std::string>& name, const std::optional<std::string>& code = std::nullopt) {
    json request = json::object();
    if (name) request["udata"] = *name;
    if (code) request["registerCode"] = *code;
    const Reply first = post("/registerRequest", request);
    if (first.status != 200) return first;
    const std::string challenge = first.body["challenge"];
    const auto m = key_.sign("webauthn.create", challenge, first.body["rp"]["id"], "https://127.0.0.1");
    json attest = {{"uid", first.body["uid"]},
                   {"keyHandle", base64urlEncodedString(bytesOf(key_.keyHandle()))},
                   {"challenge", challenge},
                   {"clientData", base64urlEncodedString(m.clientData)},
                   {"attestData", base64urlEncodedString(key_.attestationObject(m))}};
    if (code) attest["registerCode"] = *code;
    const Reply done = post("/registerAttest", attest);
    if (done.status == 200) uid_ = done.body.value("uid", "");
    return done;
  }

  Reply login() {
    const Reply first = post("/verifyRequest", {{"uid", uid_}});
    if (first.status != 200) return first;
    return post("/verifySign", assertion(uid_, first.body));
  }

  const std::string& uid() const { return uid_; }

  std::string registrationCode() {
    const Reply first = post("/registrationCodeRequest", {{"uid", uid_}});
    if (first.status != 200) return "";
    return post("/registrationCodeSign", assertion(uid_, first.body)).body.value("code", "");
  }

 private:
  int port_;
  TestDevice key_;
  std::string uid_;
};

// Rows of a table, read with a connection of the test's own.
int64_t rowCount(const fs::path& database, const char* table) {
  sqlite3* db = nullptr;
  int64_t count = -1;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* s = nullptr;
    const std::string sql = std::string("SELECT count(*) FROM ") + table;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      count = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return count;
}

uintmax_t sizeOnDisk(const fs::path& database) {
  uintmax_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    const auto size = fs::file_size(database.string() + suffix, ec);
    if (!ec && std::string(suffix) != "-shm") total += size;
  }
  return total;
}

// ---- the probe table -----------------------------------------------------------------

struct Probe {
  const char* name;
  std::vector<std::string> flags;  // for `orvane serve`, after --port and --db
  std::function<void(ServerProcess& server, const fs::path& database)> run;
};

// A login over fresh connections completes within `limit` seconds while `hanging` hangs.
void expectLoginWithin(Device& device, double limit) {
  const auto start = Clock::now();
  const Reply r = device.login();
  const double took = secondsSince(start);
  EXPECT_EQ(r.status, 200) << r.body.dump();
  EXPECT_LT(took, limit) << "a normal login took " << took << " s";
  std::cout << "  login took " << took << " s\n";
}

const std::string kSlowHead = "POST /verifyRequest HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";

const Probe kProbes[] = {
    {"SlowHeadsDelayNoOne",
     {},
     [](ServerProcess& server, const fs::path&) {
       Device device(server.port());
       ASSERT_EQ(device.registerUser("alice").status, 200);
       // Each sends a header byte a second: every single read is quick, the head never ends.
       HangingClients slow(server.port(), kHangingConnections, "P", kSlowHead, 1000ms);
       ASSERT_EQ(slow.connected(), kHangingConnections);
       std::this_thread::sleep_for(1500ms);
       ASSERT_EQ(slow.open(), kHangingConnections);
       expectLoginWithin(device, 3.0);
       // The head deadline (5 s from the accept) closes every one of them.
       const auto start = Clock::now();
       while (!slow.allClosedAfter() && secondsSince(start) < 15) std::this_thread::sleep_for(100ms);
       ASSERT_TRUE(slow.allClosedAfter()) << slow.open() << " still open";
       EXPECT_LT(*slow.allClosedAfter(), 5.0 + 4.0);
     }},
    {"IdleConnectionsDelayNoOne",
     {},
     [](ServerProcess& server, const fs::path&) {
       Device device(server.port());
       ASSERT_EQ(device.registerUser("alice").status, 200);
       // Half never send a byte; half send one request, read the reply and stay kept alive.
       HangingClients fresh(server.port(), kHangingConnections / 2, "", "", 1000ms);
       HangingClients kept(server.port(), kHangingConnections / 2, "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                           "", 1000ms);
       std::this_thread::sleep_for(500ms);
       ASSERT_EQ(fresh.open() + kept.open(), kHangingConnections);
       expectLoginWithin(device, 3.0);
       const auto start = Clock::now();
       while ((!fresh.allClosedAfter() || !kept.allClosedAfter()) && secondsSince(start) < 15) {
         std::this_thread::sleep_for(100ms);
       }
       // Idle 2 s after the reply; fresh ones get the head deadline of 5 s.
       ASSERT_TRUE(kept.allClosedAfter());
       EXPECT_LT(*kept.allClosedAfter(), 2.0 + 4.0);
       ASSERT_TRUE(fresh.allClosedAfter());
       EXPECT_LT(*fresh.allClosedAfter(), 5.0 + 4.0);
     }},
    {"SlowBodiesDelayNoOne",
     {"--body-timeout", "3"},
     [](ServerProcess& server, const fs::path&) {
       Device device(server.port());
       ASSERT_EQ(device.registerUser("alice").status, 200);
       HangingClients slow(server.port(), kHangingConnections,
                           "POST /verifyRequest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n{", " ",
                           500ms);
       std::this_thread::sleep_for(1000ms);
       ASSERT_EQ(slow.open(), kHangingConnections);
       expectLoginWithin(device, 3.0);
       const auto start = Clock::now();
       while (!slow.allClosedAfter() && secondsSince(start) < 15) std::this_thread::sleep_for(100ms);
       ASSERT_TRUE(slow.allClosedAfter());
       EXPECT_LT(*slow.allClosedAfter(), 3.0 + 4.0);
     }},
    {"ChunkedBodiesAreCutAtTheCap",
     {},
     [](ServerProcess& server, const fs::path&) {
       // Four clients at once each try to send 100 MB in chunks of 64 KiB.
       constexpr size_t kBody = 100u << 20;
       constexpr size_t kChunk = 64u << 10;
       const long before = server.statusKb("VmHWM:");
       struct Outcome {
         size_t sent = 0;
         std::string reply;
       };
       std::vector<Outcome> outcomes(4);
       std::vector<std::thread> senders;
       for (Outcome& outcome : outcomes) {
         senders.emplace_back([&server, &outcome] {
           const int fd = connectLoopback(server.port());
           timeval timeout{5, 0};
           setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
           sendAll(fd,
                   "POST /registerRequest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n");
           char size[16];
           std::snprintf(size, sizeof size, "%zx\r\n", kChunk);
           const std::string chunk = size + std::string(kChunk, ' ') + "\r\n";
           while (outcome.sent < kBody) {
             // The refusal may come while the body is still going out.
             pollfd p{fd, POLLIN, 0};
             if (poll(&p, 1, 0) > 0) break;
             if (!sendAll(fd, chunk)) break;
             outcome.sent += kChunk;
           }
           outcome.reply = receive(fd, 3000ms);
           close(fd);
         });
       }
       for (auto& t : senders) t.join();
       for (const Outcome& o : outcomes) {
         std::cout << "  sent " << (o.sent >> 10) << " KiB before the refusal\n";
         EXPECT_LT(o.sent, size_t{16} << 20);  // the socket buffers hold some MB; the server read 64 KiB
         EXPECT_EQ(o.reply.rfind("HTTP/1.1 413", 0), 0u) << o.reply;
         EXPECT_NE(o.reply.find("request body too large"), std::string::npos) << o.reply;
       }
       const long growth = server.statusKb("VmHWM:") - before;
       std::cout << "  peak memory grew by " << growth << " kB\n";
       EXPECT_LT(growth, 10 * 1024);
       // And a length over the cap is refused before a byte of the body is read.
       const int fd = connectLoopback(server.port());
       sendAll(fd, "POST /registerRequest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 104857600\r\n\r\n");
       const std::string reply = receive(fd, 3000ms);
       close(fd);
       EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
       // So is one announced with Expect: 100-continue, before the client sends it.
       const int asking = connectLoopback(server.port());
       sendAll(asking,
               "POST /registerRequest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 104857600\r\n"
               "Expect: 100-continue\r\n\r\n");
       const std::string answer = receive(asking, 3000ms);
       close(asking);
       EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
       // The server still serves.
       Device device(server.port());
       EXPECT_EQ(device.registerUser("after").status, 200);
     }},
    {"OneAddressHoldsAtMostItsShare",
     {"--max-connections-per-address", "8"},
     [](ServerProcess& server, const fs::path&) {
       Device device(server.port());
       ASSERT_EQ(device.registerUser("alice").status, 200);
       // The server frees a connection's slot just after its last reply, so on a loaded
       // machine the device's last connection may still hold one when the idle ones
       // arrive: then an idle one is refused and the ninth gets the freed slot. Another
       // round, once they are all gone, tells that race from a missing limit.
       std::string reply;
       for (int round = 0; round < 3 && reply.rfind("HTTP/1.1 503", 0) != 0; ++round) {
         std::this_thread::sleep_for(100ms);
         HangingClients idle(server.port(), 8, "", "", 1000ms);
         std::this_thread::sleep_for(300ms);
         const int ninth = connectLoopback(server.port());
         reply = receive(ninth, 3000ms);
         close(ninth);
       }
       EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply;
       EXPECT_NE(reply.find("too many connections from this address"), std::string::npos) << reply;
       // Once they are gone, the address is served again.
       const auto start = Clock::now();
       Reply r;
       while ((r = device.login()).status != 200 && secondsSince(start) < 5) std::this_thread::sleep_for(50ms);
       EXPECT_EQ(r.status, 200);
     }},
    {"FilesArePrivate",
     {"--secret-file"},  // the path is added by the test below
     [](ServerProcess& server, const fs::path& database) {
       Device device(server.port());
       const Reply registered = device.registerUser("alice");
       ASSERT_EQ(registered.status, 200);
       EXPECT_EQ(fileMode(database.parent_path()), 0700u);
       for (const char* suffix : {"", "-wal", "-shm"}) {
         SCOPED_TRACE(suffix);
         EXPECT_EQ(fileMode(database.string() + suffix), 0600u);
       }
       const fs::path secretFile = database.parent_path() / "secret";
       EXPECT_EQ(fileMode(secretFile), 0600u);
       const std::string secret = readFile(secretFile);
       ASSERT_EQ(secret.size(), 32u);
       EXPECT_EQ(rowCount(database, "settings WHERE name = 'token.secret'"), 0);
       // The token is signed with the file's secret.
       const std::string jwt = registered.body["jwt"];
       const size_t dot = jwt.rfind('.');
       unsigned char mac[32];
       unsigned macSize = 0;
       HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(jwt.data()), dot, mac, &macSize);
       EXPECT_EQ(jwt.substr(dot + 1), base64urlEncodedString(ByteSpan(mac, macSize)));
     }},
    {"GuessesGet429AfterTheLimit",
     {},
     [](ServerProcess& server, const fs::path&) {
       Device alice(server.port());
       ASSERT_EQ(alice.registerUser("alice").status, 200);
       const std::string code = alice.registrationCode();
       ASSERT_EQ(code.size(), 10u);
       Device guesser(server.port());
       // One code starts at most five registrations.
       for (int i = 0; i < 5; ++i) EXPECT_EQ(guesser.post("/registerRequest", {{"registerCode", code}}).status, 200);
       const Reply spent = guesser.post("/registerRequest", {{"registerCode", code}});
       EXPECT_EQ(spent.status, 429);
       EXPECT_EQ(spent.body.value("message", ""), "registration code was tried too many times; obtain a new one");
       // An address has five wrong codes a minute; that refusal was the first.
       for (int i = 0; i < 4; ++i) {
         const Reply wrong = guesser.post("/registerRequest", {{"registerCode", "000000000" + std::to_string(i)}});
         EXPECT_EQ(wrong.status, 401);
         EXPECT_EQ(wrong.body.value("message", ""), "unknown registration code");
       }
       const Reply limited = guesser.post("/registerRequest", {{"registerCode", "0000000009"}});
       EXPECT_EQ(limited.status, 429);
       EXPECT_EQ(limited.body.value("message", "")
                     .rfind("too many wrong registration codes from this address; try again in ", 0),
                 0u)
           << limited.body.dump();
       // Past the limit a good code gets the same answer: nothing is looked up.
       const std::string fresh = alice.registrationCode();
       EXPECT_EQ(guesser.post("/registerRequest", {{"registerCode", fresh}}).status, 429);
     }},
    {"FloodOfStartsLeavesTheDatabaseBounded",
     {"--starts-per-minute", "0", "--max-challenges", "1000", "--challenge-lifetime", "2", "--code-lifetime", "2",
      "--remote-session-ttl", "2", "--purge-interval", "1"},
     [](ServerProcess& server, const fs::path& database) {
       Device alice(server.port());
       ASSERT_EQ(alice.registerUser("alice").status, 200);
       const uintmax_t empty = sizeOnDisk(database);
       // Registrations need no account, remote sign-ins only a user's name.
       constexpr int kStarts = 5000;
       std::atomic<int> refused{0};
       std::atomic<int> finished{0};
       const auto start = Clock::now();
       std::vector<std::thread> flood;
       for (int t = 0; t < 4; ++t) {
         flood.emplace_back([&, t] {
           httplib::Client client("127.0.0.1", server.port());
           client.set_keep_alive(true);
           client.set_tcp_nodelay(true);
           const bool remote = t % 2 == 1;
           for (int i = 0; i < kStarts / 4; ++i) {
             const auto res = remote ? client.Post("/remoteLoginStart", R"({"username":"alice"})", "application/json")
                                     : client.Post("/registerRequest", "{}", "application/json");
             // Remote sign-ins for one name have limits of their own (429): the flood runs into
             // them by design, and what it leaves must still be purged.
             if (!res || (res->status != 200 && !(remote && res->status == 429))) ++refused;
           }
           ++finished;
         });
       }
       uintmax_t largest = 0;
       while (finished < 4) {
         largest = std::max(largest, sizeOnDisk(database));
         std::this_thread::sleep_for(20ms);
       }
       for (auto& t : flood) t.join();
       largest = std::max(largest, sizeOnDisk(database));
       EXPECT_EQ(refused, 0);
       const auto rows = [&database] {
         std::error_code ec;
         const auto wal = fs::file_size(database.string() + "-wal", ec);
         return std::to_string(rowCount(database, "challenges")) + " challenges, " + "wal " +
                std::to_string(ec ? 0 : wal >> 10) + " KiB, " + std::to_string(rowCount(database, "remote_sessions")) +
                " remote sessions, " + std::to_string(rowCount(database, "pushes")) + " pushes, " +
                std::to_string(sizeOnDisk(database) >> 10) + " KiB on disk";
       };
       std::cout << "  " << kStarts << " starts in " << secondsSince(start) << " s, at most " << (largest >> 10)
                 << " KiB on disk (" << (empty >> 10) << " KiB before): " << rows() << "\n";
       EXPECT_LE(rowCount(database, "challenges"), 1000);
       EXPECT_LT(largest, uintmax_t{4} << 20);
       // Two seconds of life, one interval of grace, one interval to the next purge: then
       // every row is gone and the space is given back.
       const auto purgeStart = Clock::now();
       const auto purged = [&database] {
         return rowCount(database, "challenges") == 0 && rowCount(database, "remote_sessions") == 0 &&
                rowCount(database, "pushes") == 0 && sizeOnDisk(database) < (uintmax_t{512} << 10);
       };
       while (!purged() && secondsSince(purgeStart) < 15) std::this_thread::sleep_for(250ms);
       std::cout << "  " << secondsSince(purgeStart) << " s later: " << rows() << "\n";
       EXPECT_TRUE(purged()) << rows();
     }},
    {"RepliesCarryNoSqliteText",
     {},
     [](ServerProcess& server, const fs::path& database) {
       Device device(server.port());
       ASSERT_EQ(device.registerUser("alice").status, 200);
       // Someone breaks the database under the running server.
       sqlite3* db = nullptr;
       ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
       sqlite3_busy_timeout(db, 5000);
       ASSERT_EQ(sqlite3_exec(db, "DROP TABLE challenges", nullptr, nullptr, nullptr), SQLITE_OK);
       sqlite3_close(db);
       // Every request that needs the table gets the same short message, with nothing of
       // the database's words.
       const std::pair<const char*, json> kRequests[] = {
           {"/registerRequest", json::object()},
           {"/verifyRequest", {{"uid", device.uid()}}},
           {"/registrationCodeRequest", {{"uid", device.uid()}}},
           {"/registerRequest", {{"udata", "bob"}}},
       };
       for (const auto& [path, body] : kRequests) {
         SCOPED_TRACE(path);
         const Reply r = device.post(path, body);
         EXPECT_EQ(r.status, 500);
         EXPECT_EQ(r.body, json({{"message", "internal server error"}}));
       }
       // What does not need it still works.
       EXPECT_EQ(device.post("/verifyRequest", {{"uid", "nobody"}}).status, 404);
       // The full text is in the server's log.
       EXPECT_NE(server.log().find("no such table: challenges"), std::string::npos) << server.log();
     }},
};

void PrintTo(const Probe& probe, std::ostream* out) { *out << probe.name; }

class ServerProbeTest : public ::testing::TestWithParam<Probe> {
 protected:
  void SetUp() override { dir_ = scratchFolder(); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_P(ServerProbeTest, HoldsUp) {
  const Probe& probe = GetParam();
  // The server makes the database's folder itself.
  const fs::path database = dir_ / "state" / "server.sqlite3";
  std::vector<std::string> flags = probe.flags;
  if (!flags.empty() && flags.back() == "--secret-file") flags.push_back((database.parent_path() / "secret").string());
  ServerProcess server(database, flags, dir_ / "server.log");
  ASSERT_TRUE(server.running()) << "exit " << server.exitStatus() << ": " << server.log();
  probe.run(server, database);
}

INSTANTIATE_TEST_SUITE_P(Probes, ServerProbeTest, ::testing::ValuesIn(kProbes),
                         [](const ::testing::TestParamInfo<Probe>& info) { return std::string(info.param.name); });

// Start-up refusals: a database or a secret file that other users may read.
TEST(ServerProbeStartTest, RefusesFilesOthersCanRead) {
  const fs::path dir = scratchFolder();
  const fs::path database = dir / "server.sqlite3";
  const fs::path log = dir / "server.log";
  { ASSERT_TRUE(ServerProcess(database, {}, log).running()); }

  struct Case {
    const char* name;
    fs::path file;
    unsigned mode;
    std::vector<std::string> flags;
    std::string message;
  };
  const fs::path wal = database.string() + "-wal";
  const fs::path secret = dir / "secret";
  std::ofstream(wal).close();
  std::ofstream(secret) << std::string(32, 's');
  const Case kCases[] = {
      {"world-readable database",
       database,
       0644,
       {},
       "database file " + database.string() + " can be read or written by other users (mode 0644)"},
      {"group-readable log file",
       wal,
       0640,
       {},
       "database file " + wal.string() + " can be read or written by other users (mode 0640)"},
      {"world-readable secret file",
       secret,
       0604,
       {"--secret-file", secret.string()},
       "secret file " + secret.string() + " can be read or written by other users (mode 0604)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& f : {database, wal, secret}) ::chmod(f.c_str(), 0600);
    ::chmod(c.file.c_str(), c.mode);
    ServerProcess server(database, c.flags, log);
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.exitStatus(), 1);
    EXPECT_NE(server.log().find(c.message), std::string::npos) << server.log();
    EXPECT_NE(server.log().find("chmod 600 " + c.file.string()), std::string::npos) << server.log();
  }
  for (const fs::path& f : {database, wal, secret}) ::chmod(f.c_str(), 0600);
  EXPECT_TRUE(ServerProcess(database, {"--secret-file", secret.string()}, log).running());
  fs::remove_all(dir);
}

// --database names the engine and the file; it keeps the same file --db does, and what it
// cannot use stops the server before it starts, with what to give instead.
TEST(ServerProbeStartTest, DatabaseOptionNamesTheEngine) {
  const fs::path dir = scratchFolder();
  const fs::path database = dir / "state" / "server.sqlite3";
  const fs::path log = dir / "server.log";
  {
    ServerProcess server({}, {"--database", "sqlite:" + database.string()}, log);
    ASSERT_TRUE(server.running()) << server.log();
    EXPECT_EQ(Device(server.port()).registerUser("alice").status, 200);
  }
  EXPECT_EQ(fs::status(database).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  {
    ServerProcess server(database, {}, log);
    ASSERT_TRUE(server.running()) << server.log();
    EXPECT_EQ(Device(server.port()).registerUser("alice").status, 409) << "the same file: alice is there";
  }

  struct Case {
    const char* name;
    fs::path db;
    std::vector<std::string> flags;
    const char* message;
  };
  const Case kCases[] = {
      {"no engine", {}, {"--database", database.string()}, "names no engine; give sqlite:PATH"},
      {"a URI libpq cannot read", {}, {"--database", "postgresql://orvane@db/orvane?colour=blue"}, "cannot be read"},
      {"a PostgreSQL out of reach",
       {},
       {"--database", "postgresql:///orvane?host=" + (dir / "nowhere").string()},
       "cannot connect to the database"},
      {"a pool of none", {}, {"--database-pool", "0"}, "--database-pool"},
      {"both options", database, {"--database", "sqlite:" + database.string()}, "excludes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(c.db, c.flags, log);
    EXPECT_FALSE(server.running());
    EXPECT_NE(server.exitStatus(), 0);
    EXPECT_NE(server.log().find(c.message), std::string::npos) << server.log();
  }
  fs::remove_all(dir);
}

// `orvane serve --database postgresql://...` keeps its state in that database: a second
// server on it finds what the first kept.
TEST(ServerProbeStartTest, ServesFromAPostgresDatabase) {
  auto cluster = server::testing::PostgresCluster::start();
  ASSERT_TRUE(cluster.ok()) << cluster.error().message;
  auto uri = cluster.value()->createDatabase();
  ASSERT_TRUE(uri.ok()) << uri.error().message;
  const fs::path dir = scratchFolder();
  const fs::path log = dir / "server.log";
  const std::pair<int, int> kRuns[] = {{200, 0}, {409, 1}};  // alice's registration; then she is there
  for (const auto& [status, run] : kRuns) {
    SCOPED_TRACE(run);
    ServerProcess server({}, {"--database", uri.value(), "--database-pool", "2"}, log);
    ASSERT_TRUE(server.running()) << server.log();
    EXPECT_EQ(Device(server.port()).registerUser("alice").status, status);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvane
