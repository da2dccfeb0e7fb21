// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the login benchmarks share: timing and summaries, a bare libcurl poster for the
// floor, a throwaway certificate authority for TLS, and a device (one state folder with
// its own store, keys, lock and HTTP client) driven through the ceremonies directly.

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ceremony/ceremonies.h"
#include "http/http_client.h"
#include "orvane/orvane.h"
#include "platform/account_lock.h"
#include "platform/p256.h"
#include "platform/raii.h"
#include "platform/software_key_layer.h"
#include "platform/sqlite_settings_store.h"

namespace orvane::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Summary {
  double median = 0, p99 = 0;
};

inline Summary summarize(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

// Times `f` `n` times and answers the summary.
template <typename F>
Summary timed(int n, F&& f) {
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    f();
    samples.push_back(micros(Clock::now() - start));
  }
  return summarize(std::move(samples));
}

// Starts `start` with a completion and spins until it has run.
template <typename R, typename Start>
R awaitPolling(Start&& start) {
  std::atomic<bool> done{false};
  std::optional<R> out;
  start([&](R r) {
    out.emplace(std::move(r));
    done.store(true, std::memory_order_release);
  });
  while (!done.load(std::memory_order_acquire)) std::this_thread::yield();
  return std::move(*out);
}

// The same, sleeping until it has run, as an application's thread would.
template <typename R, typename Start>
R awaitBlocking(Start&& start) {
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  start([promise](R r) { promise->set_value(std::move(r)); });
  return future.get();
}

inline size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// POSTs with libcurl alone on one handle: the connection is reused, or, as a load whose
// every request comes on a connection of its own, closed after each.
class BarePoster {
 public:
  enum class Connections { reused, newPerRequest };

  BarePoster(const std::string& url, const std::string& caFile, Connections connections = Connections::reused)
      : curl_(curl_easy_init()) {
    headers_ = curl_slist_append(headers_, "Content-Type: Application/json");
    headers_ = curl_slist_append(headers_, "X-Requested-With: XMLHttpRequest");
    headers_ = curl_slist_append(headers_, "Expect:");
    if (connections == Connections::newPerRequest) headers_ = curl_slist_append(headers_, "Connection: close");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    if (connections == Connections::newPerRequest) curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 1L);
    if (!caFile.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, caFile.c_str());
  }
  ~BarePoster() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  BarePoster(const BarePoster&) = delete;
  BarePoster& operator=(const BarePoster&) = delete;

  bool post(const std::string& body) {
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    long status = 0;
    return curl_easy_perform(curl_) == CURLE_OK &&
           curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
};

// `token` with its tail replaced by the number `n`: a state write that changes each time,
// as a new token does in a real login (SQLite skips a write that leaves a row as it was).
inline std::string tokenNumbered(std::string token, uint64_t n) {
  const std::string tail = std::to_string(n);
  token.replace(token.size() - std::min(token.size(), tail.size()), tail.size(), tail);
  return token;
}

// Bodies of the sizes login sends (the shape of a real exchange).
inline std::string requestBody() { return R"({"clientId":"bench","uid":")" + std::string(22, 'u') + R"("})"; }
inline std::string signBody() {
  return R"({"clientId":"bench","uid":")" + std::string(22, 'u') + R"(","challenge":")" + std::string(43, 'c') +
         R"(","keyHandle":")" + std::string(48, 'k') + R"(","clientData":")" + std::string(160, 'd') +
         R"(","authData":")" + std::string(50, 'a') + R"(","signData":")" + std::string(95, 's') + R"("})";
}

// One bare ECDSA P-256 / SHA-256 verification with a key decoded beforehand.
class BareVerifier {
 public:
  BareVerifier() {
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    message_.assign(69, 0x5a);
    EvpMdCtx ctx(EVP_MD_CTX_new());
    size_t length = 0;
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get());
    EVP_DigestSign(ctx.get(), nullptr, &length, message_.data(), message_.size());
    signature_.resize(length);
    EVP_DigestSign(ctx.get(), signature_.data(), &length, message_.data(), message_.size());
    signature_.resize(length);
  }
  bool verify() const {
    EvpMdCtx ctx(EVP_MD_CTX_new());
    return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), signature_.data(), signature_.size(), message_.data(), message_.size()) == 1;
  }

 private:
  EvpPkey key_;
  Bytes message_;
  Bytes signature_;
};

// A certificate authority and a certificate for 127.0.0.1 signed by it, made with the
// openssl tool in `dir`. False when the tool failed.
struct TlsFiles {
  fs::path ca, certificate, key;
};

inline bool makeTlsFiles(const fs::path& dir, TlsFiles& files) {
  fs::create_directories(dir);
  files = {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const std::string d = dir.string();
  {
    FILE* ext = std::fopen((d + "/ext.cnf").c_str(), "w");
    if (ext == nullptr) return false;
    std::fputs("subjectAltName=IP:127.0.0.1\n", ext);
    std::fclose(ext);
  }
  const std::string quiet = " >/dev/null 2>&1";
  const std::string commands[] = {
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/ca.key -out " + d +
          "/ca.pem -days 1 -subj /CN=bench-ca" + quiet,
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/server.key -out " + d +
          "/server.csr -subj /CN=127.0.0.1" + quiet,
      "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
          d + "/server.pem -days 1 -extfile " + d + "/ext.cnf" + quiet,
  };
  for (const auto& command : commands) {
    if (std::system(command.c_str()) != 0) return false;
  }
  return true;
}

// One device: a state folder with its own settings store, key file, account lock and
// HTTP client, as a separate application on the same machine would have.
struct Device {
  fs::path dir;
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<KeyLayer> keys;
  std::shared_ptr<AccountLock> lock;
  std::shared_ptr<OrvaneHttpClient> http;
  std::string origin;

  Device(fs::path folder, const std::string& baseURL, std::string originText, const std::string& caFile,
         std::shared_ptr<UserCheck> userCheck)
      : dir(std::move(folder)), origin(std::move(originText)) {
    fs::create_directories(dir);
    settings = makeSqliteSettingsStore(dir / "settings.sqlite3");
    keys = makeSoftwareKeyLayer(dir / "keys.sqlite3", std::move(userCheck));
    lock = AccountLock::forDirectory(dir);
    http = newClient(baseURL, caFile);
  }

  static std::shared_ptr<OrvaneHttpClient> newClient(const std::string& baseURL, const std::string& caFile) {
    return std::make_shared<OrvaneHttpClient>(HttpConfiguration{
        [baseURL] { return std::optional<std::string>(baseURL); }, [] { return std::optional<std::string>("bench"); },
        [caFile] {
          TransportSecurity security;
          security.caFile = caFile;
          return security;
        }});
  }

  CeremonyContext context() const {
    return CeremonyContext{settings, keyBackendOf(keys), http, [o = origin] { return o; }, nullptr, lock};
  }
};

}  // namespace orvane::bench
