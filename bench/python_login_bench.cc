// SPDX-License-Identifier: Apache-2.0
// A login through the Python package against the same login through the C++ interface, in
// one run: one reference server, one account, one state folder. The C++ logins run here
// (Client::login().wait()); the Python ones in a python3 child (client.login(), timed there
// around the call alone, so neither the pipe nor the interpreter's start is counted). Their
// samples alternate, so the machine's load falls on both alike. Goal: the Python median at
// most 1.1 x the C++ one: the wrapper (ctypes calls, a response handle, a dataclass) should
// add nothing that matters beside a login's exchanges and signature.
//
// Usage: bench_python_login [LOGINS]   (default 500 of each)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "orvane/client.h"
#include "orvane/platform.h"
#include "server/auth_server.h"

extern char** environ;

namespace {

using namespace orvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Summary {
  double median = 0, p99 = 0;
};

Summary summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

// The python3 child, spoken to over two pipes.
class Child {
 public:
  bool start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) return false;
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    return to_ != nullptr && from_ != nullptr;
  }
  // One login in the child: its time in microseconds, or a negative number when it failed.
  double login() {
    if (std::fputs("login\n", to_) < 0 || std::fflush(to_) != 0) return -1;
    char line[64];
    if (std::fgets(line, sizeof line, from_) == nullptr) return -1;
    return std::strtod(line, nullptr) / 1000.0;
  }
  int stop() {
    if (to_ != nullptr) std::fclose(to_);
    if (from_ != nullptr) std::fclose(from_);
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    return status;
  }

 private:
  pid_t pid_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;
  const std::string tag = std::to_string(::getpid());
  const fs::path scratch = fs::temp_directory_path() / ("orvane-bench-python-" + tag);
  const fs::path serverDir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  fs::create_directories(scratch);

  const fs::path database = serverDir / ("orvane-bench-python-server-" + tag + ".sqlite3");
  AuthServer::Options options;
  options.database = database;
  auto started = AuthServer::start(options);
  if (!started.ok()) {
    std::fprintf(stderr, "server: %s\n", started.error().message.c_str());
    return 1;
  }
  auto server = std::move(started).value();

  Client client({.clientId = "bench",
                 .baseURL = server->baseURL(),
                 .stateDirectory = scratch / "device",
                 .userCheck = makeFixedUserCheck(UserCheckOutcome::approved)});
  if (const auto r = client.registerUser(RegisterOptions{.username = "bench-python"}).wait(); !r.success) {
    std::fprintf(stderr, "register: %s\n", r.errorMessage.c_str());
    return 1;
  }

  Child python;
  if (!python.start(
          {ORVANE_PYTHON3, ORVANE_PYTHON_CHILD, server->baseURL(), (scratch / "device").string()},
          {"PYTHONPATH=" ORVANE_PYTHON_DIR, "ORVANE_LIBRARY=" ORVANE_PYTHON_LIBRARY, "PYTHONDONTWRITEBYTECODE=1"})) {
    std::fprintf(stderr, "could not start %s (Debian package python3)\n", ORVANE_PYTHON3);
    return 1;
  }
  // A first login each, so neither pays for a connection or a cache the other found warm.
  client.login().wait();
  if (python.login() < 0) {
    std::fprintf(stderr, "the Python login failed (see above)\n");
    python.stop();
    return 1;
  }

  std::vector<double> cxx, py;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    const LoginResponse r = client.login().wait();
    cxx.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    const double p = python.login();
    if (!r.success || p < 0) {
      std::fprintf(stderr, "login failed: %s\n", r.success ? "in Python" : r.errorMessage.c_str());
      python.stop();
      return 1;
    }
    py.push_back(p);
  }
  python.stop();
  fs::remove_all(scratch);
  fs::remove(database);

  const Summary c = summarize(cxx), p = summarize(py);
  std::printf("%-36s %10s %10s\n", "login, microseconds", "median", "p99");
  std::printf("%-36s %10.0f %10.0f\n", "C++ (Client::login().wait())", c.median, c.p99);
  std::printf("%-36s %10.0f %10.0f\n", "Python (orvane.Client.login())", p.median, p.p99);
  std::printf("%-36s %10.2f %10.2f   goal: median <= 1.10\n", "ratio Python / C++", p.median / c.median, p.p99 / c.p99);
  return 0;
}
