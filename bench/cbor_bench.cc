// SPDX-License-Identifier: Apache-2.0
// Decode (bytes to value tree) and encode (value tree to bytes) throughput of the CBOR
// codec beside libcbor (cbor_load, cbor_serialize_alloc) and nlohmann-json (from_cbor,
// to_cbor), on the same bytes, in one run. Prints Google Benchmark's lines, then a table
// of MB/s per workload and the ratio of ours to the faster peer.
//
// The corpus is fixed (a seeded generator): attestation objects, COSE keys, nested maps
// and arrays of mixed types, and long byte and text strings. nlohmann-json keeps only
// text map keys, so it sits out the COSE keys (integer keys); the ratios compare each peer
// over the workloads it can read.

#include <benchmark/benchmark.h>
#include <cbor.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "orvane/cbor.h"

namespace {

using orvane::Bytes;
using orvane::CBOR;
using json = nlohmann::json;

// --- Corpus -------------------------------------------------------------------------------

class Random {
 public:
  uint64_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return state_ >> 33;
  }
  uint64_t below(uint64_t n) { return next() % n; }
  Bytes bytes(size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(next());
    return out;
  }
  std::string word(size_t n) {
    std::string out(n, ' ');
    for (auto& c : out) c = static_cast<char>('a' + below(26));
    return out;
  }

 private:
  uint64_t state_ = 0x5eed;
};

CBOR coseKey(Random& r) {
  return CBOR::map(
      {{1, 2}, {3, -7}, {-1, 1}, {-2, CBOR::byteString(r.bytes(32))}, {-3, CBOR::byteString(r.bytes(32))}});
}

CBOR attestation(Random& r, bool packed) {
  // authData: rpIdHash, flags, counter, AAGUID, credential id length and id, COSE key.
  Bytes authData = r.bytes(32 + 1 + 4 + 16);
  authData.push_back(0);
  authData.push_back(16);
  const Bytes credentialId = r.bytes(16);
  authData.insert(authData.end(), credentialId.begin(), credentialId.end());
  const Bytes key = coseKey(r).encode();
  authData.insert(authData.end(), key.begin(), key.end());
  CBOR::Map statement;
  if (packed) {
    statement.insertOrAssign("alg", -7);
    statement.insertOrAssign("sig", CBOR::byteString(r.bytes(70 + r.below(3))));
    statement.insertOrAssign("x5c", CBOR::array({CBOR::byteString(r.bytes(600 + r.below(200)))}));
  }
  return CBOR::map({{"fmt", packed ? "packed" : "none"},
                    {"attStmt", CBOR::map(statement)},
                    {"authData", CBOR::byteString(authData)}});
}

CBOR record(Random& r, int depth) {
  CBOR::Array tags, scores;
  for (uint64_t i = 0, n = 1 + r.below(5); i < n; ++i) tags.push_back(r.word(3 + r.below(10)));
  for (uint64_t i = 0, n = 1 + r.below(8); i < n; ++i)
    scores.push_back(CBOR::double_(static_cast<double>(r.next()) / 7.0));
  CBOR::Map m{{"id", static_cast<int64_t>(r.next())},
              {"name", r.word(5 + r.below(20))},
              {"active", r.below(2) == 1},
              {"parent", nullptr},
              {"delta", -static_cast<int64_t>(r.below(100000))},
              {"tags", CBOR::array(tags)},
              {"scores", CBOR::array(scores)},
              {"ratio", CBOR::float_(static_cast<float>(r.below(1000)) / 8.0f)}};
  if (depth > 0) {
    CBOR::Array children;
    for (uint64_t i = 0, n = 2 + r.below(4); i < n; ++i) children.push_back(record(r, depth - 1));
    m.insertOrAssign("children", CBOR::array(children));
  }
  return CBOR::map(m);
}

CBOR longStrings(Random& r) {
  return CBOR::map({{"blob", CBOR::byteString(r.bytes(16384 + r.below(16384)))},
                    {"text", r.word(4096 + r.below(8192))},
                    {"chunks", CBOR::array({CBOR::byteString(r.bytes(2048)), CBOR::byteString(r.bytes(4096))})}});
}

struct Workload {
  std::string name;
  std::vector<Bytes> documents;
  size_t bytes = 0;
};

std::vector<Workload> makeCorpus() {
  Random r;
  std::vector<Workload> corpus(4);
  corpus[0].name = "attestation";
  for (int i = 0; i < 200; ++i) corpus[0].documents.push_back(attestation(r, i % 4 != 0).encode());
  corpus[1].name = "cose_key";
  for (int i = 0; i < 1000; ++i) corpus[1].documents.push_back(coseKey(r).encode());
  corpus[2].name = "nested";
  for (int i = 0; i < 40; ++i) corpus[2].documents.push_back(record(r, 3).encode());
  corpus[3].name = "long_strings";
  for (int i = 0; i < 20; ++i) corpus[3].documents.push_back(longStrings(r).encode());
  for (auto& w : corpus) {
    for (const auto& d : w.documents) w.bytes += d.size();
  }
  return corpus;
}

// --- The three codecs ---------------------------------------------------------------------

bool libcborReads(const Workload& w) {
  for (const auto& d : w.documents) {
    cbor_load_result result;
    cbor_item_t* item = cbor_load(d.data(), d.size(), &result);
    if (item == nullptr) return false;
    cbor_decref(&item);
  }
  return true;
}

bool nlohmannReads(const Workload& w) {
  for (const auto& d : w.documents) {
    if (json::from_cbor(d, true, false).is_discarded()) return false;
  }
  return true;
}

void decodeOrvane(benchmark::State& state, const Workload* w) {
  for (auto _ : state) {
    for (const auto& d : w->documents) {
      auto r = CBOR::decode(d);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w->bytes));
}

void decodeLibcbor(benchmark::State& state, const Workload* w) {
  for (auto _ : state) {
    for (const auto& d : w->documents) {
      cbor_load_result result;
      cbor_item_t* item = cbor_load(d.data(), d.size(), &result);
      benchmark::DoNotOptimize(item);
      cbor_decref(&item);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w->bytes));
}

void decodeNlohmann(benchmark::State& state, const Workload* w) {
  for (auto _ : state) {
    for (const auto& d : w->documents) {
      json j = json::from_cbor(d, true, false);
      benchmark::DoNotOptimize(j);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w->bytes));
}

void encodeOrvane(benchmark::State& state, const Workload* w) {
  std::vector<CBOR> values;
  for (const auto& d : w->documents) values.push_back(*CBOR::decode(d).value());
  for (auto _ : state) {
    for (const auto& v : values) {
      Bytes out = v.encode();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w->bytes));
}

void encodeLibcbor(benchmark::State& state, const Workload* w) {
  std::vector<cbor_item_t*> items;
  for (const auto& d : w->documents) {
    cbor_load_result result;
    items.push_back(cbor_load(d.data(), d.size(), &result));
  }
  for (auto _ : state) {
    for (const cbor_item_t* item : items) {
      unsigned char* buffer = nullptr;
      size_t capacity = 0;
      const size_t n = cbor_serialize_alloc(item, &buffer, &capacity);
      benchmark::DoNotOptimize(n);
      std::free(buffer);
    }
  }
  for (cbor_item_t* item : items) cbor_decref(&item);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w->bytes));
}

void encodeNlohmann(benchmark::State& state, const Workload* w) {
  std::vector<json> values;
  for (const auto& d : w->documents) values.push_back(json::from_cbor(d));
  for (auto _ : state) {
    for (const auto& v : values) {
      std::vector<uint8_t> out = json::to_cbor(v);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w->bytes));
}

// --- Table --------------------------------------------------------------------------------

const char* const kLibraries[] = {"orvane", "libcbor", "nlohmann"};
const char* const kOperations[] = {"decode", "encode"};

// Keeps Google Benchmark's console output and notes each run's MB/s by name.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  TableReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) mbps[run.run_name.function_name] = it->second.value / 1e6;
    }
  }
  std::map<std::string, double> mbps;
};

std::string key(const char* op, const std::string& workload, const char* lib) {
  return std::string(op) + "/" + workload + "/" + lib;
}

void printTable(const std::vector<Workload>& corpus, const std::map<std::string, double>& mbps) {
  auto get = [&](const std::string& k) -> std::optional<double> {
    const auto it = mbps.find(k);
    if (it == mbps.end()) return std::nullopt;
    return it->second;
  };
  std::printf("\nCBOR codec throughput (MB/s of CBOR bytes; higher is better)\n");
  std::printf("%-8s %-14s %10s %10s %10s %12s %12s\n", "op", "workload", "orvane", "libcbor", "nlohmann", "x libcbor",
              "x nlohmann");
  for (const char* op : kOperations) {
    // Seconds to process the whole corpus once, per library, over the workloads each reads;
    // ours is summed over the same workloads for each ratio.
    std::map<std::string, double> peerTime, oursOnPeerSet;
    for (const auto& w : corpus) {
      double v[3];
      bool have[3];
      for (int i = 0; i < 3; ++i) {
        const auto m = get(key(op, w.name, kLibraries[i]));
        have[i] = m.has_value();
        v[i] = m.value_or(0);
      }
      if (!have[0]) continue;  // filtered out of this run
      auto cell = [](bool h, double x) {
        static char buf[3][32];
        static int n = 0;
        char* b = buf[n++ % 3];
        if (h)
          std::snprintf(b, 32, "%10.1f", x);
        else
          std::snprintf(b, 32, "%10s", "n/a");
        return b;
      };
      auto ratio = [](bool h, double ours, double peer) {
        static char buf[2][32];
        static int n = 0;
        char* b = buf[n++ % 2];
        if (h && peer > 0)
          std::snprintf(b, 32, "%11.2fx", ours / peer);
        else
          std::snprintf(b, 32, "%12s", "n/a");
        return b;
      };
      std::printf("%-8s %-14s %s %s %s %s %s\n", op, w.name.c_str(), cell(have[0], v[0]), cell(have[1], v[1]),
                  cell(have[2], v[2]), ratio(have[0] && have[1], v[0], v[1]), ratio(have[0] && have[2], v[0], v[2]));
      const double mb = static_cast<double>(w.bytes) / 1e6;
      for (int i = 1; i < 3; ++i) {
        if (!have[0] || !have[i]) continue;
        peerTime[kLibraries[i]] += mb / v[i];
        oursOnPeerSet[kLibraries[i]] += mb / v[0];
      }
    }
    double worst = 1e300;
    std::string worstPeer;
    for (const auto& [peer, t] : peerTime) {
      const double r = t / oursOnPeerSet[peer];
      std::printf("%-8s %-14s corpus ratio vs %-8s %6.2fx\n", op, "all", peer.c_str(), r);
      if (r < worst) {
        worst = r;
        worstPeer = peer;
      }
    }
    if (!worstPeer.empty()) {
      std::printf("%-8s ours vs the faster peer (%s): %.2fx\n", op, worstPeer.c_str(), worst);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<Workload> corpus = makeCorpus();
  benchmark::Initialize(&argc, argv);
  using Fn = void (*)(benchmark::State&, const Workload*);
  const Fn kFns[2][3] = {{decodeOrvane, decodeLibcbor, decodeNlohmann}, {encodeOrvane, encodeLibcbor, encodeNlohmann}};
  for (const auto& w : corpus) {
    const bool reads[3] = {true, libcborReads(w), nlohmannReads(w)};
    for (int op = 0; op < 2; ++op) {
      for (int lib = 0; lib < 3; ++lib) {
        if (!reads[lib]) continue;
        benchmark::RegisterBenchmark(key(kOperations[op], w.name, kLibraries[lib]).c_str(), kFns[op][lib], &w)
            ->MinTime(0.3);
      }
    }
  }
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printTable(corpus, reporter.mbps);
  benchmark::Shutdown();
  return 0;
}
