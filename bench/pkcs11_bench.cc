// SPDX-License-Identifier: Apache-2.0
// The signing ceremony with its key on a token, against that token's floor: one bare C_Sign
// of a 32-byte digest with the same key in a logged-in session, plus one durable counter
// increment of the same settings store. Everything else signWithKey does (the layer's
// session pool and lookups, the r || s to DER conversion, client and authenticator data,
// the hand-off to the global queue) is its overhead. Target: signWithKey / (C_Sign +
// increment) at most 1.2, on a SoftHSM2 token and on a software TPM 2.0.
//
// The tokens are made here, in temporary folders, and taken down at the end; a missing
// package stops the program with its name.

#include <benchmark/benchmark.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "ceremony/sign_with_key.h"
#include "orvane/platform.h"
#include "platform/settings_keys.h"
#include "platform/testing/key_tokens.h"
#include "ratio_reporter.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

// One handle serves both routes: the layer files the key under it and the settings record it, and
// open() searches for it as the CKA_ID of the private key; the query's length, sizeof kHandle - 1,
// leaves out the terminating NUL.
constexpr char kHandle[] = "6B29FC40-CA47-4E3F-9E2E-9A5B1C4D7F80";
// Each interleaved round takes one sample of each of the four measures, so every median is taken
// over 300 samples.
constexpr int kRounds = 300;

// One token's side of the comparison: the layer's key, and the same key reached directly.
struct TokenBench {
  // Goes into the scratch folder's name, the registered benchmark names and the rows of both
  // tables.
  std::string name;
  // Owns the token; `token` points into it and is set by start() right after ownership moves here.
  std::unique_ptr<testing::KeyToken> owned;
  testing::KeyToken* token = nullptr;
  fs::path dir;
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<KeyLayer> keys;
  SecKeyRef key;
  // The direct route to the same key: these stay null or invalid until open() reaches them, and
  // close() touches the module only when it is non-null.
  CK_FUNCTION_LIST* module = nullptr;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;

  // Order matters: the store and layer come first, then the key is created, filed under kHandle
  // and recorded in the settings with its counter at 0, and only then is the module opened
  // directly and the same key found by ID. Any step's failure returns at once as an Error.
  Result<void> open() {
    // The process id in the folder name keeps two runs on one machine apart.
    dir = fs::temp_directory_path() / ("orvane-bench-pkcs11-" + name + "-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    settings = makeSqliteSettingsStore(dir / "settings.sqlite3");
    // The pin is copied into the provider's lambda by value, so the provider does not read the
    // token when it is asked.
    const std::string pin = token->secrets().pin;
    keys = makePkcs11KeyLayer(token->uri(), makeCallbackPinProvider([pin](std::string_view) { return pin; }),
                              makeFixedUserCheck(UserCheckOutcome::approved));
    KeyCreationAttributes attributes;
    attributes.privateKeyAttributes.applicationTag = "bench";
    Result<SecKeyRef> made = keys->createRandomKey(attributes);
    if (!made.ok()) return made.error();
    key = made.value();
    if (keys->itemAdd(KeyItem{ItemClass::key, kHandle, key}) != errSecSuccess) return Error{"bench", 1, "cannot file"};
    (void)settings->setValue(keys::kKeyHandle, std::string(kHandle));
    (void)settings->setValue(keys::kKeyCounter, int64_t{0});

    // A handle of its own on the token's module, so the bare C_Sign runs none of the layer's code.
    module = p11_kit_module_load(token->modulePath().c_str(), 0);
    if (module == nullptr || p11_kit_module_initialize(module) != CKR_OK) return Error{"bench", 1, "cannot load"};
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    // Only slots with a token present (CK_TRUE), at most 8; count goes in as the array's size and
    // comes back as the number found, and zero slots is an error.
    if (module->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) return Error{"bench", 1, "no slot"};
    // Every PKCS#11 session must carry CKF_SERIAL_SESSION; the first slot is taken as the token's.
    if (module->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK) {
      return Error{"bench", 1, "no session"};
    }
    const CK_RV login =
        module->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
    // PKCS#11 login state is shared by all sessions of an application, so an earlier login in this
    // process is accepted as success.
    if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) return Error{"bench", 1, "cannot log in"};
    CK_OBJECT_CLASS klass = CKO_PRIVATE_KEY;
    // Matching the class as well as the ID keeps a public key filed under the same ID from being
    // returned.
    CK_ATTRIBUTE query[] = {{CKA_ID, const_cast<char*>(kHandle), sizeof kHandle - 1},
                            {CKA_CLASS, &klass, sizeof klass}};
    module->C_FindObjectsInit(session, query, 2);
    // count is reused as the out-parameter; at most one handle is asked for, and anything but
    // exactly one found is an error.
    module->C_FindObjects(session, &privateKey, 1, &count);
    module->C_FindObjectsFinal(session);
    if (count != 1) return Error{"bench", 1, "key not found directly"};
    return {};
  }

  // Each step checks its own handle, so close() also tears down a bench whose open() stopped
  // partway; filesystem errors are ignored so the folder's removal never throws.
  void close() {
    if (module != nullptr) {
      if (session != CK_INVALID_HANDLE) module->C_CloseSession(session);
      p11_kit_module_finalize(module);
      p11_kit_module_release(module);
    }
    if (keys) (void)keys->itemDelete(KeyQuery{ItemClass::key, kHandle, false});
    key.reset();
    keys.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// Function-local static, so the benches live until main closes and clears them.
std::vector<TokenBench>& benches() {
  static std::vector<TokenBench> all;
  return all;
}

void SignWithKey(benchmark::State& state, TokenBench* b) {
  // The environment and challenge are built once, outside the timed loop, so each iteration times
  // only the ceremony.
  const SigningEnvironment env{b->settings, "https://auth.orvane.dev", nullptr};
  const Bytes challenge = bytesOf("y2ZgJ2m9kO3jTq7bW1xU4rVnA8sLdE6c");
  for (auto _ : state) {
    // Polled, not slept on: waking a sleeping thread is the harness's cost.
    std::atomic<int> done{0};
    signWithKey(env, b->key, "auth.orvane.dev", challenge, "webauthn.get",
                [&done](auto, auto, auto, auto signature, auto error) { done = signature && !error ? 1 : 2; });
    while (done.load(std::memory_order_acquire) == 0) std::this_thread::yield();
    // SkipWithError marks the run failed, and the range-for loop ends at its next check.
    if (done != 1) state.SkipWithError("signing failed");
  }
}

void BareSign(benchmark::State& state, TokenBench* b) {
  // The initializer sets only the first byte to 0x42 and zeroes the other 31, the same digest
  // every iteration; 64 bytes hold r || s for P-256.
  CK_BYTE digest[32] = {0x42};
  CK_BYTE signature[64];
  for (auto _ : state) {
    // CKM_ECDSA signs the given digest without hashing it, and C_SignInit is repeated each time
    // because a single-part C_Sign ends the operation.
    CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
    // Reset each time because C_Sign writes the signature's actual length back into it.
    CK_ULONG length = sizeof signature;
    if (b->module->C_SignInit(b->session, &mechanism, b->privateKey) != CKR_OK ||
        b->module->C_Sign(b->session, digest, sizeof digest, signature, &length) != CKR_OK) {
      state.SkipWithError("C_Sign failed");
    }
    benchmark::DoNotOptimize(signature);
  }
}

void BareIncrement(benchmark::State& state, TokenBench* b) {
  for (auto _ : state) {
    // The same counter key open() set to 0, in the same store the ceremony writes.
    auto value = b->settings->incrementCounter(keys::kKeyCounter);
    if (!value.ok()) state.SkipWithError("increment failed");
    benchmark::DoNotOptimize(value);
  }
}

bool start(const std::string& name, Result<std::unique_ptr<testing::KeyToken>> token) {
  if (!token.ok()) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), token.error().message.c_str());
    return false;
  }
  // Appended before open(), so a bench whose open() fails is still closed by main's final loop.
  TokenBench& b = benches().emplace_back();
  b.name = name;
  b.owned = std::move(token).value();
  b.token = b.owned.get();
  if (Result<void> r = b.open(); !r.ok()) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), r.error().message.c_str());
    return false;
  }
  return true;
}

// The same three measured in turn, round after round, so that the machine's load and the
// disk's flush time, which drift over seconds, weigh on the ceremony and its floor alike.
// Answers the median of each, in microseconds.
struct Medians {
  // layerSign is filled only by interleaved(); the registered benchmarks have no counterpart.
  double signWithKey = 0, sign = 0, increment = 0, layerSign = 0;
};

// Four measures in a fixed order per round: the full ceremony (issued and then spun on until it
// completes), the bare C_SignInit/C_Sign, one increment, and one signature through the layer's key
// on the calling thread.
Medians interleaved(TokenBench& b, int rounds) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> full, sign, increment, layerSign;
  const SigningEnvironment env{b.settings, "https://auth.orvane.dev", nullptr};
  const Bytes challenge = bytesOf("y2ZgJ2m9kO3jTq7bW1xU4rVnA8sLdE6c");
  CK_BYTE digest[32] = {0x42};
  CK_BYTE signature[64];
  const auto micros = [](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    std::atomic<int> done{0};
    signWithKey(env, b.key, "auth.orvane.dev", challenge, "webauthn.get",
                [&done](auto, auto, auto, auto sig, auto error) { done = sig && !error ? 1 : 2; });
    while (done.load(std::memory_order_acquire) == 0) std::this_thread::yield();
    full.push_back(micros(Clock::now() - start));

    start = Clock::now();
    CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
    CK_ULONG length = sizeof signature;
    b.module->C_SignInit(b.session, &mechanism, b.privateKey);
    b.module->C_Sign(b.session, digest, sizeof digest, signature, &length);
    sign.push_back(micros(Clock::now() - start));

    start = Clock::now();
    (void)b.settings->incrementCounter(keys::kKeyCounter);
    increment.push_back(micros(Clock::now() - start));

    // The layer's own signature, on the calling thread: what the key layer adds to C_Sign.
    start = Clock::now();
    (void)b.key->createSignature(KeyAlgorithm::ecdsaSignatureDigestX962SHA256, Digest{0x42});
    layerSign.push_back(micros(Clock::now() - start));
  }
  // nth_element reorders v in place and puts the middle element where a full sort would; with 300
  // samples it answers index 150, the upper of the two middle values.
  const auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  return Medians{median(full), median(sign), median(increment), median(layerSign)};
}

// Turns a Result holding a concrete token type into one holding the KeyToken base, passing an
// error through unchanged, so start() takes one type.
template <typename T>
Result<std::unique_ptr<testing::KeyToken>> widened(Result<std::unique_ptr<T>> r) {
  if (!r.ok()) return r.error();
  return std::unique_ptr<testing::KeyToken>(std::move(r).value());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Reserving room for both benches means emplace_back never reallocates, so the TokenBench
  // addresses handed to RegisterBenchmark stay valid.
  benches().reserve(2);
  bool ok = start("SoftHSM2", widened(testing::SoftHsmToken::create()));
  // The software TPM is started only when SoftHSM2 succeeded.
  ok = ok && start("SoftwareTPM", widened(testing::SoftwareTpm::start()));
  int status = ok ? 0 : 1;
  if (ok) {
    for (TokenBench& b : benches()) {
      // Each token gets three benchmarks named like "BareSign/SoftHSM2"; UseRealTime makes the
      // reported names end in "/real_time", which is what find() looks up below.
      for (const auto& [what, run] : {std::pair{"SignWithKey", &SignWithKey}, std::pair{"BareSign", &BareSign},
                                      std::pair{"BareIncrement", &BareIncrement}}) {
        benchmark::RegisterBenchmark((std::string(what) + "/" + b.name).c_str(), run, &b)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
      }
    }
    orvane::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-12s %14s %14s %14s %14s %8s %12s\n", "token", "signWithKey", "C_Sign", "increment", "floor",
                "ratio", "C_Sign/s");
    for (const TokenBench& b : benches()) {
      const auto* full = reporter.find("SignWithKey/" + b.name + "/real_time");
      const auto* sign = reporter.find("BareSign/" + b.name + "/real_time");
      const auto* increment = reporter.find("BareIncrement/" + b.name + "/real_time");
      // A token's row is left out when any of its three results was not reported.
      if (!full || !sign || !increment) continue;
      // The ratio is the full ceremony over this floor: for example 600 over (400 + 150) gives
      // 1.09, within the 1.2 target, and 1e6 / 400 gives 2500 C_Sign calls a second.
      const double floor = sign->nsPerIteration + increment->nsPerIteration;  // all in microseconds
      std::printf("%-12s %11.1f us %11.1f us %11.1f us %11.1f us %8.2f %12.0f\n", b.name.c_str(), full->nsPerIteration,
                  sign->nsPerIteration, increment->nsPerIteration, floor, full->nsPerIteration / floor,
                  1e6 / sign->nsPerIteration);
    }
    std::printf("\nInterleaved, medians of %d rounds each:\n", kRounds);
    std::printf("%-12s %14s %14s %14s %14s %8s %12s %16s\n", "token", "signWithKey", "C_Sign", "increment", "floor",
                "ratio", "C_Sign/s", "layer sign/C_Sign");
    for (TokenBench& b : benches()) {
      // Runs after the registered benchmarks, so both tables come from the same tokens, keys and
      // counter.
      const Medians m = interleaved(b, kRounds);
      const double floor = m.sign + m.increment;
      std::printf("%-12s %11.1f us %11.1f us %11.1f us %11.1f us %8.2f %12.0f %16.2f\n", b.name.c_str(), m.signWithKey,
                  m.sign, m.increment, floor, m.signWithKey / floor, 1e6 / m.sign, m.layerSign / m.sign);
    }
    std::printf("target: ratio <= 1.20 on both tokens\n");
  }
  // Runs whether or not both tokens started, so anything made is taken down and status alone tells
  // the failure.
  for (TokenBench& b : benches()) b.close();
  benches().clear();
  benchmark::Shutdown();
  return status;
}
