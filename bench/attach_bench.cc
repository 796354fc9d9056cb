// The load-time cost of le_utt_tessera_attach that grows with the bundle: to
// identify the bank's corpus geometry it takes the pi-mask centroid of every
// driver frame under each of the three corpus geometries, on the host's
// thread, before the borrow is armed.
//
//   ours/support_box  UnifiedPi::canonicalCentroid, which evaluates each
//                     frame's mask in its support box only;
//   peer/whole_canvas the same centroids from whole-canvas masks (piU8, then
//                     piU8Centroid over the canvas), the direct reading.
//
//   LE_BENCH_DEMO=<bundle from forge.py demo> build/bench/bench_attach_bench
//
// Without LE_BENCH_DEMO the demo bundle (512 canvas) is forged once into the
// build tree. Counter ms_per_frame: time per driver frame, all three
// geometries, in CPU time (the work is single-threaded, and CPU time is what
// a loaded machine disturbs least); the ratio line compares it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/forged.h"
#include "bench/ratios.h"
#include "le/bundle/manifest.h"
#include "le/tessera/compose_geometry.h"

namespace {

using le::bench::Ratios;
using le::tessera::UnifiedPi;

struct Demo {
  std::string manifest;
  std::vector<float> frames;  // NT x 63
  int canvas = 512;
  int nt = 0;
  Demo() {
    const std::string dir = le::bench::forged("LE_BENCH_DEMO", "demo", "demo", "xs_target.bin");
    manifest = le::readFile(dir + "/manifest.json");
    const std::string xs = le::readFile(dir + "/xs_target.bin");
    frames.resize(xs.size() / sizeof(float));
    std::memcpy(frames.data(), xs.data(), frames.size() * sizeof(float));
    nt = static_cast<int>(frames.size() / 63);
  }
};

const Demo& demo() {
  static const Demo d;
  return d;
}

// The corpus geometries' lip parameters (pad_x, pad_y, down).
constexpr float kGeometries[3][3] = {{0.05f, 0.08f, 0.015f}, {0.10f, 0.08f, 0.074f}, {0.14f, 0.08f, 0.074f}};

std::vector<UnifiedPi> geometries() {
  const UnifiedPi base = UnifiedPi::fromManifestJson(demo().manifest, demo().canvas);
  std::vector<UnifiedPi> out;
  for (const auto& g : kGeometries) {
    UnifiedPi u = base;
    u.pad_x = g[0];
    u.pad_y = g[1];
    u.down = g[2];
    out.push_back(u);
  }
  return out;
}

void perFrame(benchmark::State& state) {
  state.counters["ms_per_frame"] = benchmark::Counter(
      demo().nt / 1e3, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["frames"] = demo().nt;
}

void BM_SupportBox(benchmark::State& state) {
  const std::vector<UnifiedPi> gs = geometries();
  for (auto _ : state) {
    for (const UnifiedPi& u : gs) {
      double x = 0, y = 0;
      u.canonicalCentroid(demo().frames.data(), demo().nt, x, y);
      benchmark::DoNotOptimize(x + y);
    }
  }
  perFrame(state);
}
BENCHMARK(BM_SupportBox)->Name("ours/support_box")->Unit(benchmark::kMillisecond);

void BM_WholeCanvas(benchmark::State& state) {
  const std::vector<UnifiedPi> gs = geometries();
  std::vector<uint8_t> mask(size_t(demo().canvas) * demo().canvas);
  for (auto _ : state) {
    for (const UnifiedPi& u : gs) {
      double sx = 0, sy = 0;
      for (int f = 0; f < demo().nt; ++f) {
        u.piU8(demo().frames.data() + size_t(f) * 63, mask.data());
        double x = 0, y = 0;
        if (u.piU8Centroid(mask.data(), x, y)) {
          sx += x;
          sy += y;
        }
      }
      benchmark::DoNotOptimize(sx + sy);
    }
  }
  perFrame(state);
}
BENCHMARK(BM_WholeCanvas)->Name("peer/whole_canvas")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Ratios ratios;
  ratios.add("attach geometry per driver frame", "ours/support_box", "peer/whole_canvas", Ratios::By::kCost,
             "ms_per_frame");
  return le::bench::runWithRatios(argc, argv, ratios);
}
