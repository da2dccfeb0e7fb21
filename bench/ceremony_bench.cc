// SPDX-License-Identifier: Apache-2.0
// The signing ceremony against its floor: one ECDSA P-256 signature of a 32-byte digest with
// the same key, plus one durable counter increment of the same settings store. Everything
// else signWithKey does (public key export, client and authenticator data, two SHA-256, the
// hand-off to the global queue) is its overhead. Target: signWithKey / (sign + increment)
// at most 1.2.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "ceremony/sign_with_key.h"
#include "orvane/platform.h"
#include "platform/settings_keys.h"
#include "ratio_reporter.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

struct Fixture {
  fs::path dir;
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<KeyLayer> keys;
  SecKeyRef key;

  Fixture() {
    dir = fs::temp_directory_path() / ("orvane-bench-ceremony-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    settings = makeSqliteSettingsStore(dir / "settings.sqlite3");
    keys = makeSoftwareKeyLayer(dir / "keys.sqlite3", makeFixedUserCheck(UserCheckOutcome::approved));
    KeyCreationAttributes attributes;
    attributes.privateKeyAttributes.applicationTag = "bench";
    key = keys->createRandomKey(attributes).value();
    (void)settings->setValue(keys::kKeyHandle, std::string("6B29FC40-CA47-4E3F-9E2E-9A5B1C4D7F80"));
    (void)settings->setValue(keys::kKeyCounter, int64_t{0});
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void SignWithKey(benchmark::State& state) {
  auto& f = fixture();
  const SigningEnvironment env{f.settings, "https://auth.orvane.dev", nullptr};
  const Bytes challenge = bytesOf("y2ZgJ2m9kO3jTq7bW1xU4rVnA8sLdE6c");
  for (auto _ : state) {
    // The harness polls for the completion rather than sleeping on it: waking a sleeping
    // thread is the harness's cost, not the ceremony's.
    std::atomic<int> done{0};
    signWithKey(env, f.key, "auth.orvane.dev", challenge, "webauthn.get",
                [&done](auto, auto, auto, auto signature, auto error) { done = signature && !error ? 1 : 2; });
    while (done.load(std::memory_order_acquire) == 0) std::this_thread::yield();
    if (done != 1) state.SkipWithError("signing failed");
  }
}

void BareSign(benchmark::State& state) {
  auto& f = fixture();
  const Digest digest{0x42};
  for (auto _ : state) {
    auto signature = f.key->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, digest);
    if (!signature.ok()) state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(signature);
  }
}

void BareIncrement(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto value = f.settings->incrementCounter(keys::kKeyCounter);
    if (!value.ok()) state.SkipWithError("increment failed");
    benchmark::DoNotOptimize(value);
  }
}

}  // namespace

BENCHMARK(SignWithKey)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BareSign)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BareIncrement)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orvane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto* full = reporter.find("SignWithKey/real_time");
  const auto* sign = reporter.find("BareSign/real_time");
  const auto* increment = reporter.find("BareIncrement/real_time");
  if (full && sign && increment) {
    const double floor = sign->nsPerIteration + increment->nsPerIteration;
    std::printf("\nsignWithKey %.1f us; sign %.1f us + increment %.1f us = %.1f us; ratio %.2f (target <= 1.20)\n",
                full->nsPerIteration, sign->nsPerIteration, increment->nsPerIteration, floor,
                full->nsPerIteration / floor);
  }
  benchmark::Shutdown();
  return 0;
}
