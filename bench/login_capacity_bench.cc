// SPDX-License-Identifier: Apache-2.0
// The reference server's capacity: 32 devices (32 state folders, one client thread each)
// log in as fast as they can for a bounded time against one server on loopback. Beside it,
// in the same run, the ceiling: the same 32 threads doing bare POST pairs to the server's
// no-op endpoint plus one ECDSA verification each. Target: logins per second at least
// 0.5 x the ceiling's pairs per second, no failed login, and afterwards every device's
// counter on the server equal to its logins (plus the registration's 1). Each row also
// gives the CPU the process (clients and server together) spent per operation, which a
// neighbour's load on a shared machine moves less than the rates. A third row runs the
// login bench's floor (the pair plus a signature, a verification and the two durable writes
// on the device) on the same threads, to show how much of the gap is work a login must do.
//
// Usage: bench_login_capacity [SECONDS]   (default 20, for each of the three runs)

#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "keystore/account_state.h"
#include "login_support.h"
#include "platform/settings_keys.h"
#include "server/auth_server.h"

namespace {

using namespace orvane;
using namespace orvane::bench;

constexpr int kDevices = 32;

struct Tally {
  std::mutex mutex;
  std::vector<double> samples;
  long errors = 0;
  std::string firstError;
  double cpuPerOperation = 0;  // microseconds of this process's CPU, every thread's
};

// The process's CPU time so far (user and system, all threads), in microseconds. On a
// machine shared with other work, the wall-clock rates move with the neighbours' load;
// the CPU each operation costs moves much less.
double processCpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return 1e6 * static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Runs `one` on kDevices threads until `seconds` have passed; `one(i)` answers its error
// text, empty on success. Answers the operations per second.
template <typename One>
double hammer(double seconds, Tally& tally, One one) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const double cpuBegin = processCpuMicros();
  const auto begin = Clock::now();
  for (int i = 0; i < kDevices; ++i) {
    threads.emplace_back([&, i] {
      std::vector<double> mine;
      long errors = 0;
      std::string firstError;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto start = Clock::now();
        std::string error = one(i);
        mine.push_back(micros(Clock::now() - start));
        if (!error.empty() && errors++ == 0) firstError = std::move(error);
      }
      const std::lock_guard lock(tally.mutex);
      tally.samples.insert(tally.samples.end(), mine.begin(), mine.end());
      tally.errors += errors;
      if (tally.firstError.empty()) tally.firstError = firstError;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  const double operations = static_cast<double>(std::max<size_t>(tally.samples.size(), 1));
  tally.cpuPerOperation = (processCpuMicros() - cpuBegin) / operations;
  return static_cast<double>(tally.samples.size()) / elapsed;
}

// uid -> counter, read from the server's file after it stopped.
std::map<std::string, int64_t> serverCounters(const fs::path& db) {
  std::map<std::string, int64_t> counters;
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT uid, counter FROM credentials", -1, &s, nullptr) == SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) {
        counters[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))] = sqlite3_column_int64(s, 1);
      }
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(raw);
  return counters;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 20.0;
  const std::string tag = std::to_string(::getpid());
  const fs::path scratch = fs::temp_directory_path() / ("orvane-bench-capacity-" + tag);
  const fs::path serverDir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path serverDb = serverDir / ("orvane-bench-capacity-" + tag + ".sqlite3");

  AuthServer::Options options;
  options.database = serverDb;
  options.noopEndpoint = true;
  auto started = AuthServer::start(options);
  if (!started.ok()) {
    std::fprintf(stderr, "server: %s\n", started.error().message.c_str());
    return 1;
  }
  auto server = std::move(started).value();
  const std::string url = server->baseURL();

  const auto approve = makeFixedUserCheck(UserCheckOutcome::approved);
  std::vector<std::unique_ptr<Device>> devices;
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(
        std::make_unique<Device>(scratch / ("device-" + std::to_string(i)), url, server->origin(), "", approve));
    const auto r = awaitBlocking<RegisterResponse>([&](auto done) {
      registerCeremony(devices.back()->context(), std::nullopt, "device-" + std::to_string(i), std::move(done));
    });
    if (!r.success) {
      std::fprintf(stderr, "register %d: %s\n", i, r.errorMessage.c_str());
      return 1;
    }
  }

  // Logins.
  std::vector<long> perDevice(kDevices, 0);
  Tally logins;
  const double loginRate = hammer(seconds, logins, [&](int i) -> std::string {
    const auto r =
        awaitBlocking<LoginResponse>([&](auto done) { loginCeremony(devices[i]->context(), std::move(done)); });
    if (!r.success) return r.errorMessage;
    ++perDevice[i];
    return {};
  });

  // The ceiling: bare POST pairs and a verification, on the same number of threads.
  std::vector<std::unique_ptr<BarePoster>> posters;
  for (int i = 0; i < kDevices; ++i) posters.push_back(std::make_unique<BarePoster>(url + "/noop", ""));
  const BareVerifier verifier;
  const std::string request = requestBody(), sign = signBody();
  Tally pairs;
  const double pairRate = hammer(seconds, pairs, [&](int i) -> std::string {
    if (!posters[i]->post(request) || !posters[i]->post(sign)) return "a bare POST failed";
    if (!verifier.verify()) return "the verification failed";
    return {};
  });

  // Beside it, for the reading: the latency bench's floor at the same concurrency, which adds
  // to each pair what a login cannot skip on the device (a signature, the durable counter
  // before it and the durable state after the reply). The server's own state work (issuing
  // and spending the challenge, storing the counter) is in neither row.
  struct FloorDevice {
    SecKeyRef key;
    std::unique_ptr<AccountState> account;
    std::string username, credId, token;
    uint64_t writes = 0;
  };
  std::vector<FloorDevice> floorDevices(kDevices);
  for (int i = 0; i < kDevices; ++i) {
    const auto& settings = devices[i]->settings;
    FloorDevice& f = floorDevices[i];
    devices[i]->keys->itemCopyMatching(KeyQuery{ItemClass::key, *settings->textForKey(keys::kKeyHandle), true}, &f.key);
    f.account = std::make_unique<AccountState>(settings, devices[i]->keys);
    f.username = *settings->textForKey(keys::kUsername);
    f.credId = *settings->textForKey(keys::kCredentialId);
    f.token = *settings->textForKey(keys::kAccessToken);
  }
  const Digest digest{0x42};
  Tally floors;
  const double floorRate = hammer(seconds, floors, [&](int i) -> std::string {
    FloorDevice& f = floorDevices[i];
    const std::string token = tokenNumbered(f.token, ++f.writes);
    if (!posters[i]->post(request)) return "a bare POST failed";
    if (!devices[i]->settings->incrementCounter(keys::kKeyCounter).ok()) return "the counter write failed";
    if (!f.key->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, digest).ok()) return "signing failed";
    if (!posters[i]->post(sign)) return "a bare POST failed";
    if (!verifier.verify()) return "the verification failed";
    if (!f.account->commitLogin(f.username, f.credId, token).ok()) return "the state write failed";
    return {};
  });

  server->stop();
  server.reset();

  // Every device's counter on the server: 1 from its registration, plus one per login.
  const auto counters = serverCounters(serverDb);
  int counterMismatches = 0;
  long total = 0;
  for (int i = 0; i < kDevices; ++i) {
    total += perDevice[i];
    const auto credId = devices[i]->settings->textForKey(keys::kCredentialId);
    const auto it = credId ? counters.find(*credId) : counters.end();
    if (it == counters.end() || it->second != 1 + perDevice[i]) ++counterMismatches;
  }

  const Summary l = summarize(logins.samples), c = summarize(pairs.samples);
  std::printf("%d devices, one thread each, %.0f s per run, server on loopback\n", kDevices, seconds);
  std::printf("%-34s %10s %10s %10s %8s %10s\n", "", "per s", "median us", "p99 us", "errors", "CPU us/op");
  std::printf("%-34s %10.0f %10.0f %10.0f %8ld %10.0f\n", "logins", loginRate, l.median, l.p99, logins.errors,
              logins.cpuPerOperation);
  std::printf("%-34s %10.0f %10.0f %10.0f %8ld %10.0f\n", "ceiling (POST pair + verify)", pairRate, c.median, c.p99,
              pairs.errors, pairs.cpuPerOperation);
  const Summary fl = summarize(floors.samples);
  std::printf("%-34s %10.0f %10.0f %10.0f %8ld %10.0f\n", "floor (pair, sign, verify, 2 writes)", floorRate, fl.median,
              fl.p99, floors.errors, floors.cpuPerOperation);
  std::printf("%-34s %10.2f   (target >= 0.5)\n", "logins / ceiling", loginRate / pairRate);
  std::printf("%-34s %10.2f   (CPU per ceiling pair / CPU per login, both ends in this process)\n",
              "ceiling CPU / login CPU", pairs.cpuPerOperation / logins.cpuPerOperation);
  std::printf("%-34s %10.2f   (the ceiling with the device's floor work added)\n", "floor / ceiling",
              floorRate / pairRate);
  std::printf("%-34s %10.2f\n", "logins / floor", loginRate / floorRate);
  std::printf("%-34s %ld logins; %d of %d devices' server counters differ from 1 + their logins\n",
              "counters after the run", total, counterMismatches, kDevices);
  if (!logins.firstError.empty()) std::printf("first login error: %s\n", logins.firstError.c_str());
  if (!pairs.firstError.empty()) std::printf("first ceiling error: %s\n", pairs.firstError.c_str());
  if (!floors.firstError.empty()) std::printf("first floor error: %s\n", floors.firstError.c_str());

  devices.clear();
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(serverDb.string() + suffix, ignored);
  return logins.errors == 0 && floors.errors == 0 && counterMismatches == 0 ? 0 : 1;
}
