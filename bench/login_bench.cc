// Login latency against the reference server on loopback, beside its floor: two bare
// libcurl POSTs of the same sizes over one reused connection to the same server, one ECDSA
// signature and one durable counter increment. The first login after start (cold) is shown
// apart. Target: login median at most 1.25 x the floor median.
//
// The client's state lives in the temporary folder, as a device's would on its disk. The
// server's database goes to /dev/shm when there is one: its durability is the server's
// business, not the library's, and the floor does not pay for it either.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "orvane/orvane.h"
#include "platform/settings_keys.h"
#include "server/auth_server.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using Clock = std::chrono::steady_clock;

constexpr int kLogins = 2000;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Summary {
  double median, p99;
};

Summary summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Two POSTs with bodies as large as login's, one handle so the connection is reused.
class BarePoster {
 public:
  explicit BarePoster(std::string url) : url_(std::move(url)), curl_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, "Content-Type: Application/json");
    headers_ = curl_slist_append(headers_, "X-Requested-With: XMLHttpRequest");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, discard);
  }
  ~BarePoster() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  void post(const std::string& body) {
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_perform(curl_);
  }

 private:
  std::string url_;
  CURL* curl_;
  curl_slist* headers_ = nullptr;
};

// Polls for the completion instead of sleeping on it: waking this thread is the harness's
// cost, not the library's (the floor below runs on this thread and pays no wake-up either).
LoginResponse login() {
  std::atomic<bool> done{false};
  LoginResponse response;
  OrvaneAPI::client().login([&](LoginResponse r) {
    response = std::move(r);
    done.store(true, std::memory_order_release);
  });
  while (!done.load(std::memory_order_acquire)) std::this_thread::yield();
  return response;
}

}  // namespace

int main() {
  const std::string tag = std::to_string(::getpid());
  const fs::path clientDir = fs::temp_directory_path() / ("orvane-bench-login-" + tag);
  const fs::path serverDir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path serverDb = serverDir / ("orvane-bench-server-" + tag + ".sqlite3");

  AuthServer::Options options;
  options.database = serverDb;
  auto started = AuthServer::start(options);
  if (!started.ok()) {
    std::fprintf(stderr, "server: %s\n", started.error().message.c_str());
    return 1;
  }
  const auto server = std::move(started).value();

  Platform platform;
  platform.stateDirectory = clientDir;
  platform.userCheck = makeFixedUserCheck(UserCheckOutcome::approved);
  Platform::install(platform);
  auto& api = OrvaneAPI::client();
  api.configure("bench", server->baseURL());

  std::promise<RegisterResponse> registered;
  api.registerUser(std::string("bench"), [&](RegisterResponse r) { registered.set_value(std::move(r)); });
  if (const auto r = registered.get_future().get(); !r.success) {
    std::fprintf(stderr, "register: %s\n", r.errorMessage.c_str());
    return 1;
  }

  // Cold: the first login of a process, with no connection to reuse yet. The registration
  // above opened one, so a second client process would be colder still; this is the first
  // login after start-up of an application that registered earlier in the same run.
  auto start = Clock::now();
  if (!login().success) return 1;
  const double cold = micros(Clock::now() - start);

  std::vector<double> logins;
  logins.reserve(kLogins);
  for (int i = 0; i < kLogins; ++i) {
    start = Clock::now();
    const auto r = login();
    logins.push_back(micros(Clock::now() - start));
    if (!r.success) {
      std::fprintf(stderr, "login %d: %s\n", i, r.errorMessage.c_str());
      return 1;
    }
  }

  // The floor, with bodies of the sizes login sends (measured from a real exchange's shape).
  const std::string requestBody = R"({"clientId":"bench","uid":")" + std::string(22, 'u') + R"("})";
  const std::string signBody = R"({"clientId":"bench","uid":")" + std::string(22, 'u') +
                               R"(","challenge":")" + std::string(43, 'c') + R"(","keyHandle":")" +
                               std::string(48, 'k') + R"(","clientData":")" + std::string(160, 'd') +
                               R"(","authData":")" + std::string(50, 'a') + R"(","signData":")" +
                               std::string(95, 's') + R"("})";
  BarePoster poster(server->baseURL() + "/bench-floor");
  const auto settings = Platform::current().settings;
  const auto handle = std::get<std::string>(*settings->valueForKey(keys::kKeyHandle));
  SecKeyRef key;
  Platform::current().keys->itemCopyMatching(KeyQuery{ItemClass::key, handle, true}, &key);
  const Digest digest{0x42};
  std::vector<double> floors;
  floors.reserve(kLogins);
  for (int i = 0; i < kLogins; ++i) {
    start = Clock::now();
    poster.post(requestBody);
    (void)key->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, digest);
    (void)settings->incrementCounter(keys::kKeyCounter);
    poster.post(signBody);
    floors.push_back(micros(Clock::now() - start));
  }

  const Summary l = summarize(logins), f = summarize(floors);
  std::printf("%-28s %12s %12s\n", "", "median us", "p99 us");
  std::printf("%-28s %12.0f %12.0f\n", "login", l.median, l.p99);
  std::printf("%-28s %12.0f %12.0f\n", "floor (2 POST+sign+incr)", f.median, f.p99);
  std::printf("%-28s %12.2f %12.2f   (target median <= 1.25)\n", "ratio", l.median / f.median, l.p99 / f.p99);
  std::printf("%-28s %12.0f\n", "first login (cold)", cold);
  std::printf("(%d logins; client state in %s, server database in %s)\n", kLogins, clientDir.c_str(),
              serverDir.c_str());

  server->stop();
  std::error_code ignored;
  fs::remove_all(clientDir, ignored);
  fs::remove(serverDb, ignored);
  return 0;
}
