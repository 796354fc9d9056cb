// The usual Google Benchmark table, then one line per (ours, peer) pair: how
// many times faster ours is than its peer measured in the same run. Shared
// machines swing the absolute figures; the ratio of two neighbours in one run
// is the number to compare across runs.
//
// Pairs name benchmarks by the name they were registered under. With
// repetitions the mean is used; failed runs give no ratio.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace le::bench {

class Ratios : public benchmark::ConsoleReporter {
 public:
  // What a pair compares: CPU time, wall time, a counter that is a rate
  // (higher is better) or a counter that is a cost (lower is better).
  enum class By { kCpu, kWall, kRate, kCost };

  void add(std::string label, std::string ours, std::string peer, By by, std::string counter = {}) {
    pairs_.push_back({std::move(label), std::move(ours), std::move(peer), by, std::move(counter)});
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      runs_[r.run_name.function_name] = r;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    bool header = false;
    for (const Pair& p : pairs_) {
      auto a = runs_.find(p.ours), b = runs_.find(p.peer);
      if (a == runs_.end() || b == runs_.end()) continue;
      double ratio = 0;
      std::string by;
      switch (p.by) {
        case By::kCpu:
          ratio = b->second.GetAdjustedCPUTime() / a->second.GetAdjustedCPUTime();
          by = "cpu time";
          break;
        case By::kWall:
          ratio = b->second.GetAdjustedRealTime() / a->second.GetAdjustedRealTime();
          by = "wall time";
          break;
        case By::kRate:
        case By::kCost: {
          auto ca = a->second.counters.find(p.counter), cb = b->second.counters.find(p.counter);
          if (ca == a->second.counters.end() || cb == b->second.counters.end()) continue;
          ratio = p.by == By::kRate ? ca->second.value / cb->second.value : cb->second.value / ca->second.value;
          by = p.counter;
          break;
        }
      }
      if (!header) std::printf("\n%-44s %9s  %s\n", "ours vs peer", "x faster", "measured by");
      header = true;
      std::printf("%-44s %9.3f  %s\n", p.label.c_str(), ratio, by.c_str());
    }
  }

 private:
  struct Pair {
    std::string label, ours, peer;
    By by;
    std::string counter;
  };
  std::vector<Pair> pairs_;
  std::map<std::string, Run> runs_;
};

// Initialize, run with the ratio reporter, shut down.
inline int runWithRatios(int argc, char** argv, Ratios& ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&ratios);
  benchmark::Shutdown();
  return 0;
}

}  // namespace le::bench
