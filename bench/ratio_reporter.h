// SPDX-License-Identifier: Apache-2.0
#pragma once
// A console reporter that also keeps each run's figures, so a bench program can print the
// ratios its target is stated in after Google Benchmark's own table.

#include <benchmark/benchmark.h>

#include <map>
#include <string>

namespace orvane::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double nsPerIteration = 0;
    double bytesPerSecond = 0;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      Figures f;
      f.nsPerIteration = run.GetAdjustedRealTime();  // in the run's time unit; we use ns
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) f.bytesPerSecond = it->second.value;
      figures_[run.benchmark_name()] = f;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  const Figures* find(const std::string& name) const {
    const auto it = figures_.find(name);
    return it == figures_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Figures> figures_;
};

}  // namespace orvane::bench
