// SPDX-License-Identifier: Apache-2.0
// Two instances side by side: two Clients, each with its own state folder and its own
// reference server on loopback, log in on a thread each, against one Client alone on one
// thread doing the same. The two share nothing but the process, so they should wait on
// nothing of each other: the pair should give twice the logins per second of one, less what
// the cores cannot give, since the servers' work runs on the same cores as the clients'.
// Each row says where the CPU went (the clients' threads, the servers' threads, the
// machine's other work), and the last lines give the ratio those cores allow beside the one
// measured, and how much longer a login waited on something other than a core with the other
// instance running: about one login's latency if the two took turns, near 0 if not. The one
// and the two runs alternate, so a neighbour's load moves both alike.
//
// Usage: bench_instances [LOGINS] [ROUNDS]   (default 500 logins per instance in each run,
//                                             3 rounds of both runs)

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvane/client.h"
#include "orvane/platform.h"
#include "server/auth_server.h"

namespace {

using namespace orvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Threads inherit their creator's name, so naming the thread that starts a server marks
// every thread the server makes later; the bench tells the servers' CPU from the clients'
// by it.
constexpr const char* kServerThread = "bench-server";
constexpr const char* kClientThread = "bench-client";

void nameThisThread(const char* name) { prctl(PR_SET_NAME, name, 0, 0, 0); }

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// For each live thread of this process: whether it is the servers', and the seconds it has
// spent on a core and runnable waiting for one (/proc/.../schedstat).
struct ThreadTime {
  bool server = false;
  double onCore = 0, waitingForCore = 0;
};

std::map<long, ThreadTime> threadTimes() {
  std::map<long, ThreadTime> times;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(entry.path() / "comm"), schedstat(entry.path() / "schedstat");
    std::string name;
    std::getline(comm, name);
    double run = 0, wait = 0;
    if (!(schedstat >> run >> wait)) continue;
    times[std::atol(entry.path().filename().c_str())] = {name == kServerThread, 1e-9 * run, 1e-9 * wait};
  }
  return times;
}

// The machine's busy and total CPU seconds, all processes, from /proc/stat.
struct MachineTime {
  double busy = 0, total = 0;
};

MachineTime machineTime() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  std::array<double, 8> f{};  // user nice system idle iowait irq softirq steal
  for (auto& v : f) in >> v;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double total = (f[0] + f[1] + f[2] + f[3] + f[4] + f[5] + f[6] + f[7]) / tick;
  return {total - (f[3] + f[4]) / tick, total};
}

// Where the cores went over a stretch of wall time.
struct Cores {
  double wall = 0;     // seconds
  double process = 0;  // CPU seconds, clients and servers
  double servers = 0;  // of which the servers' threads (those still alive at the end)
  double others = 0;   // the machine's other processes
  // Summed over this process's threads (those still alive at the end): on a core, and
  // runnable but waiting for one.
  double onCore = 0, waitingForCore = 0;
};

class CoreMeter {
 public:
  CoreMeter() : wall_(Clock::now()), process_(processCpuSeconds()), threads_(threadTimes()), machine_(machineTime()) {}

  Cores read() const {
    Cores c;
    c.wall = std::chrono::duration<double>(Clock::now() - wall_).count();
    c.process = processCpuSeconds() - process_;
    for (const auto& [tid, now] : threadTimes()) {
      const auto found = threads_.find(tid);
      const ThreadTime before = found == threads_.end() ? ThreadTime{} : found->second;
      if (now.server) c.servers += now.onCore - before.onCore;
      c.onCore += now.onCore - before.onCore;
      c.waitingForCore += now.waitingForCore - before.waitingForCore;
    }
    const MachineTime m = machineTime();
    c.others = std::max(0.0, (m.busy - machine_.busy) - c.process);
    return c;
  }

 private:
  Clock::time_point wall_;
  double process_;
  std::map<long, ThreadTime> threads_;
  MachineTime machine_;
};

// This thread's seconds on a core and waiting for one.
ThreadTime ownTime() {
  std::ifstream schedstat("/proc/thread-self/schedstat");
  double run = 0, wait = 0;
  schedstat >> run >> wait;
  return {false, 1e-9 * run, 1e-9 * wait};
}

struct Run {
  long logins = 0;
  double pipelineSeconds = 0;  // wall time times the instances logging in
  long errors = 0;
  std::string firstError;
  Cores cores;

  void add(const Run& other) {
    logins += other.logins;
    errors += other.errors;
    if (firstError.empty()) firstError = other.firstError;
    cores.wall += other.cores.wall;
    cores.process += other.cores.process;
    cores.servers += other.cores.servers;
    cores.others += other.cores.others;
    cores.onCore += other.cores.onCore;
    cores.waitingForCore += other.cores.waitingForCore;
    pipelineSeconds += other.pipelineSeconds;
  }
  double rate() const { return cores.wall > 0 ? static_cast<double>(logins) / cores.wall : 0; }
  // Per login, in microseconds: its latency, and of it the time its threads spent on a core
  // and waiting for one. What is left the login spent waiting on neither: on a timer or on a
  // lock (it goes below 0 where the threads of one login overlap, the figure that counts is
  // how it moves). Sharing nothing with the other instance, a login should not wait longer
  // on anything but the cores when the other one runs; made to take turns, each would wait
  // here about one login of the other.
  double perLogin(double seconds) const { return logins > 0 ? 1e6 * seconds / static_cast<double>(logins) : 0; }
  double latency() const { return perLogin(pipelineSeconds); }
  double waitingOnNeither() const { return latency() - perLogin(cores.onCore + cores.waitingForCore); }
};

// Each of `clients` logs in `n` times on a thread of its own, all starting together.
Run loginsSideBySide(const std::vector<Client*>& clients, int n) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<Run> perThread(clients.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < clients.size(); ++i) {
    threads.emplace_back([&, i] {
      nameThisThread(kClientThread);
      ++ready;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      Run& mine = perThread[i];
      const ThreadTime begin = ownTime();
      for (int k = 0; k < n; ++k) {
        const LoginResponse r = clients[i]->login().wait();
        if (r.success) {
          ++mine.logins;
        } else if (mine.errors++ == 0) {
          mine.firstError = r.errorMessage;
        }
      }
      // This thread ends before the meter reads the live ones, so it counts itself.
      const ThreadTime end = ownTime();
      mine.cores.onCore = end.onCore - begin.onCore;
      mine.cores.waitingForCore = end.waitingForCore - begin.waitingForCore;
    });
  }
  while (ready.load() < static_cast<int>(clients.size())) std::this_thread::yield();
  const CoreMeter meter;
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  Run total;
  total.cores = meter.read();
  total.pipelineSeconds = total.cores.wall * static_cast<double>(clients.size());
  for (const auto& r : perThread) {
    total.logins += r.logins;
    total.errors += r.errors;
    if (total.firstError.empty()) total.firstError = r.firstError;
    total.cores.onCore += r.cores.onCore;
    total.cores.waitingForCore += r.cores.waitingForCore;
  }
  return total;
}

void printRow(const char* name, const Run& r, double cores) {
  const double busy = r.cores.wall > 0 ? 1.0 / r.cores.wall : 0;
  std::printf("%-26s %9.0f %6ld %8.0f %8.0f %8.0f %8.0f %8.2f %8.2f %8.2f %8.2f\n", name, r.rate(), r.errors,
              r.latency(), r.perLogin(r.cores.onCore), r.perLogin(r.cores.waitingForCore), r.waitingOnNeither(),
              (r.cores.process - r.cores.servers) * busy, r.cores.servers * busy, r.cores.others * busy,
              std::max(0.0, cores - (r.cores.process + r.cores.others) * busy));
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const double cores = std::max(1u, std::thread::hardware_concurrency());
  const fs::path scratch = fs::temp_directory_path() / ("orvane-bench-instances-" + std::to_string(::getpid()));
  fs::create_directories(scratch);

  // Two servers, each with its own database, started from a thread named for them.
  std::vector<std::unique_ptr<AuthServer>> servers;
  nameThisThread(kServerThread);
  for (const char* name : {"a", "b"}) {
    AuthServer::Options options;
    options.database = scratch / (std::string("server-") + name + ".sqlite3");
    auto started = AuthServer::start(options);
    if (!started.ok()) {
      std::fprintf(stderr, "server %s: %s\n", name, started.error().message.c_str());
      return 1;
    }
    servers.push_back(std::move(started).value());
  }
  nameThisThread(kClientThread);

  // Two instances, each with its own state folder and server, registered once.
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < servers.size(); ++i) {
    const std::string name = i == 0 ? "a" : "b";
    clients.push_back(
        std::make_unique<Client>(ClientConfig{.clientId = "bench",
                                              .baseURL = servers[i]->baseURL(),
                                              .stateDirectory = scratch / ("state-" + name),
                                              .userCheck = makeFixedUserCheck(UserCheckOutcome::approved)}));
    const RegisterResponse r = clients.back()->registerUser(RegisterOptions{.username = "bench-" + name}).wait();
    if (!r.success) {
      std::fprintf(stderr, "register %s: %s\n", name.c_str(), r.errorMessage.c_str());
      return 1;
    }
  }
  // A first login each, so neither run pays for a connection or a cache the other found warm.
  for (auto& c : clients) c->login().wait();

  Run one, two;
  for (int round = 0; round < rounds; ++round) {
    one.add(loginsSideBySide({clients[0].get()}, n));
    two.add(loginsSideBySide({clients[0].get(), clients[1].get()}, n));
  }

  for (auto& s : servers) s->stop();

  std::printf(
      "%d logins per instance per run, %d rounds, %.0f cores shared by the clients, the servers on "
      "loopback and the machine's other work\n",
      n, rounds, cores);
  std::printf("%-26s %9s %6s %35s %35s\n", "", "", "", "per login, us: ------------------",
              "cores: ---------------------------");
  std::printf("%-26s %9s %6s %8s %8s %8s %8s %8s %8s %8s %8s\n", "", "logins/s", "errors", "latency", "on core",
              "wait cpu", "neither", "clients", "servers", "others", "idle");
  printRow("one instance, one thread", one, cores);
  printRow("two instances, two threads", two, cores);
  std::printf(
      "(on core and wait cpu: every thread of the process, summed; neither: the rest of the latency, "
      "waits on no core, as on a lock, and below 0 where a login's threads overlap. Cores: CPU seconds per wall "
      "second, the others being the "
      "machine's other processes)\n");
  // One instance keeps `perPipeline` cores busy, its client and its server together; two
  // need twice that. On idle cores the pair can then reach min(2, cores / perPipeline); on a
  // shared machine, what the others take in the same run comes off first.
  const double perPipeline = one.cores.wall > 0 ? one.cores.process / one.cores.wall : 0;
  const double serverShare = one.cores.wall > 0 ? one.cores.servers / one.cores.wall : 0;
  const double left = cores - (two.cores.wall > 0 ? two.cores.others / two.cores.wall : 0);
  std::printf("%-26s %9.2f   (ideal 2.0 on idle cores)\n", "two instances / one", two.rate() / one.rate());
  std::printf(
      "%-26s %9.2f cores (%.2f client, %.2f server); two need %.2f of the %.0f cores, %.2f of which the "
      "others left them: ratio the cores allow %.2f\n",
      "one instance keeps busy", perPipeline, perPipeline - serverShare, serverShare, 2 * perPipeline, cores, left,
      perPipeline > 0 ? std::min(2.0, left / perPipeline) : 2.0);
  std::printf(
      "%-26s %9.0f us per login with two (%.0f with one): near 0 when the instances wait on nothing of "
      "each other\n",
      "waiting on neither grows", two.waitingOnNeither() - one.waitingOnNeither(), one.waitingOnNeither());
  if (!one.firstError.empty()) std::printf("first error, one instance: %s\n", one.firstError.c_str());
  if (!two.firstError.empty()) std::printf("first error, two instances: %s\n", two.firstError.c_str());

  clients.clear();
  servers.clear();
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return one.errors == 0 && two.errors == 0 ? 0 : 1;
}
