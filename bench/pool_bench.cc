// What one parallelRange dispatch costs: an empty work function over
// n = threads() items with grain 1, so every worker wakes for a part that
// does nothing. Peers: the same parts called in a plain loop on this thread
// (the floor: no threads at all), and a std::thread started and joined per
// extra part (what the persistent workers save).
//
//   build/bench/bench_pool_bench [--benchmark_repetitions=5]
//
// Wall time: the caller spends the dispatch waiting, not computing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratios.h"
#include "le/pool/pool.h"

namespace {

using le::bench::Ratios;

std::atomic<size_t> sink{0};

// Touches its range so the call cannot be elided; costs a few cycles.
const std::function<void(size_t, size_t)> kEmpty = [](size_t b, size_t e) {
  sink.fetch_add(e - b, std::memory_order_relaxed);
};

size_t items() { return static_cast<size_t>(le::pool::threads()); }

void label(benchmark::State& state) { state.SetLabel(std::to_string(le::pool::threads()) + " threads"); }

void Dispatch(benchmark::State& state) {
  const size_t n = items();
  le::pool::parallelRange(n, 1, kEmpty);  // workers started before timing
  for (auto _ : state) le::pool::parallelRange(n, 1, kEmpty);
  label(state);
}

void PlainLoop(benchmark::State& state) {
  const size_t n = items();
  for (auto _ : state)
    for (size_t k = 0; k < n; ++k) kEmpty(k, k + 1);
  label(state);
}

void SpawnJoin(benchmark::State& state) {
  const size_t n = items();
  std::vector<std::thread> extra;
  extra.reserve(n);
  for (auto _ : state) {
    for (size_t k = 1; k < n; ++k) extra.emplace_back(kEmpty, k, k + 1);
    kEmpty(0, 1);
    for (auto& t : extra) t.join();
    extra.clear();
  }
  label(state);
}

}  // namespace

int main(int argc, char** argv) {
  Ratios ratios;
  benchmark::RegisterBenchmark("parallelRange", Dispatch)->UseRealTime();
  benchmark::RegisterBenchmark("plainLoop", PlainLoop)->UseRealTime();
  benchmark::RegisterBenchmark("spawnJoin", SpawnJoin)->UseRealTime();
  ratios.add("parallelRange / plain loop", "parallelRange", "plainLoop", Ratios::By::kWall);
  ratios.add("parallelRange / thread spawn+join", "parallelRange", "spawnJoin", Ratios::By::kWall);
  return le::bench::runWithRatios(argc, argv, ratios);
}
