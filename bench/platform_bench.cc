// SPDX-License-Identifier: Apache-2.0
// What the signing ceremony pays the platform layer per signature: one durable counter
// increment (a committed SQLite transaction, synced to disk) and one ECDSA P-256 signature
// through the software key layer. The bare OpenSSL signature and a settings read are
// measured beside them to show what the layers add.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "orvane/platform.h"
#include "platform/p256.h"

namespace {

// A fresh folder under the temporary folder for the files one benchmark makes.
class ScratchDir {
 public:
  // mkdtemp replaces the trailing XXXXXX with a unique suffix and creates the folder; the
  // benchmark cannot run without it, hence abort.
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  // Removes the folder with every file the benchmark's store or key layer wrote, ignoring errors.
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A fixed 32-byte value, the length of the SHA-256 digest the signing algorithm expects, shared by
// both signing benchmarks so they sign identical input.
const orvane::Bytes kDigest(32, 0xa5);

// The counter is written as 0 before timing, so every timed iteration is one increment of an
// existing value; it reports in milliseconds and real time because time spent waiting on the disk
// is not CPU time.
void BM_DurableCounterIncrement(benchmark::State& state) {
  const ScratchDir dir;
  const auto store = orvane::makeSqliteSettingsStore(dir.path() / "settings.sqlite3");
  if (!store->setValue("user.credential.private.key.counter", int64_t{0}).ok()) {
    state.SkipWithError("cannot write the settings file");
    return;
  }
  for (auto _ : state) {
    const orvane::Result<uint32_t> next = store->incrementCounter("user.credential.private.key.counter");
    if (!next.ok()) {
      state.SkipWithError(next.error().message.c_str());
      // break stops timing as soon as an increment fails.
      break;
    }
    benchmark::DoNotOptimize(next.value());
  }
  // Turns the iteration count into an items-per-second rate in the report.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DurableCounterIncrement)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SettingsRead(benchmark::State& state) {
  const ScratchDir dir;
  const auto store = orvane::makeSqliteSettingsStore(dir.path() / "settings.sqlite3");
  // A 36-character value is stored first, so each timed read finds a value of that size.
  if (!store->setValue("user.credential.private.key.handle", std::string(36, 'A')).ok()) {
    state.SkipWithError("cannot write the settings file");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(store->valueForKey("user.credential.private.key.handle"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SettingsRead)->Unit(benchmark::kMicrosecond);

void BM_SoftwareKeyLayerSign(benchmark::State& state) {
  const ScratchDir dir;
  const auto layer = orvane::makeSoftwareKeyLayer(dir.path() / "keys.sqlite3",
                                                  orvane::makeFixedUserCheck(orvane::UserCheckOutcome::approved));
  orvane::KeyCreationAttributes attributes;
  attributes.privateKeyAttributes.isPermanent = false;
  const orvane::Result<orvane::SecKeyRef> key = layer->createRandomKey(attributes);
  if (!key.ok()) {
    state.SkipWithError(key.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    orvane::Result<orvane::Bytes> signature =
        key.value()->createSignature(orvane::KeyAlgorithm::ecdsaSignatureDigestX962SHA256, kDigest);
    if (!signature.ok()) {
      state.SkipWithError(signature.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(signature.value().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SoftwareKeyLayerSign)->Unit(benchmark::kMicrosecond);

// The same digest signed by the P-256 helpers alone, with no key layer, as the baseline the
// layer's numbers are read against.
void BM_OpenSSLSignBare(benchmark::State& state) {
  orvane::Result<orvane::EvpPkey> key = orvane::p256::generateKey();
  if (!key.ok()) {
    state.SkipWithError(key.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    orvane::Result<orvane::Bytes> signature = orvane::p256::signDigest(key.value().get(), kDigest);
    // Passing ok() to DoNotOptimize keeps the signing call from being optimized away.
    benchmark::DoNotOptimize(signature.ok());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSSLSignBare)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
