// SPDX-License-Identifier: Apache-2.0
// What one login costs the server, seen from outside, on each store and beside a peer: one
// load driver puts the same client load on every configuration, and the server's CPU is read
// from /proc, the database's included.
//
//   bench_server_scaling [SECONDS] [CONFIGURATION...]   (default 8 s per configuration;
//                                                        sqlite pg1 pg2 peer floor, all by default)
//
// The load: kDevices device threads, each with its own state folder, key and account
// (registered once per configuration), logging in over and over for SECONDS, every request
// on a new TCP connection (as clients spread over the Internet arrive). Configurations, each
// server its own process started here and stopped by its pid:
//   sqlite  one `orvane serve` on an SQLite file;
//   pg1     one `orvane serve` on a private PostgreSQL 15 cluster (scripts/pg-test-cluster.sh);
//   pg2     two `orvane serve` on one such cluster, the logins spread round-robin over both;
//   peer    the Node relying party of bench/peer, its state in memory, @simplewebauthn/server
//           doing the WebAuthn checks.
// For each: logins per second, the server's CPU per login in µs (user + system of the server
// processes and, for PostgreSQL, of the postmaster and every backend, those that exited
// included), the load driver's own CPU per login, and p50/p99 login latency.
//
// The floor: one device logging in on the SQLite server, alternately with the floor of a
// login, which is what a sound login cannot avoid: two POSTs (each on a new connection, to
// the server's no-op endpoint), one ECDSA P-256 signature and one verification, the durable
// writes (the server's challenge issue, then its spend with the counter write: two
// transactions on an SQLite file beside the server's, with the server's settings, as the
// server makes them; and the device's counter
// write and account state write, its new token, on its own store), and two hand-offs
// between threads.
//
// Targets: SQLite CPU per login <= 0.25 x the peer's; PostgreSQL <= 1.5 x SQLite's; two
// instances >= 1.6 x the logins per second of one, where the machine has the cores for it;
// login median <= 1.25 x the floor's. Everything lives in /dev/shm when there is one, so the
// disk is out of the comparison: every server pays the same for durability there.

#include <sqlite3.h>
#include <sys/resource.h>

#include <fstream>
#include <map>
#include <set>

#include "ceremony/ceremonies.h"
#include "keystore/account_state.h"
#include "login_support.h"
#include "orvane/transport.h"
#include "platform/settings_keys.h"
#include "server/serve_process.h"

namespace {

using namespace orvane;
using namespace orvane::bench;
using server::testing::ServedProcess;

constexpr int kDevices = 8;
constexpr int kFloorSamples = 300;
const char* const kOrigin = "https://127.0.0.1";

// Every request on a connection of its own: "Connection: close" makes the server end the
// connection after its reply, and the client then opens a new one for the next request.
class NewConnectionPerRequest final : public Transport {
 public:
  Result<HttpResponse> exchange(const HttpRequest& request, const CallContext& context) override {
    return inner_->exchange(closing(request), context);
  }
  void send(HttpRequest request, CallContext context, TransportCompletion completion) override {
    inner_->send(closing(std::move(request)), std::move(context), std::move(completion));
  }
  Result<HttpResponse> stream(const HttpRequest& request, const CallContext& context, StreamSink& sink) override {
    return inner_->stream(request, context, sink);
  }

 private:
  static HttpRequest closing(HttpRequest request) {
    request.headers.emplace_back("Connection: close");
    return request;
  }
  std::shared_ptr<Transport> inner_ = makeCurlTransport();
};

// A device of the load: its own state and key, and one HTTP client per server instance.
struct LoadDevice {
  std::unique_ptr<Device> device;
  std::vector<std::shared_ptr<OrvaneHttpClient>> clients;
  uint64_t logins = 0;

  CeremonyContext context(size_t instance) const {
    CeremonyContext c = device->context();
    c.http = clients[instance % clients.size()];
    return c;
  }
};

std::shared_ptr<OrvaneHttpClient> clientFor(const std::string& baseURL) {
  return std::make_shared<OrvaneHttpClient>(HttpConfiguration{[baseURL] { return std::optional<std::string>(baseURL); },
                                                              [] { return std::optional<std::string>("bench"); }},
                                            OrvaneHttpClient::kDefaultTimeout,
                                            std::make_shared<NewConnectionPerRequest>());
}

double processCpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// The CPU time every process on the machine has used, in µs, from /proc/stat.
double machineBusyMicros() {
  std::ifstream file("/proc/stat");
  std::string cpu;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  file >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  return (user + nice + system + irq + softirq + steal) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Figures {
  std::string name;
  std::string error;  // not run, and why
  uint64_t logins = 0;
  int failures = 0;
  std::string firstFailure;
  double seconds = 0;
  double serverCpuMicros = 0;    // the server processes and the database together
  double databaseCpuMicros = 0;  // of which the database's
  double driverCpuMicros = 0;
  double machineCpuMicros = 0;  // every process on the machine
  Summary latency;              // µs

  static Figures notRun(std::string name, std::string why) {
    Figures f;
    f.name = std::move(name);
    f.error = std::move(why);
    return f;
  }

  double perSecond() const { return seconds > 0 ? static_cast<double>(logins) / seconds : 0; }
  double cpuPerLogin() const { return logins > 0 ? serverCpuMicros / static_cast<double>(logins) : 0; }
  double databasePerLogin() const { return logins > 0 ? databaseCpuMicros / static_cast<double>(logins) : 0; }
  double driverPerLogin() const { return logins > 0 ? driverCpuMicros / static_cast<double>(logins) : 0; }
};

// Registers every device against instance 0 of `baseURLs`.
bool registerDevices(std::vector<LoadDevice>& devices, const fs::path& root, const std::vector<std::string>& baseURLs,
                     std::string& error) {
  devices.clear();
  for (int i = 0; i < kDevices; ++i) {
    LoadDevice d;
    d.device = std::make_unique<Device>(root / ("device-" + std::to_string(i)), baseURLs[0], kOrigin, "",
                                        makeFixedUserCheck(UserCheckOutcome::approved));
    for (const auto& url : baseURLs) d.clients.push_back(clientFor(url));
    const auto r = awaitBlocking<RegisterResponse>([&](auto done) {
      registerCeremony(d.context(0), std::nullopt, "device-" + std::to_string(i), std::move(done));
    });
    if (!r.success) {
      error = "registering device " + std::to_string(i) + ": " + r.errorMessage;
      return false;
    }
    devices.push_back(std::move(d));
  }
  return true;
}

// The CPU the server side has used, in µs: its processes, and of those the database's.
struct ServerCpu {
  double total = 0;
  double database = 0;
};
using CpuReader = std::function<ServerCpu()>;

// Every device logs in, one login after another, for `length`; `serverCpu` reads the
// server side's CPU.
Figures drive(std::vector<LoadDevice>& devices, std::chrono::seconds length, const CpuReader& serverCpu) {
  std::vector<std::vector<double>> times(devices.size());
  std::atomic<int> failures{0};
  std::mutex failureMutex;
  std::string firstFailure;
  const ServerCpu cpuBefore = serverCpu();
  const double driverBefore = processCpuMicros();
  const double machineBefore = machineBusyMicros();
  const auto begin = Clock::now();
  const auto end = begin + length;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < devices.size(); ++i) {
    threads.emplace_back([&, i] {
      LoadDevice& d = devices[i];
      while (Clock::now() < end) {
        // Round-robin per login over the instances, each device starting on its own.
        const CeremonyContext context = d.context(i + d.logins++);
        const auto start = Clock::now();
        const auto r = awaitBlocking<LoginResponse>([&](auto done) { loginCeremony(context, std::move(done)); });
        if (!r.success) {
          if (failures++ == 0) {
            const std::lock_guard lock(failureMutex);
            firstFailure = r.errorMessage;
          }
          continue;
        }
        times[i].push_back(micros(Clock::now() - start));
      }
    });
  }
  for (auto& t : threads) t.join();
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const ServerCpu cpuAfter = serverCpu();
  f.serverCpuMicros = cpuAfter.total - cpuBefore.total;
  f.databaseCpuMicros = cpuAfter.database - cpuBefore.database;
  f.driverCpuMicros = processCpuMicros() - driverBefore;
  f.machineCpuMicros = machineBusyMicros() - machineBefore;
  std::vector<double> all;
  for (const auto& t : times) all.insert(all.end(), t.begin(), t.end());
  f.logins = all.size();
  f.failures = failures;
  f.firstFailure = firstFailure;
  f.latency = summarize(std::move(all));
  return f;
}

// One run of a configuration: its servers are up; registers the devices and drives them.
Figures measure(const std::string& name, const fs::path& root, const std::vector<std::string>& baseURLs,
                std::chrono::seconds length, const CpuReader& serverCpu, std::vector<LoadDevice>* keep = nullptr) {
  std::vector<LoadDevice> devices;
  Figures f;
  if (!registerDevices(devices, root, baseURLs, f.error)) {
    f.name = name;
    return f;
  }
  (void)drive(devices, std::chrono::seconds(1), serverCpu);  // warm-up: threads, pages, caches
  f = drive(devices, length, serverCpu);
  f.name = name;
  if (keep != nullptr) *keep = std::move(devices);
  return f;
}

// The server's durable writes of a login on an SQLite file with the settings the server's
// store uses: issue a challenge (one transaction), then spend it and advance the counter
// (one transaction, as the server redeems a challenge once the signature has checked out).
class ServerWrites {
 public:
  explicit ServerWrites(const fs::path& file) {
    ok_ = sqlite3_open(file.c_str(), &db_) == SQLITE_OK &&
          exec(
              "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA secure_delete = ON;"
              "CREATE TABLE challenges (challenge TEXT PRIMARY KEY, purpose TEXT NOT NULL, uid TEXT NOT NULL,"
              " expires INTEGER NOT NULL);"
              "CREATE TABLE credentials (uid TEXT PRIMARY KEY, counter INTEGER NOT NULL);"
              "INSERT INTO credentials VALUES ('" +
              std::string(22, 'u') + "', 0);") &&
          prepare("INSERT INTO challenges VALUES (?1, 'login', ?2, 0)", &issue_) &&
          prepare("DELETE FROM challenges WHERE challenge = ?1 RETURNING purpose, uid", &spend_) &&
          prepare("UPDATE credentials SET counter = ?2 WHERE uid = ?1 AND counter < ?2", &counter_);
  }
  ~ServerWrites() {
    for (sqlite3_stmt* s : {issue_, spend_, counter_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  ServerWrites(const ServerWrites&) = delete;
  ServerWrites& operator=(const ServerWrites&) = delete;

  bool issue(const std::string& challenge) {
    return bind(issue_, challenge) && sqlite3_bind_text(issue_, 2, uid_.c_str(), -1, SQLITE_STATIC) == SQLITE_OK &&
           step(issue_);
  }
  bool redeem(const std::string& challenge) {
    const bool done = exec("BEGIN IMMEDIATE") && bind(spend_, challenge) && step(spend_) &&
                      sqlite3_bind_text(counter_, 1, uid_.c_str(), -1, SQLITE_STATIC) == SQLITE_OK &&
                      sqlite3_bind_int64(counter_, 2, static_cast<sqlite3_int64>(++count_)) == SQLITE_OK &&
                      step(counter_) && exec("COMMIT");
    if (!done) (void)exec("ROLLBACK");
    return done;
  }
  bool ok() const { return ok_; }

 private:
  bool exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  bool prepare(const char* sql, sqlite3_stmt** s) { return sqlite3_prepare_v2(db_, sql, -1, s, nullptr) == SQLITE_OK; }
  static bool bind(sqlite3_stmt* s, const std::string& text) {
    return sqlite3_bind_text(s, 1, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  }
  static bool step(sqlite3_stmt* s) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* issue_ = nullptr;
  sqlite3_stmt* spend_ = nullptr;
  sqlite3_stmt* counter_ = nullptr;
  std::string uid_ = std::string(22, 'u');
  uint64_t count_ = 0;
  bool ok_ = false;
};

struct FloorFigures {
  Summary login, floor;
  std::string error;
};

// One device's logins on `baseURL` alternately with the floor's pieces, in the same run.
FloorFigures measureFloor(LoadDevice& d, const std::string& baseURL, const fs::path& serverDir) {
  FloorFigures out;
  const auto settings = d.device->settings;
  const auto handle = settings->textForKey(keys::kKeyHandle);
  if (!handle) {
    out.error = "the device has no key handle";
    return out;
  }
  SecKeyRef key;
  d.device->keys->itemCopyMatching(KeyQuery{ItemClass::key, *handle, true}, &key);
  if (!key) {
    out.error = "the device's key cannot be found";
    return out;
  }
  ServerWrites writes(serverDir / "floor.sqlite3");
  if (!writes.ok()) {
    out.error = "the floor's SQLite file cannot be made";
    return out;
  }
  // Each on a new connection, as the load's requests are.
  BarePoster poster(baseURL + "/noop", "", BarePoster::Connections::newPerRequest);
  const BareVerifier verifier;
  const std::string request = requestBody(), sign = signBody();
  const Digest digest{0x42};
  const CeremonyContext context = d.context(0);
  // The device's account state is written by every login (its new token), so by the floor
  // too; a token that changes each time, as a real one does (SQLite skips a write that
  // leaves a row as it was).
  const AccountState account(settings, d.device->keys);
  const auto username = settings->textForKey(keys::kUsername);
  const auto credId = settings->textForKey(keys::kCredentialId);
  const auto token = settings->textForKey(keys::kAccessToken);
  if (!username || !credId || !token) {
    out.error = "the device has no account state";
    return out;
  }
  const auto hop = [] { (void)awaitBlocking<int>([](auto done) { globalQueue().async([done] { done(1); }); }); };
  bool ok = poster.post(request);
  std::vector<double> logins, floors;
  for (int i = 0; i < kFloorSamples + 10 && ok; ++i) {
    auto start = Clock::now();
    const auto r = awaitBlocking<LoginResponse>([&](auto done) { loginCeremony(context, std::move(done)); });
    const double login = micros(Clock::now() - start);
    if (!r.success) {
      out.error = "login: " + r.errorMessage;
      return out;
    }
    const std::string challenge = tokenNumbered(std::string(43, 'c'), static_cast<uint64_t>(i));
    start = Clock::now();
    hop();
    ok &= poster.post(request);
    ok &= writes.issue(challenge);
    ok &= settings->incrementCounter(keys::kKeyCounter).ok();
    ok &= key->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, digest).ok();
    ok &= poster.post(sign);
    ok &= verifier.verify();
    ok &= writes.redeem(challenge);
    ok &= account.commitLogin(*username, *credId, tokenNumbered(*token, static_cast<uint64_t>(i) + 1)).ok();
    hop();
    const double floor = micros(Clock::now() - start);
    if (i >= 10) {  // the first few warm the connection paths and caches
      logins.push_back(login);
      floors.push_back(floor);
    }
  }
  if (!ok) {
    out.error = "a floor exchange, write or verification failed (is POST /noop served?)";
    return out;
  }
  out.login = summarize(std::move(logins));
  out.floor = summarize(std::move(floors));
  return out;
}

// A private PostgreSQL 15 cluster in `dir`, listening on a Unix socket there only, through
// scripts/pg-test-cluster.sh (`script`), the tests' fixture's own way; the bench also needs
// its postmaster's pid, to read the CPU of the whole cluster. The destructor destroys it.
class BenchCluster {
 public:
  BenchCluster(std::filesystem::path script, std::filesystem::path dir)
      : script_(std::move(script)), dir_(std::move(dir)) {}
  BenchCluster(const BenchCluster&) = delete;
  BenchCluster& operator=(const BenchCluster&) = delete;
  ~BenchCluster() {
    if (started_) (void)run("destroy");
  }

  // Starts it; the libpq URI, or nullopt with error() saying why (the package's name when
  // it is not installed).
  std::optional<std::string> start() {
    if (!std::filesystem::exists("/usr/lib/postgresql/15/bin/initdb") && std::getenv("ORVANE_PG_BINDIR") == nullptr) {
      error_ = "the Debian package postgresql-15 is not installed (make deps)";
      return std::nullopt;
    }
    if (!std::filesystem::exists(script_)) {
      error_ = script_.string() + " is missing";
      return std::nullopt;
    }
    std::string out;
    if (!run("start", &out)) {
      error_ = "the PostgreSQL cluster in " + dir_.string() + " did not start: " + out;
      return std::nullopt;
    }
    started_ = true;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    const auto line = out.rfind('\n');
    return line == std::string::npos ? out : out.substr(line + 1);
  }

  // The postmaster's pid, from its pid file; -1 when it is not running.
  pid_t postmaster() const {
    std::ifstream file(dir_ / "data" / "postmaster.pid");
    pid_t pid = -1;
    return file >> pid ? pid : -1;
  }

  const std::string& error() const { return error_; }

 private:
  bool run(const char* command, std::string* out = nullptr) const {
    // This process owns it: the cluster goes when the bench ends, even killed.
    const std::string line = "ORVANE_PG_OWNER_PID=" + std::to_string(::getpid()) + " '" + script_.string() + "' " +
                             command + " '" + dir_.string() + "' 2>&1";
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) return false;
    char buffer[512];
    std::string text;
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    const int status = pclose(pipe);
    if (out != nullptr) *out = text;
    return status == 0;
  }

  std::filesystem::path script_;
  std::filesystem::path dir_;
  bool started_ = false;
  std::string error_;
};

std::optional<fs::path> inPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t colon = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, colon - start)) / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return std::nullopt;
}

std::string lastLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

std::vector<std::string> serveArgs(const std::string& database) {
  return {ORVANE_CLI, "serve", "--host", "127.0.0.1", "--port", "0", "--database", database,
          // The devices all come from one address, loopback.
          "--starts-per-minute", "0", "--max-connections-per-address", "100000", "--noop-endpoint"};
}

// Starts `count` servers on `database`; the error when one did not start.
std::string startServers(std::vector<ServedProcess>& servers, int count, const std::string& database,
                         const fs::path& root) {
  for (int i = 0; i < count; ++i) {
    const fs::path log = root / ("serve-" + std::to_string(i) + ".log");
    ServedProcess p;
    if (!p.start(serveArgs(database), {}, log)) {
      const std::string why = lastLine(log);
      return "orvane serve did not start: " + (why.empty() ? p.error() : why);
    }
    servers.push_back(std::move(p));
  }
  return {};
}

std::vector<std::string> urls(const std::vector<ServedProcess>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.baseURL());
  return out;
}

double serversCpu(const std::vector<ServedProcess>& servers) {
  double total = 0;
  for (const auto& s : servers) total += server::testing::cpuMicros(s.pid()).value_or(0);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds length(argc > 1 ? std::max(1, std::atoi(argv[1])) : 8);
  std::set<std::string> wanted;
  for (int i = 2; i < argc; ++i) wanted.insert(argv[i]);
  const auto want = [&](const char* name) { return wanted.empty() || wanted.count(name) > 0; };
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const fs::path root = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
                        ("orvane-bench-scaling-" + std::to_string(::getpid()));
  fs::create_directories(root);
  // The cluster's owner (an unprivileged user when run as root) must reach its folder.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

  std::vector<Figures> runs;
  std::vector<std::string> missing;
  FloorFigures floor;

  if (want("sqlite") || want("floor")) {
    const fs::path dir = root / "sqlite";
    fs::create_directories(dir);
    std::vector<ServedProcess> servers;
    const std::string error = startServers(servers, 1, "sqlite:" + (dir / "server.sqlite3").string(), dir);
    if (!error.empty()) {
      runs.push_back(Figures::notRun("SQLite, one instance", error));
    } else {
      std::vector<LoadDevice> devices;
      const auto cpu = [&] { return ServerCpu{serversCpu(servers), 0}; };
      std::fprintf(stderr, "SQLite, one instance...\n");
      runs.push_back(measure("SQLite, one instance", dir, urls(servers),
                             want("sqlite") ? length : std::chrono::seconds(1), cpu, &devices));
      if (!want("sqlite")) runs.pop_back();
      if (want("floor") && !devices.empty()) {
        std::fprintf(stderr, "floor...\n");
        floor = measureFloor(devices[0], servers[0].baseURL(), dir);
      }
    }
  }

  if (want("pg1") || want("pg2")) {
    for (const int instances : {1, 2}) {
      if (!want(instances == 1 ? "pg1" : "pg2")) continue;
      const std::string name = instances == 1 ? "PostgreSQL, one instance" : "PostgreSQL, two instances";
      const fs::path dir = root / ("pg" + std::to_string(instances));
      fs::create_directories(dir);
      BenchCluster cluster(fs::path(ORVANE_SOURCE_DIR) / "scripts" / "pg-test-cluster.sh", dir / "cluster");
      const auto uri = cluster.start();
      if (!uri) {
        runs.push_back(Figures::notRun(name, cluster.error()));
        if (cluster.error().find("postgresql-15") != std::string::npos) missing.push_back(cluster.error());
        continue;
      }
      std::vector<ServedProcess> servers;
      const std::string error = startServers(servers, instances, *uri, dir);
      if (!error.empty()) {
        runs.push_back(Figures::notRun(name, error));
        continue;
      }
      const pid_t postmaster = cluster.postmaster();
      const auto cpu = [&] {
        const double database = server::testing::treeCpuMicros(postmaster);
        return ServerCpu{serversCpu(servers) + database, database};
      };
      std::fprintf(stderr, "%s...\n", name.c_str());
      runs.push_back(measure(name, dir, urls(servers), length, cpu));
      servers.clear();  // stopped before their database
    }
  }

  if (want("peer")) {
    const std::string name = "peer (Node, @simplewebauthn/server)";
    const fs::path dir = root / "peer";
    fs::create_directories(dir);
    const auto node = inPath("node");
    // The build's folder unless the environment names another (NODE_PATH's meaning).
    const char* modulesOverride = std::getenv("ORVANE_NODE_MODULES");
    const fs::path modules =
        modulesOverride != nullptr && *modulesOverride != '\0' ? modulesOverride : ORVANE_NODE_MODULES;
    if (!node) {
      missing.push_back("node is not installed: the Debian package nodejs (make deps)");
      runs.push_back(Figures::notRun(name, missing.back()));
    } else if (!fs::exists(modules / "@simplewebauthn" / "server" / "package.json")) {
      missing.push_back("the npm package @simplewebauthn/server is not installed in " + modules.string() +
                        " (make deps)");
      runs.push_back(Figures::notRun(name, missing.back()));
    } else {
      ServedProcess peer;
      const fs::path log = dir / "peer.log";
      if (!peer.start({node->string(), fs::path(ORVANE_SOURCE_DIR) / "bench" / "peer" / "peer.mjs"},
                      {"NODE_PATH=" + modules.string()}, log)) {
        runs.push_back(Figures::notRun(name, "the peer did not start: " + lastLine(log)));
      } else {
        std::fprintf(stderr, "peer...\n");
        const auto cpu = [&] { return ServerCpu{server::testing::cpuMicros(peer.pid()).value_or(0), 0}; };
        runs.push_back(measure(name, dir, {peer.baseURL()}, length, cpu));
      }
    }
  }

  std::printf("%d devices logging in over and over, a new connection per request, %lld s per configuration\n", kDevices,
              static_cast<long long>(length.count()));
  std::printf("%-38s %9s %12s %9s %12s %9s %9s %7s\n", "", "logins/s", "server us/l", "(of it db)", "driver us/l",
              "p50 ms", "p99 ms", "failed");
  std::map<std::string, const Figures*> byName;
  bool failed = !missing.empty();
  for (const auto& f : runs) {
    if (!f.error.empty()) {
      std::printf("%-38s not run: %s\n", f.name.c_str(), f.error.c_str());
      failed = true;
      continue;
    }
    byName[f.name] = &f;
    std::printf("%-38s %9.1f %12.0f %9.0f %12.0f %9.2f %9.2f %7d\n", f.name.c_str(), f.perSecond(), f.cpuPerLogin(),
                f.databasePerLogin(), f.driverPerLogin(), f.latency.median / 1000, f.latency.p99 / 1000, f.failures);
    if (f.failures > 0) {
      std::printf("%-38s   first failure: %s\n", "", f.firstFailure.c_str());
      failed = true;
    }
  }
  const auto ratio = [&](const char* label, const char* a, const char* b, bool cpu, const char* target) {
    const auto x = byName.find(a), y = byName.find(b);
    if (x == byName.end() || y == byName.end()) return;
    const double top = cpu ? x->second->cpuPerLogin() : x->second->perSecond();
    const double bottom = cpu ? y->second->cpuPerLogin() : y->second->perSecond();
    std::printf("%-50s %6.2f   %s\n", label, bottom > 0 ? top / bottom : 0, target);
  };
  std::printf("\n");
  ratio("ratio SQLite CPU/login / peer's", "SQLite, one instance", "peer (Node, @simplewebauthn/server)", true,
        "(target <= 0.25)");
  ratio("ratio PostgreSQL CPU/login / SQLite's", "PostgreSQL, one instance", "SQLite, one instance", true,
        "(target <= 1.5)");
  ratio("ratio two instances / one, logins/s", "PostgreSQL, two instances", "PostgreSQL, one instance", false,
        "(target >= 1.6 where the cores allow)");
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  for (const char* name : {"PostgreSQL, one instance", "PostgreSQL, two instances"}) {
    const auto run = byName.find(name);
    if (run == byName.end()) continue;
    const Figures& f = *run->second;
    const double second = f.seconds * 1e6;
    const double database = f.databaseCpuMicros / second, instances = f.serverCpuMicros / second - database;
    const double driver = f.driverCpuMicros / second, machine = f.machineCpuMicros / second;
    std::printf(
        "(%s: of %ld cores, %.2f busy: instances %.2f, database %.2f, load driver %.2f, other processes %.2f)\n", name,
        cores, machine, instances, database, driver, std::max(0.0, machine - instances - database - driver));
  }
  if (want("floor")) {
    std::printf("\none device on the SQLite server, login and its floor alternately (%d each):\n", kFloorSamples);
    if (!floor.error.empty()) {
      std::printf("floor not measured: %s\n", floor.error.c_str());
      failed = true;
    } else {
      std::printf("%-50s %10s %10s\n", "", "median us", "p99 us");
      std::printf("%-50s %10.0f %10.0f\n", "login", floor.login.median, floor.login.p99);
      std::printf("%-50s %10.0f %10.0f\n", "floor (2 POST+sign+verify+4 writes+2 hand-offs)", floor.floor.median,
                  floor.floor.p99);
      std::printf("%-50s %10.2f %10.2f   (target: median <= 1.25)\n", "ratio login / floor",
                  floor.login.median / floor.floor.median, floor.login.p99 / floor.floor.p99);
    }
  }
  for (const auto& m : missing) std::printf("missing: %s\n", m.c_str());
  std::printf("(state, databases and the cluster in %s)\n", root.parent_path().c_str());

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return failed ? 1 : 0;
}
