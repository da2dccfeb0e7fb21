// SPDX-License-Identifier: Apache-2.0
#pragma once
// Servers as separate processes, for the tests and benches that must see a server from
// outside: `orvane serve` (and any other program that prints its port or base URL on its
// first line of standard output), and the CPU time a process and its children have used,
// read from /proc. Everything started here is stopped by its pid, never by name.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvane::server::testing {

// One child process whose first line of output names where it listens.
class ServedProcess {
 public:
  ServedProcess() = default;
  ServedProcess(const ServedProcess&) = delete;
  ServedProcess& operator=(const ServedProcess&) = delete;
  ServedProcess(ServedProcess&& other) noexcept { *this = std::move(other); }
  ServedProcess& operator=(ServedProcess&& other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(port_, other.port_);
    std::swap(error_, other.error_);
    return *this;
  }
  ~ServedProcess() { stop(); }

  // Starts `argv` with `env` added to this process's environment, its standard error to
  // `errorLog`, and waits (up to `patience`) for the first line of its output, from which
  // the port is read: the number after the last ':' of "…http://HOST:PORT…", or the line
  // itself when it is a number. False, with error() saying why, when it exited or said
  // nothing usable in time.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::filesystem::path& errorLog,
             std::chrono::milliseconds patience = std::chrono::milliseconds(15000)) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return fail("pipe: " + std::string(std::strerror(errno)));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> environment(env);
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      pid_ = -1;
      return fail("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    // The first line, read with a deadline; the rest of the output is left in the pipe,
    // which the process does not fill (it prints one line).
    std::string line;
    const auto end = std::chrono::steady_clock::now() + patience;
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      char buffer[256];
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n > 0) {
        line.append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    outFd_ = out[0];
    const auto newline = line.find('\n');
    if (newline == std::string::npos) {
      stop();
      return fail(argv[0] + " printed no address; its standard error is in " + errorLog.string());
    }
    line.resize(newline);
    port_ = portIn(line);
    if (port_ <= 0) {
      stop();
      return fail(argv[0] + " printed \"" + line + "\", which names no port");
    }
    return true;
  }

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& error() const { return error_; }

  // SIGTERM, then SIGKILL when it has not exited within `patience`; reaps it. Idempotent.
  void stop(std::chrono::milliseconds patience = std::chrono::milliseconds(5000)) { end(SIGTERM, patience); }
  // SIGKILL at once, as a crash of the machine under it would end it; reaps it.
  void kill() { end(SIGKILL, std::chrono::milliseconds(0)); }

 private:
  static int portIn(const std::string& line) {
    const auto scheme = line.find("://");
    std::string rest = line;
    if (scheme != std::string::npos) {
      rest = line.substr(scheme + 3);
      rest = rest.substr(0, rest.find_first_of(" /)"));
      const auto colon = rest.rfind(':');
      if (colon == std::string::npos) return -1;
      rest = rest.substr(colon + 1);
    }
    char* stop = nullptr;
    const long port = std::strtol(rest.c_str(), &stop, 10);
    return stop != rest.c_str() && port > 0 && port < 65536 ? static_cast<int>(port) : -1;
  }

  void end(int signal, std::chrono::milliseconds patience) {
    if (pid_ > 0) {
      ::kill(pid_, signal);
      int status = 0;
      const auto deadline = std::chrono::steady_clock::now() + patience;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          ::kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      pid_ = -1;
    }
    if (outFd_ >= 0) {
      close(outFd_);
      outFd_ = -1;
    }
  }

  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int port_ = 0;
  std::string error_;
};

// CPU time in microseconds from /proc/PID/stat: user + system of the process (all its
// threads), and with `reapedChildren`, of the children it has waited for too.
inline std::optional<double> cpuMicros(pid_t pid, bool reapedChildren = false) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  // Fields from the state (3rd of the line): utime 14, stime 15, cutime 16, cstime 17.
  if (f.size() < 15) return std::nullopt;
  double ticks = std::stod(f[11]) + std::stod(f[12]);
  if (reapedChildren) ticks += std::stod(f[13]) + std::stod(f[14]);
  return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The parent of `pid`, from /proc; -1 when it is gone.
inline pid_t parentOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}

// The CPU of a process and of all its children, those alive and those it has reaped:
// PostgreSQL's postmaster forks a backend per connection and its helpers.
inline double treeCpuMicros(pid_t root) {
  double total = cpuMicros(root, true).value_or(0);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid != root && parentOf(pid) == root) total += cpuMicros(pid).value_or(0);
  }
  return total;
}

}  // namespace orvane::server::testing
