// SPDX-License-Identifier: Apache-2.0
// The reference server's capacity: 32 devices logging in at once, each its own state folder
// (settings store and key file), HTTP client and thread, logging in over and over for a
// fixed time; once alone, once while 64 idle connections are held open against the server
// (any the server closes is opened again at once, as an attacker would). Prints logins per
// second and the p99 login time of both runs. Target: the idle connections cost at most
// 10 % of the throughput (ratio >= 0.90).
//
//   bench_server_capacity [SECONDS]   (default 10 per run)
//
// The devices use the library's ceremonies directly (src/ceremony), since the OrvaneAPI
// facade is one client per process. Their state and the server's database live in /dev/shm
// when there is one, so that what is measured is the server and not the disk.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ceremony/ceremonies.h"
#include "http/http_client.h"
#include "orvane/orvane.h"
#include "server/auth_server.h"
#include "server/test_socket.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;
using server::testing::connectLoopback;

constexpr int kDevices = 32;
constexpr int kIdleConnections = 64;

struct Device {
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<KeyLayer> keys;
  std::shared_ptr<OrvaneHttpClient> http;

  CeremonyContext context() const {
    return CeremonyContext{settings, keyBackendOf(keys), http, [] { return std::string("https://127.0.0.1"); },
                           nullptr};
  }
};

template <typename Record, typename Start>
Record await(Start start) {
  auto promise = std::make_shared<std::promise<Record>>();
  auto future = promise->get_future();
  start([promise](Record r) { promise->set_value(std::move(r)); });
  return future.get();
}

struct Run {
  double loginsPerSecond = 0;
  double p99Ms = 0;
  double medianMs = 0;
  // Percentiles count logins, so a device that is starved adds few of them: these show it.
  double slowestMs = 0;
  size_t fewestPerDevice = 0;
  int failures = 0;
  int reopened = 0;  // idle connections the server closed and the holder opened again
};

// Every device logs in, one login after another, until the time is up.
Run loginsFor(std::vector<Device>& devices, std::chrono::seconds length) {
  std::vector<std::vector<double>> times(devices.size());
  std::atomic<int> failures{0};
  const auto end = Clock::now() + length;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < devices.size(); ++i) {
    threads.emplace_back([&, i] {
      const CeremonyContext context = devices[i].context();
      while (Clock::now() < end) {
        const auto start = Clock::now();
        const LoginResponse r = await<LoginResponse>([&](auto done) { loginCeremony(context, std::move(done)); });
        if (!r.success) {
          ++failures;
          continue;
        }
        times[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  Run run;
  run.fewestPerDevice = times.empty() ? 0 : times[0].size();
  for (const auto& t : times) {
    all.insert(all.end(), t.begin(), t.end());
    run.fewestPerDevice = std::min(run.fewestPerDevice, t.size());
  }
  std::sort(all.begin(), all.end());
  run.failures = failures;
  if (!all.empty()) {
    run.loginsPerSecond = static_cast<double>(all.size()) / static_cast<double>(length.count());
    run.medianMs = all[all.size() / 2];
    run.p99Ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    run.slowestMs = all.back();
  }
  return run;
}

// Holds `count` connections open, half of them never sending a byte and half kept alive
// after one request, and opens a new one whenever the server closes one.
class IdleHolder {
 public:
  IdleHolder(int port, int count) : port_(port) {
    for (int i = 0; i < count; ++i) fds_.push_back(open(i));
    thread_ = std::thread([this] { hold(); });
  }
  ~IdleHolder() {
    stop_ = true;
    thread_.join();
    for (const int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  int reopened() const { return reopened_; }

 private:
  int open(size_t i) {
    const int fd = connectLoopback(port_);
    if (fd >= 0 && i % 2 == 1) {
      static const char kRequest[] = "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      (void)!send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL);
    }
    return fd;
  }

  void hold() {
    while (!stop_) {
      std::vector<pollfd> polls;
      for (const int fd : fds_) polls.push_back({fd, POLLIN, 0});
      poll(polls.data(), polls.size(), 20);
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (polls[i].revents == 0 && fds_[i] >= 0) continue;
        char buffer[4096];
        if (fds_[i] >= 0 && recv(fds_[i], buffer, sizeof buffer, MSG_DONTWAIT) > 0) continue;  // a reply
        if (fds_[i] >= 0) close(fds_[i]);
        fds_[i] = open(i);
        ++reopened_;
      }
    }
  }

  int port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds length(argc > 1 ? std::max(1, std::atoi(argv[1])) : 10);
  const std::string tag = std::to_string(::getpid());
  const fs::path root =
      (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) / ("orvane-bench-capacity-" + tag);
  fs::create_directories(root);

  AuthServer::Options options;
  options.database = root / "server" / "server.sqlite3";
  // The devices all come from loopback, one address.
  options.limits.startsPerMinute = 0;
  auto started = AuthServer::start(options);
  if (!started.ok()) {
    std::fprintf(stderr, "server: %s\n", started.error().message.c_str());
    return 1;
  }
  const auto server = std::move(started).value();
  const std::string base = server->baseURL();

  std::vector<Device> devices(kDevices);
  for (int i = 0; i < kDevices; ++i) {
    const fs::path folder = root / ("device-" + std::to_string(i));
    fs::create_directories(folder);
    Device& d = devices[static_cast<size_t>(i)];
    d.settings = makeSqliteSettingsStore(folder / "settings.sqlite3");
    d.keys = makeSoftwareKeyLayer(folder / "keys.sqlite3", makeFixedUserCheck(UserCheckOutcome::approved));
    d.http = std::make_shared<OrvaneHttpClient>(HttpConfiguration{[base] { return std::optional<std::string>(base); },
                                                                  [] { return std::optional<std::string>("bench"); }});
    const auto r = await<RegisterResponse>([&](auto done) {
      registerCeremony(d.context(), std::nullopt, "device-" + std::to_string(i), std::move(done));
    });
    if (!r.success) {
      std::fprintf(stderr, "register device %d: %s\n", i, r.errorMessage.c_str());
      return 1;
    }
  }

  (void)loginsFor(devices, std::chrono::seconds(1));  // warm-up: connections, pages, threads
  const Run alone = loginsFor(devices, length);
  Run held;
  {
    IdleHolder idle(server->port(), kIdleConnections);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    held = loginsFor(devices, length);
    held.reopened = idle.reopened();
  }

  std::printf("%d devices logging in at once for %lld s per run; server database and device state in %s\n", kDevices,
              static_cast<long long>(length.count()), root.parent_path().c_str());
  std::printf("%-36s %10s %10s %10s %10s %8s %8s\n", "", "logins/s", "median ms", "p99 ms", "max ms", "fewest",
              "failed");
  for (const auto& [name, run] : {std::pair{"alone", alone}, std::pair{"with 64 idle connections held open", held}}) {
    std::printf("%-36s %10.1f %10.1f %10.1f %10.1f %8zu %8d\n", name, run.loginsPerSecond, run.medianMs, run.p99Ms,
                run.slowestMs, run.fewestPerDevice, run.failures);
  }
  std::printf("%-36s %10.2f %21.2f   (target: throughput ratio >= 0.90)\n", "ratio (idle / alone)",
              alone.loginsPerSecond > 0 ? held.loginsPerSecond / alone.loginsPerSecond : 0,
              alone.p99Ms > 0 ? held.p99Ms / alone.p99Ms : 0);
  std::printf("(\"fewest\": the logins of the device that completed fewest in the run)\n");
  std::printf("(the server closed %d idle connections during the run, each opened again at once)\n", held.reopened);

  server->stop();
  devices.clear();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return alone.failures + held.failures == 0 ? 0 : 1;
}
