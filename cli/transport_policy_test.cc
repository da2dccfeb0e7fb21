// SPDX-License-Identifier: Apache-2.0
// The transport policy, run through every caller that reaches the server: an endpoint call,
// the push-token call, the push stream, and `orvane agent`. The servers listen on 10.9.9.9,
// an address that is not loopback, inside a private network namespace of this test's own
// (unshare -rn), so nothing here can reach or be reached from a real network.
//
// Each row is one server and one transport setting; every caller must agree on it: reached
// (the server answered) or refused, and a refused plain-http request must not have opened
// even a connection, so no token it carried left the process.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "orvane/push.h"
#include "server/auth_server.h"

namespace orvane {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAddress = "10.9.9.9";

std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return "(popen failed)";
  std::array<char, 4096> buffer{};
  size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  const int status = pclose(pipe);
  if (status != 0) out += "\n(exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
  return out;
}

namespace {

// "sha256//<base64>" of the certificate's public key, as a pin takes it.
std::string pinOf(const fs::path& certificate) {
  FILE* file = std::fopen(certificate.c_str(), "r");
  if (file == nullptr) return "";
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (cert == nullptr) return "";
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  X509_free(cert);
  if (length <= 0) return "";
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(der, static_cast<size_t>(length), digest.data());
  OPENSSL_free(der);
  std::array<unsigned char, 64> text{};
  const int written = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digest.size()));
  return "sha256//" + std::string(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(written));
}

// A port on the test address that accepts connections and counts them, answering nothing:
// where plain http must not even connect.
class CountingListener {
 public:
  CountingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, kAddress, &address.sin_addr);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          ++accepted_;
          close(client);
        }
      }
    });
  }
  ~CountingListener() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

struct Outcome {
  bool reached = false;
  std::string text;  // what the caller said
};

// What every row shares: the certificate, the two servers, and the device the agent uses.
struct World {
  fs::path dir;
  fs::path certificate;
  std::unique_ptr<AuthServer> tls;
  std::unique_ptr<AuthServer> plain;
};
World* world = nullptr;

// `orvane` on the test's device; an agent is told to stop after a few seconds.
std::string cli(const std::string& args, const std::string& server, const std::string& prefix = "") {
  return shell(prefix + std::string(ORVANE_CLI_PATH) + " --state-dir " + (world->dir / "device").string() +
               " --server " + server + " " + args + " </dev/null");
}

class TransportPolicyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new World;
    world->dir = fs::temp_directory_path() / ("orvane-policy-" + std::to_string(getpid()));
    fs::remove_all(world->dir);
    fs::create_directories(world->dir);
    world->certificate = world->dir / "server.pem";
    const fs::path key = world->dir / "server.key";
    const std::string made = shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                                   key.string() + " -out " + world->certificate.string() +
                                   " -days 1 -subj /CN=" + kAddress + " -addext subjectAltName=IP:" + kAddress);
    ASSERT_TRUE(fs::exists(world->certificate))
        << "openssl (Debian package openssl) could not make a certificate: " << made;

    AuthServer::Options tls;
    tls.host = kAddress;
    tls.database = world->dir / "tls.sqlite3";
    tls.tlsCertificate = world->certificate;
    tls.tlsKey = key;
    tls.pushHeartbeat = 200ms;
    auto started = AuthServer::start(tls);
    ASSERT_TRUE(started.ok()) << started.error().message;
    world->tls = std::move(started).value();

    AuthServer::Options plain;
    plain.host = kAddress;
    plain.database = world->dir / "plain.sqlite3";
    started = AuthServer::start(plain);
    ASSERT_TRUE(started.ok()) << started.error().message;
    world->plain = std::move(started).value();

    // The agent needs an account: registered once, over TLS with the right authority.
    const std::string registered =
        cli("--ca-file " + world->certificate.string() + " --origin " + world->tls->origin() + " --uv approve register",
            world->tls->baseURL());
    ASSERT_EQ(registered.find("(exit"), std::string::npos) << registered;
  }
  static void TearDownTestSuite() {
    if (world == nullptr) return;
    world->tls.reset();
    world->plain.reset();
    fs::remove_all(world->dir);
    delete world;
    world = nullptr;
  }
};

HttpConfiguration at(const std::string& base, const TransportSecurity& security) {
  return {[base] { return std::optional<std::string>(base); }, [] { return std::optional<std::string>("policy"); },
          [security] { return security; }};
}

// Whether an error came from the server (reached) or from the client's own refusal.
Outcome judge(const Error& error) { return {error.httpStatus != 0, error.message}; }

Outcome endpointCall(const std::string& base, const TransportSecurity& security) {
  OrvaneHttpClient client(at(base, security), 10s);
  std::promise<Result<VerifyRequestResponse>> done;
  client.verifyRequest("nobody", [&](Result<VerifyRequestResponse> r) { done.set_value(std::move(r)); });
  const Result<VerifyRequestResponse> r = done.get_future().get();
  return r.ok() ? Outcome{true, "ok"} : judge(r.error());
}

Outcome pushTokenCall(const std::string& base, const TransportSecurity& security) {
  OrvaneHttpClient client(at(base, security), 10s);
  std::promise<Result<std::string>> done;
  client.pushToken("not-a-token", [&](Result<std::string> r) { done.set_value(std::move(r)); });
  const Result<std::string> r = done.get_future().get();
  return r.ok() ? Outcome{true, "ok"} : judge(r.error());
}

Outcome pushStream(const std::string& base, const TransportSecurity& security) {
  auto first = std::make_shared<std::promise<Error>>();
  auto once = std::make_shared<std::once_flag>();
  PushListener::Options options;
  options.baseURL = base;
  options.deviceToken = "not-a-device-token";
  options.security = security;
  PushListener listener(options, nullptr,
                        [first, once](const Error& e) { std::call_once(*once, [&] { first->set_value(e); }); });
  const Error error = first->get_future().get();
  listener.stop();
  return {error.message == "push stream refused the device token", error.message};
}

Outcome agent(const std::string& base, const TransportSecurity& security) {
  std::string args;
  if (!security.caFile.empty()) args += " --ca-file " + security.caFile;
  if (!security.pinnedPublicKey.empty()) args += " --pin-key '" + security.pinnedPublicKey + "'";
  if (security.allowInsecureHttp) args += " --insecure-http";
  // An agent that got through keeps waiting for sign-ins until it is told to stop; one that
  // reached a server that does not know it hears so from that server.
  const std::string out = cli(args + " agent", base, "timeout -s TERM 5 ");
  const bool reached = out.find("waiting for sign-in requests") != std::string::npos ||
                       out.find("unknown credential") != std::string::npos;
  return {reached, out};
}

TEST_F(TransportPolicyTest, EveryCallerFollowsTheSamePolicy) {
  ASSERT_NE(world, nullptr);
  CountingListener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string cleartext = std::string("http://") + kAddress + ":" + std::to_string(listener.port());
  const std::string ca = world->certificate.string();
  const std::string pin = pinOf(world->certificate);
  ASSERT_FALSE(pin.empty());
  const std::string otherPin = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

  struct Row {
    const char* name;
    std::string base;
    TransportSecurity security;
    bool reached;
    const char* refusal;  // a text the refusal carries
  };
  const Row kRows[] = {
      {"plain http to another machine", cleartext, {}, false, "plain http:// is refused"},
      {"plain http, allowed", world->plain->baseURL(), {.allowInsecureHttp = true}, true, nullptr},
      {"private CA", world->tls->baseURL(), {.caFile = ca}, true, nullptr},
      {"system store only", world->tls->baseURL(), {}, false, "SSL peer certificate"},
      {"private CA and the right pin", world->tls->baseURL(), {.caFile = ca, .pinnedPublicKey = pin}, true, nullptr},
      {"pin mismatch",
       world->tls->baseURL(),
       {.caFile = ca, .pinnedPublicKey = otherPin},
       false,
       "does not match pinned public key"},
  };
  struct Caller {
    const char* name;
    std::function<Outcome(const std::string&, const TransportSecurity&)> call;
  };
  const Caller kCallers[] = {
      {"endpoint call", endpointCall},
      {"push-token call", pushTokenCall},
      {"push stream", pushStream},
      {"agent", agent},
  };
  for (const Row& row : kRows) {
    for (const Caller& caller : kCallers) {
      SCOPED_TRACE(std::string(row.name) + " / " + caller.name);
      const Outcome outcome = caller.call(row.base, row.security);
      EXPECT_EQ(outcome.reached, row.reached) << outcome.text;
      if (row.refusal != nullptr) {
        EXPECT_NE(outcome.text.find(row.refusal), std::string::npos) << outcome.text;
      }
    }
  }
  // Not one connection was opened where plain http was refused: no token left the process.
  EXPECT_EQ(listener.accepted(), 0);
}

}  // namespace
}  // namespace orvane

// The tests run in a private network namespace where kAddress is this host's own address:
// the program starts itself again inside one, and there gives the address to its loopback.
int main(int argc, char** argv) {
  if (std::getenv("ORVANE_IN_PRIVATE_NETWORK") == nullptr) {
    setenv("ORVANE_IN_PRIVATE_NETWORK", "1", 1);
    std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("--map-root-user"),
                            const_cast<char*>("--net")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("unshare", args.data());
    std::fprintf(stderr, "cannot start a private network namespace: unshare (Debian package util-linux) failed: %s\n",
                 std::strerror(errno));
    return 1;
  }
  const std::string setup =
      orvane::shell(std::string("ip link set lo up && ip addr add ") + orvane::kAddress + "/32 dev lo");
  if (!setup.empty()) {
    std::fprintf(stderr, "cannot give the private network its address (Debian package iproute2): %s\n", setup.c_str());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
