// SPDX-License-Identifier: Apache-2.0
#include "platform/testing/key_tokens.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Error fixtureError(std::string message) { return Error{"KeyTokenFixture", 1, std::move(message)}; }

// The file a program or module comes in, with its Debian package.
struct Needed {
  const char* file;
  const char* package;
};

std::optional<std::string> findProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/local/bin"}) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

Result<void> require(std::initializer_list<Needed> needed) {
  for (const Needed& n : needed) {
    const bool found = n.file[0] == '/' ? fs::exists(n.file) : findProgram(n.file).has_value();
    if (!found) return fixtureError(std::string("missing ") + n.file + ": install the Debian package " + n.package);
  }
  return {};
}

std::string tail(const std::string& file) {
  std::ifstream in(file);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.size() > 800 ? all.substr(all.size() - 800) : all;
}

// Starts a program with its output appended to `log`; the child's pid.
Result<pid_t> spawn(const std::vector<std::string>& argv, const std::string& log) {
  const auto program = findProgram(argv.front());
  if (!program) return fixtureError("cannot find " + argv.front());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return fixtureError("fork failed");
  if (pid == 0) {
    // A test that dies does not leave its helpers running.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::execv(program->c_str(), args.data());
    ::_exit(127);
  }
  return pid;
}

// Stops a child of ours: SIGTERM, then SIGKILL when it has not gone within a few seconds.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

bool alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

bool portFree(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return ok;
}

// The first port the kernel hands out to outgoing connections and to port 0.
int firstEphemeralPort() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return in >> low && low > 12000 ? low : 32768;
}

// Two free neighbouring ports, for the TPM's server and control channels. They are taken
// below the ephemeral range: a port found free there can be handed to some other test's
// outgoing connection before swtpm binds it.
Result<int> freePortPair() {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(10000, firstEphemeralPort() - 2);
  for (int i = 0; i < 200; ++i) {
    const int port = pick(random);
    if (portFree(port) && portFree(port + 1)) return port;
  }
  return fixtureError("no free pair of loopback ports");
}

// Whether something accepts connections on the loopback `port` now.
bool listening(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return ok;
}

std::string uriFor(const std::string& label, const std::string& module) {
  return "pkcs11:token=" + label + "?module-path=" + module;
}

}  // namespace

Result<void> runProgram(const std::vector<std::string>& argv, const std::string& log) {
  const Result<pid_t> pid = spawn(argv, log);
  if (!pid.ok()) return pid.error();
  int status = 0;
  ::waitpid(pid.value(), &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return fixtureError(argv.front() + " failed: " + tail(log));
}

// --- SoftHSM2 ------------------------------------------------------------------------------

Result<std::unique_ptr<SoftHsmToken>> SoftHsmToken::create(TokenSecrets secrets) {
  if (Result<void> r = require({{"softhsm2-util", "softhsm2"}, {kSoftHsmModule, "softhsm2"}}); !r.ok())
    return r.error();
  std::unique_ptr<SoftHsmToken> token(new SoftHsmToken(std::move(secrets)));
  const fs::path tokens = token->folder_ / "tokens";
  fs::create_directories(tokens);
  const fs::path config = token->folder_ / "softhsm2.conf";
  std::ofstream(config) << "directories.tokendir = " << tokens.string() << "\nobjectstore.backend = file\n"
                        << "log.level = ERROR\n";
  ::setenv("SOFTHSM2_CONF", config.c_str(), 1);
  const TokenSecrets& s = token->secrets_;
  if (Result<void> r = runProgram(
          {"softhsm2-util", "--init-token", "--free", "--label", s.label, "--pin", s.pin, "--so-pin", s.soPin},
          (token->folder_ / "softhsm2-util.log").string());
      !r.ok()) {
    return r.error();
  }
  return token;
}

SoftHsmToken::~SoftHsmToken() { ::unsetenv("SOFTHSM2_CONF"); }

std::string SoftHsmToken::uri() const { return uriFor(secrets_.label, kSoftHsmModule); }

// --- The software TPM ----------------------------------------------------------------------

Result<std::unique_ptr<SoftwareTpm>> SoftwareTpm::start(TokenSecrets secrets) {
  if (Result<void> r = require({{"swtpm", "swtpm"},
                                {"dbus-daemon", "dbus"},
                                {"tpm2-abrmd", "tpm2-abrmd"},
                                {"tpm2_ptool", "libtpm2-pkcs11-tools"},
                                {"tpm2_dictionarylockout", "tpm2-tools"},
                                {kTpmModule, "libtpm2-pkcs11-1"},
                                {"/usr/lib/x86_64-linux-gnu/libtss2-tcti-tabrmd.so.0", "libtss2-tcti-tabrmd0"},
                                {"/usr/lib/x86_64-linux-gnu/libtss2-tcti-swtpm.so.0", "libtss2-tcti-swtpm0"}});
      !r.ok()) {
    return r.error();
  }
  // The module stays mapped once loaded, so a leak report at exit can still name it (see
  // __lsan_default_suppressions below).
  (void)::dlopen(kTpmModule, RTLD_NOW | RTLD_NODELETE);
  std::unique_ptr<SoftwareTpm> tpm(new SoftwareTpm(std::move(secrets)));
  const fs::path& d = tpm->folder_.path();
  fs::create_directories(d / "state");
  fs::create_directories(d / "store");
  const std::string log = (d / "tpm.log").string();

  // Another process may still bind the pair first; swtpm then stops at once, and another
  // pair is tried.
  Result<int> port = fixtureError("not tried");
  for (int attempt = 0; attempt < 5 && !tpm->port_; ++attempt) {
    port = freePortPair();
    if (!port.ok()) return port.error();
    const std::string p = std::to_string(port.value());
    const Result<pid_t> swtpm = spawn(
        {"swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + (d / "state").string(), "--server", "type=tcp,port=" + p,
         "--ctrl", "type=tcp,port=" + std::to_string(port.value() + 1), "--flags", "not-need-init,startup-clear"},
        log);
    if (!swtpm.ok()) return swtpm.error();
    // The resource manager connects once, at its start, and gives up when the TPM is not yet
    // listening: on a loaded machine swtpm can take a while to open its ports. Its control
    // port is probed, so the command channel stays free for the manager.
    bool stopped = false;
    for (int i = 0; i < 600 && !listening(port.value() + 1); ++i) {
      if ((stopped = !alive(swtpm.value()))) break;
      std::this_thread::sleep_for(50ms);
    }
    if (stopped) continue;
    tpm->processes_.push_back(swtpm.value());
    tpm->port_ = port.value();
  }
  if (!tpm->port_) return fixtureError("swtpm stopped: " + tail(log));

  // A private session bus: the resource manager registers its name there, and the token
  // module and tpm2_ptool find it through DBUS_SESSION_BUS_ADDRESS.
  const fs::path busFile = d / "bus";
  const Result<pid_t> bus =
      spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, busFile.string());
  if (!bus.ok()) return bus.error();
  tpm->processes_.push_back(bus.value());
  std::string address;
  for (int i = 0; i < 100 && address.empty(); ++i) {
    std::ifstream in(busFile);
    std::getline(in, address);
    if (address.find("unix:") != 0) address.clear();
    if (address.empty()) std::this_thread::sleep_for(50ms);
  }
  if (address.empty()) return fixtureError("dbus-daemon gave no address: " + tail(busFile.string()));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ::setenv("TPM2_PKCS11_TCTI", "tabrmd:bus_type=session", 1);
  ::setenv("TPM2TOOLS_TCTI", "tabrmd:bus_type=session", 1);
  ::setenv("TPM2_PKCS11_STORE", (d / "store").c_str(), 1);
  ::setenv("TPM2_PKCS11_LOG_LEVEL", "0", 1);

  if (Result<void> r = tpm->startResourceManager(); !r.ok()) return r.error();

  // The manager takes a moment to reach the TPM and claim its bus name; until then
  // tpm2_ptool fails to connect, so it is tried again for a while (generously: on a loaded
  // machine the manager can take many seconds).
  const std::string ptoolLog = (d / "tpm2_ptool.log").string();
  Result<void> initialised = fixtureError("not tried");
  for (int i = 0; i < 120; ++i) {
    for (const pid_t pid : tpm->processes_) {
      if (!alive(pid)) return fixtureError("a TPM helper process stopped: " + tail(log));
    }
    initialised = runProgram({"tpm2_ptool", "init"}, ptoolLog);
    if (initialised.ok()) break;
    std::this_thread::sleep_for(250ms);
  }
  if (!initialised.ok()) return initialised.error();
  // A real TPM locks its keys after a few refused PINs, and a test's wrong PIN must not
  // lock the tests that follow it out of the process's TPM.
  if (Result<void> r = runProgram({"tpm2_dictionarylockout", "--setup-parameters", "--max-tries=1000",
                                   "--recovery-time=0", "--lockout-recovery-time=0"},
                                  ptoolLog);
      !r.ok()) {
    return r.error();
  }
  const TokenSecrets& s = tpm->secrets_;
  if (Result<void> r = runProgram(
          {"tpm2_ptool", "addtoken", "--pid=1", "--label=" + s.label, "--sopin=" + s.soPin, "--userpin=" + s.pin},
          ptoolLog);
      !r.ok()) {
    return r.error();
  }
  return tpm;
}

Result<void> SoftwareTpm::startResourceManager() {
  std::vector<std::string> abrmd = {"tpm2-abrmd", "--session", "--tcti=swtpm:port=" + std::to_string(port_)};
  // The resource manager refuses to run as root unless told that it may.
  if (::geteuid() == 0) abrmd.push_back("--allow-root");
  const Result<pid_t> manager = spawn(abrmd, (folder_ / "tpm.log").string());
  if (!manager.ok()) return manager.error();
  processes_.push_back(manager.value());
  resourceManager_ = manager.value();
  return {};
}

Result<SoftwareTpm*> SoftwareTpm::shared() {
  static std::mutex mutex;
  static std::unique_ptr<SoftwareTpm> tpm;
  static std::optional<Error> failed;
  const std::lock_guard lock(mutex);
  if (tpm) return tpm.get();
  if (failed) return *failed;
  Result<std::unique_ptr<SoftwareTpm>> started = start();
  if (!started.ok()) {
    failed = started.error();
    return started.error();
  }
  tpm = std::move(started).value();
  return tpm.get();
}

void SoftwareTpm::stopResourceManager() {
  stop(resourceManager_);
  std::erase(processes_, resourceManager_);
  resourceManager_ = 0;
}

void SoftwareTpm::stopAll() {
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) stop(*it);
  processes_.clear();
}

SoftwareTpm::~SoftwareTpm() {
  stopAll();
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "TPM2_PKCS11_TCTI", "TPM2TOOLS_TCTI", "TPM2_PKCS11_STORE",
                           "TPM2_PKCS11_LOG_LEVEL"}) {
    ::unsetenv(name);
  }
}

std::string SoftwareTpm::uri() const { return uriFor(secrets_.label, kTpmModule); }

std::string SoftwareTpm::diagnostics() const {
  std::string out = "tpm.log: " + tail((folder_.path() / "tpm.log").string());
  out += "\ntpm2_ptool.log: " + tail((folder_.path() / "tpm2_ptool.log").string());
  return out;
}

}  // namespace orvane::testing

// The TPM's PKCS#11 module leaks a few bytes of OpenSSL data on every C_SignInit (inside
// ssl_util_attrs_to_evp); the leak is the module's, so leak checking leaves that library out.
// The module is reached through OpenSSL, whose frames the fast unwinder cannot walk past, so
// allocation stacks are taken the slow way to see it, and the module is kept mapped (above).
extern "C" const char* __lsan_default_suppressions() { return "leak:libtpm2_pkcs11.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
