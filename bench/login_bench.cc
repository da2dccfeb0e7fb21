// SPDX-License-Identifier: Apache-2.0
// Login latency against the reference server on loopback, beside its honest floor, over
// HTTP and over HTTPS, with a breakdown by stage and the command line as a whole process.
//
// The floor is what a sound login cannot avoid, measured in the same run on the same
// server process: two POSTs of login's body sizes over one reused connection to the
// server's no-op endpoint, one ECDSA P-256 signature, one verification, and two durable
// writes on the client's settings store (the counter, then the account state). Targets:
// login median <= 1.25 x the floor's, p99 <= 1.5 x; login over a reused TLS connection
// <= 1.1 x login over HTTP; a login waited for with its handle's wait() ~ 1.0 x one waited
// for through its completion by a waiter of the application's own.
//
// Login and floor samples alternate, so the machine's load falls on both alike. The thread
// that waits for a login sleeps, as an application's would, and pays its own wake-up; a
// spinning waiter would take a core from the threads the login runs on. The stages
// are timed here, piece by piece through the library's own parts, never by timers in the
// library. The client's state lives in the temporary folder, as a device's would on its
// disk; the server's database goes to /dev/shm when there is one: its durability is the
// server's business, and the floor does not pay for it either.
//
// Usage: bench_login [LOGINS]   (default 2000)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ceremony/sign_with_key.h"
#include "keystore/account_state.h"
#include "keystore/device_key_store.h"
#include "login_support.h"
#include "platform/settings_keys.h"
#include "server/auth_server.h"

extern char** environ;

namespace {

using namespace orvane;
using namespace orvane::bench;

void row(const char* name, const Summary& s) { std::printf("%-44s %10.0f %10.0f\n", name, s.median, s.p99); }
void ratioRow(const char* name, const Summary& a, const Summary& b, const char* target) {
  std::printf("%-44s %10.2f %10.2f   %s\n", name, a.median / b.median, a.p99 / b.p99, target);
}

// Runs a program to its end with its output thrown away; false when it did not exit 0.
bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

LoginResponse login(const CeremonyContext& context) {
  return awaitBlocking<LoginResponse>([&](auto done) { loginCeremony(context, std::move(done)); });
}

}  // namespace

int main(int argc, char** argv) {
  const int kLogins = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  const std::string tag = std::to_string(::getpid());
  const fs::path scratch = fs::temp_directory_path() / ("orvane-bench-login-" + tag);
  const fs::path clientDir = scratch / "device";
  const fs::path serverDir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path serverDb = serverDir / ("orvane-bench-server-" + tag + ".sqlite3");

  TlsFiles tls;
  if (!makeTlsFiles(scratch / "tls", tls)) {
    std::fprintf(stderr, "the openssl tool could not make a test certificate\n");
    return 1;
  }

  // Two servers over one database: the same accounts over HTTP and over HTTPS.
  AuthServer::Options options;
  options.database = serverDb;
  options.noopEndpoint = true;
  auto started = AuthServer::start(options);
  options.tlsCertificate = tls.certificate;
  options.tlsKey = tls.key;
  auto startedTls = AuthServer::start(options);
  if (!started.ok() || !startedTls.ok()) {
    std::fprintf(stderr, "server: %s\n", (started.ok() ? startedTls : started).error().message.c_str());
    return 1;
  }
  const auto server = std::move(started).value();
  const auto serverTls = std::move(startedTls).value();

  Platform platform;
  platform.stateDirectory = clientDir;
  platform.userCheck = makeFixedUserCheck(UserCheckOutcome::approved);
  Platform::install(platform);
  auto& api = OrvaneAPI::client();
  api.configure("bench", server->baseURL());
  const auto registered =
      awaitBlocking<RegisterResponse>([&](auto done) { api.registerUser(std::string("bench"), std::move(done)); });
  if (!registered.success) {
    std::fprintf(stderr, "register: %s\n", registered.errorMessage.c_str());
    return 1;
  }

  // The application's own client, and a device context over the same state that talks
  // HTTPS: both log in to the same account, alternately.
  const Platform current = Platform::current();
  Device tlsDevice(clientDir, serverTls->baseURL(), OrvaneAPI::origin(), tls.ca.string(), platform.userCheck);
  tlsDevice.settings = current.settings;
  tlsDevice.keys = current.keys;
  const CeremonyContext tlsContext = tlsDevice.context();

  // Cold: the first login of this process (the registration opened the connection).
  auto start = Clock::now();
  if (!awaitBlocking<LoginResponse>([&](auto done) { api.login(std::move(done)); }).success) return 1;
  const double cold = micros(Clock::now() - start);

  // Cold over TLS: a new client each time, so each login opens its connection and
  // handshakes.
  std::vector<double> coldTls;
  for (int i = 0; i < 20; ++i) {
    Device fresh(clientDir, serverTls->baseURL(), OrvaneAPI::origin(), tls.ca.string(), platform.userCheck);
    fresh.settings = current.settings;
    fresh.keys = current.keys;
    start = Clock::now();
    const auto r = login(fresh.context());
    coldTls.push_back(micros(Clock::now() - start));
    if (!r.success) {
      std::fprintf(stderr, "cold TLS login: %s\n", r.errorMessage.c_str());
      return 1;
    }
  }
  if (!login(tlsContext).success) return 1;  // opens the connection the loop reuses

  const auto settings = current.settings;
  const auto handle = *settings->textForKey(keys::kKeyHandle);
  const auto credId = *settings->textForKey(keys::kCredentialId);
  const auto username = *settings->textForKey(keys::kUsername);
  const auto token = *settings->textForKey(keys::kAccessToken);
  SecKeyRef key;
  current.keys->itemCopyMatching(KeyQuery{ItemClass::key, handle, true}, &key);
  const AccountState account(current.settings, current.keys);
  BarePoster poster(server->baseURL() + "/noop", "");
  BarePoster posterTls(serverTls->baseURL() + "/noop", tls.ca.string());
  const BareVerifier verifier;
  const std::string request = requestBody(), sign = signBody();
  const Digest digest{0x42};
  bool floorOk = poster.post(request) && posterTls.post(request);

  // Login (HTTP), login (HTTPS) and the floor, interleaved; after each HTTP floor, the bare
  // hand-off that any asynchronous call pays: post to the worker queue, wake the caller.
  std::vector<double> logins, loginsTls, floors, floorsTls, handOffs;
  // The state written here changes each time (the next login puts a real token back).
  uint64_t writes = 0;
  const auto newToken = [&] { return tokenNumbered(token, ++writes); };
  const auto floor = [&](BarePoster& p) {
    const std::string nextToken = newToken();
    const auto begin = Clock::now();
    floorOk &= p.post(request);
    floorOk &= settings->incrementCounter(keys::kKeyCounter).ok();
    floorOk &= key->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, digest).ok();
    floorOk &= p.post(sign);
    floorOk &= verifier.verify();
    floorOk &= account.commitLogin(username, credId, nextToken).ok();
    return micros(Clock::now() - begin);
  };
  for (int i = 0; i < kLogins; ++i) {
    start = Clock::now();
    auto r = awaitBlocking<LoginResponse>([&](auto done) { api.login(std::move(done)); });
    logins.push_back(micros(Clock::now() - start));
    if (!r.success) {
      std::fprintf(stderr, "login %d: %s\n", i, r.errorMessage.c_str());
      return 1;
    }
    floors.push_back(floor(poster));
    start = Clock::now();
    awaitBlocking<int>([](auto done) { globalQueue().async([done] { done(1); }); });
    handOffs.push_back(micros(Clock::now() - start));
    start = Clock::now();
    r = login(tlsContext);
    loginsTls.push_back(micros(Clock::now() - start));
    if (!r.success) {
      std::fprintf(stderr, "TLS login %d: %s\n", i, r.errorMessage.c_str());
      return 1;
    }
    floorsTls.push_back(floor(posterTls));
  }
  if (!floorOk) {
    std::fprintf(stderr, "a floor exchange or verification failed\n");
    return 1;
  }

  // Stages, each through the library's own part, in login's order.
  const int n = std::min(kLogins, 1000);
  const auto http = Device::newClient(server->baseURL(), "");
  const auto lock = AccountLock::forDirectory(clientDir);
  const Summary lockHop = timed(n, [&] {
    awaitBlocking<int>([&](auto done) { lock->acquire(globalQueue(), [done](AccountLock::HoldRef) { done(1); }); });
  });
  const Summary readStage = timed(n, [&] { (void)account.read(); });
  // A ceremony's exchanges run on its worker, to their end (CallOptions::blocking); so here.
  const CallOptions blocking{.blocking = true};
  const Summary requestStage = timed(n, [&] {
    (void)awaitBlocking<Result<VerifyRequestResponse>>(
        [&](auto done) { http->verifyRequest(credId, std::move(done), blocking); });
  });
  const auto httpTls = Device::newClient(serverTls->baseURL(), tls.ca.string());
  const Summary requestTls = timed(n, [&] {
    (void)awaitBlocking<Result<VerifyRequestResponse>>(
        [&](auto done) { httpTls->verifyRequest(credId, std::move(done), blocking); });
  });
  const Summary bareTls = timed(n, [&] { (void)posterTls.post(request); });
  const Summary bareHttp = timed(n, [&] { (void)poster.post(request); });
  const Summary hop =
      timed(n, [&] { awaitBlocking<int>([](auto done) { globalQueue().async([done] { done(1); }); }); });
  const Summary keyStage = timed(n, [&] { (void)DeviceKeyStore(current.keys).findKey(handle); });
  const Summary checkStage = timed(n, [&] { (void)platform.userCheck->evaluate(kSignPrompt); });
  const Summary counterStage = timed(n, [&] { (void)settings->incrementCounter(keys::kKeyCounter); });
  const Summary signStage =
      timed(n, [&] { (void)key->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, digest); });
  const Summary sendStage = timed(n, [&] { (void)poster.post(sign); });
  // The verifySign exchange whole (send + the server's checks and writes), with a fresh
  // challenge and signature each time, made outside the timing.
  std::vector<double> verifySamples;
  bool verifyOk = true;
  for (int i = 0; i < n; ++i) {
    const auto challenge = awaitBlocking<Result<VerifyRequestResponse>>(
        [&](auto done) { http->verifyRequest(credId, std::move(done), blocking); });
    if (!challenge.ok()) return 1;
    SigningEnvironment environment{settings, OrvaneAPI::origin(), nullptr};
    using Signed =
        std::tuple<std::optional<std::string>, std::optional<Bytes>, std::optional<Bytes>, std::optional<Bytes>>;
    const Signed s = awaitBlocking<Signed>([&](auto done) {
      signWithKey(environment, key, challenge.value().rpId, challenge.value().challenge, "webauthn.get",
                  [done](auto h, auto c, auto a, auto sig, auto) {
                    done(Signed{h, c, a, sig});
                  });
    });
    if (!std::get<3>(s)) return 1;
    start = Clock::now();
    const auto reply = awaitBlocking<Result<VerifySignResponse>>([&](auto done) {
      http->verifySign(credId, *std::get<0>(s), challenge.value().challenge, *std::get<1>(s), *std::get<2>(s),
                       *std::get<3>(s), std::move(done), blocking);
    });
    verifySamples.push_back(micros(Clock::now() - start));
    verifyOk &= reply.ok();
  }
  if (!verifyOk) {
    std::fprintf(stderr, "a verifySign exchange failed\n");
    return 1;
  }
  const Summary verifyExchange = summarize(verifySamples);
  std::vector<std::string> tokens;
  for (int i = 0; i < n; ++i) tokens.push_back(newToken());
  size_t next = 0;
  const Summary signWhole = timed(n, [&] {
    SigningEnvironment environment{settings, OrvaneAPI::origin(), nullptr};
    environment.onQueue = true;
    signWithKey(environment, key, "127.0.0.1", Bytes(43, 'c'), "webauthn.get", [](auto, auto, auto, auto, auto) {});
  });
  const Summary publicCopy = timed(n, [&] { (void)key->copyPublicKey()->copyExternalRepresentation(); });
  // The same login with the waiting thread spinning instead of sleeping: on a machine with
  // few cores the spinner takes a core from the threads the login hands its work to.
  const Summary loginSpinning =
      timed(n, [&] { (void)awaitPolling<LoginResponse>([&](auto done) { api.login(std::move(done)); }); });
  // The same login waited for through its handle, against the completion with a waiter of
  // the application's own, alternately: the handle should cost no more than noise.
  std::vector<double> ownWaiter, handleWait;
  bool waitOk = true;
  for (int i = 0; i < n; ++i) {
    start = Clock::now();
    waitOk &= awaitBlocking<LoginResponse>([&](auto done) { api.login(std::move(done)); }).success;
    ownWaiter.push_back(micros(Clock::now() - start));
    start = Clock::now();
    waitOk &= api.login().wait().success;
    handleWait.push_back(micros(Clock::now() - start));
  }
  if (!waitOk) {
    std::fprintf(stderr, "a login of the waiting comparison failed\n");
    return 1;
  }
  const Summary stateStage = timed(n, [&] { (void)account.commitLogin(username, credId, tokens[next++]); });
  (void)account.commitLogin(username, credId, token);

  // The command line as a whole process, and the start of one that reads the state only.
  std::vector<double> cliLogins, cliStatus;
  bool cliOk = true;
#ifdef ORVANE_CLI
  for (int i = 0; i < 20; ++i) {
    start = Clock::now();
    cliOk &=
        run({ORVANE_CLI, "--server", server->baseURL(), "--state-dir", clientDir.string(), "--uv", "approve", "login"});
    cliLogins.push_back(micros(Clock::now() - start));
    start = Clock::now();
    cliOk &= run({ORVANE_CLI, "--state-dir", clientDir.string(), "status"});
    cliStatus.push_back(micros(Clock::now() - start));
  }
#endif

  const Summary l = summarize(logins), f = summarize(floors), lt = summarize(loginsTls), ft = summarize(floorsTls);
  std::printf("%-44s %10s %10s\n", "", "median us", "p99 us");
  row("login, HTTP", l);
  row("floor, HTTP (2 POST+sign+verify+2 writes)", f);
  ratioRow("ratio login / floor", l, f, "(targets: median <= 1.25, p99 <= 1.5)");
  row("login, HTTPS (reused connection)", lt);
  row("floor, HTTPS", ft);
  ratioRow("ratio HTTPS login / HTTP login", lt, l, "(target: median <= 1.1)");
  ratioRow("ratio HTTPS login / HTTPS floor", lt, ft, "");
  std::printf("%-44s %10.0f\n", "first login of the process (HTTP)", cold);
  row("first login of a new client (HTTPS, cold)", summarize(coldTls));
  std::printf("\nstages, each timed alone (%d times):\n", n);
  const double serverPart = verifyExchange.median - sendStage.median;
  const std::pair<const char*, double> stages[] = {
      {"account lock + hop to worker", lockHop.median},
      {"account read (one statement)", readStage.median},
      {"request (/verifyRequest exchange)", requestStage.median},
      {"key lookup", keyStage.median},
      {"user check (fixed approver)", checkStage.median},
      {"counter write (durable)", counterStage.median},
      {"sign (key layer, less its user check)", signStage.median - checkStage.median},
      {"send (bare POST, sign body, /noop)", sendStage.median},
      {"server verification (/verifySign - send)", serverPart},
      {"state write (durable)", stateStage.median},
      {"completion hand-off (runs on the worker)", 0.0},
  };
  double sum = 0;
  for (const auto& [name, median] : stages) {
    std::printf("%-44s %10.1f\n", name, median);
    sum += median;
  }
  std::printf("%-44s %10.1f   (login median %.0f)\n", "sum of stages", sum, l.median);
  std::printf("%-44s %10.1f\n", "(/verifySign exchange whole)", verifyExchange.median);
  std::printf("%-44s %10.1f\n", "(bare POST, request body, HTTP)", bareHttp.median);
  std::printf("%-44s %10.1f\n", "(signWithKey whole, inline)", signWhole.median);
  std::printf("%-44s %10.1f\n", "(public key copy and export, in it)", publicCopy.median);
  std::printf("%-44s %10.1f\n", "(login, HTTP, the waiting thread spins)", loginSpinning.median);
  std::printf("%-44s %10.1f\n", "(hand-off to a worker and back, warm)", hop.median);
  std::printf("%-44s %10.1f   (interleaved, as a login's)\n", "(hand-off to a worker and back, cold)",
              summarize(handOffs).median);
  std::printf("%-44s %10.2f\n", "(floor + cold hand-off) / floor", (f.median + summarize(handOffs).median) / f.median);
  std::printf("%-44s %10.1f\n", "(request through the client, HTTPS)", requestTls.median);
  std::printf("%-44s %10.1f\n", "(bare POST, request body, HTTPS)", bareTls.median);
  std::printf("\nwaiting for a login, alternately (%d times each):\n", n);
  const Summary own = summarize(ownWaiter), waited = summarize(handleWait);
  row("completion + the application's own waiter", own);
  row("login().wait()", waited);
  ratioRow("ratio wait() / own waiter", waited, own, "(target: noise, about 1.00)");
  if (!cliLogins.empty()) {
    std::printf("\ncommand line, 20 runs each:\n");
    row("orvane login (whole process)", summarize(cliLogins));
    row("orvane status (process start, reads state)", summarize(cliStatus));
    row("in-process login, for comparison", l);
    if (!cliOk) std::printf("(a command-line run failed)\n");
  }
  std::printf("\n(%d logins each; client state in %s, server database in %s)\n", kLogins, clientDir.c_str(),
              serverDir.c_str());

  server->stop();
  serverTls->stop();
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  fs::remove(serverDb, ignored);
  fs::remove(serverDb.string() + "-wal", ignored);
  fs::remove(serverDb.string() + "-shm", ignored);
  return cliOk ? 0 : 1;
}
