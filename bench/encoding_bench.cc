// SPDX-License-Identifier: Apache-2.0
// base64url against OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock on the same buffers.
// OpenSSL writes the standard alphabet with padding; the url mapping is not charged to it,
// which makes the comparison conservative for us.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <string>

#include "encoding/base64url.h"
#include "ratio_reporter.h"

namespace {

using orvane::Bytes;

constexpr int64_t kSizes[] = {64, 1024, 1 << 20};

Bytes randomBytes(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

void OursEncode(benchmark::State& state) {
  const Bytes in = randomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(orvane::base64urlEncodedString(in));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void OpenSSLEncode(benchmark::State& state) {
  const Bytes in = randomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // The same work as ours: a fresh output buffer per call.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void OursDecode(benchmark::State& state) {
  const std::string text = orvane::base64urlEncodedString(randomBytes(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(orvane::base64urlDecoded(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void OpenSSLDecode(benchmark::State& state) {
  const Bytes in = randomBytes(static_cast<size_t>(state.range(0)));
  std::string text(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), in.data(), static_cast<int>(in.size()));
  text.resize(static_cast<size_t>(n));
  for (auto _ : state) {
    Bytes out(text.size() / 4 * 3);
    EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(OursEncode)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);
BENCHMARK(OpenSSLEncode)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);
BENCHMARK(OursDecode)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);
BENCHMARK(OpenSSLDecode)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orvane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-10s %-8s %12s %12s %8s\n", "size", "op", "ours MB/s", "OpenSSL MB/s", "ratio");
  for (const int64_t size : kSizes) {
    for (const char* op : {"Encode", "Decode"}) {
      const auto* ours = reporter.find(std::string("Ours") + op + "/" + std::to_string(size));
      const auto* peer = reporter.find(std::string("OpenSSL") + op + "/" + std::to_string(size));
      if (!ours || !peer) continue;
      std::printf("%-10lld %-8s %12.0f %12.0f %8.2f\n", static_cast<long long>(size), op, ours->bytesPerSecond / 1e6,
                  peer->bytesPerSecond / 1e6, ours->bytesPerSecond / peer->bytesPerSecond);
    }
  }
  benchmark::Shutdown();
  return 0;
}
