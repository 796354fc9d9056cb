// GridSampleFast against ONNX Runtime's own GridSample (bilinear, border,
// align_corners 0) on director-sized inputs, both run as one-node graphs in ORT
// sessions with the same intra-op thread count; the table at the end gives
// ORT's time over ours.
//
//   build/bench/bench_gridsample_bench
//
// Sizes: the 12-channel source cone sampled at the 512 crop, and a 64-channel
// 64 x 64 feature map; the grid is a smooth warp around the identity. The machine
// is shared and noisy: compare the two columns of one run, not runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "le/base/ort.h"
#include "le/graph/custom_domain.h"
#include "le/graph/gridsample_fast.h"
#include "tests/graph/graph_testing.h"

namespace {

using namespace le;

struct Shape {
  int64_t C, H, W;
};
constexpr Shape kShapes[] = {{12, 512, 512}, {64, 64, 64}};

struct Run {
  ort::Session session;
  ort::Value x, grid;
  std::vector<float> xData, gridData;
};

ort::Env& env() {
  static ort::Env e = ort::makeEnv(ORT_LOGGING_LEVEL_WARNING, "le-bench");
  return e;
}

Run open(const Shape& s, bool fast, int threads) {
  std::vector<uint8_t> m = test::gridSampleModel(
      test::cat({test::attrS("mode", "bilinear"), test::attrS("padding_mode", "border")}), 1, s.C, s.H, s.W, s.H, s.W);
  if (fast && rewriteGridSampleToFast(m) != 1) throw std::runtime_error("rewrite did not apply");
  ort::SessionOptions o = ort::makeSessionOptions();
  ort::check(ort::api()->SetIntraOpNumThreads(o.get(), threads));
  ort::check(ort::api()->AddSessionConfigEntry(o.get(), "session.intra_op.allow_spinning", "0"));
  if (fast) registerGridSampleFast(o.get());
  Run r;
  r.session = ort::openSession(env().get(), m.data(), m.size(), o.get());
  r.xData = test::randomFloats(size_t(s.C * s.H * s.W), 0, 1, 1);
  // A warp like the director's: the identity plus a smooth displacement that
  // pushes some pixels past the border.
  r.gridData.resize(size_t(s.H * s.W * 2));
  for (int64_t y = 0; y < s.H; ++y)
    for (int64_t x = 0; x < s.W; ++x) {
      const float gx = (2.0f * x + 1) / s.W - 1, gy = (2.0f * y + 1) / s.H - 1;
      r.gridData[2 * (y * s.W + x)] = gx + 0.08f * std::sin(3.0f * gy);
      r.gridData[2 * (y * s.W + x) + 1] = gy + 0.08f * std::cos(2.0f * gx);
    }
  ort::MemoryInfo mem = ort::cpuMemory();
  r.x = ort::floatTensor(mem.get(), r.xData.data(), {1, s.C, s.H, s.W});
  r.grid = ort::floatTensor(mem.get(), r.gridData.data(), {1, s.H, s.W, 2});
  return r;
}

std::map<std::string, double>& seconds() {
  static std::map<std::string, double> m;
  return m;
}

void BM_GridSample(benchmark::State& state, std::string key, Shape s, bool fast) {
  const int threads = int(state.range(0));
  Run r = open(s, fast, threads);
  const char* in[] = {"X", "grid"};
  const OrtValue* values[] = {r.x.get(), r.grid.get()};
  const char* out[] = {"Y"};
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    OrtValue* y = nullptr;
    ort::check(ort::api()->Run(r.session.get(), nullptr, in, values, 2, out, 1, &y));
    ort::Value held(y);
  }
  const double per = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                     double(state.iterations());
  seconds()[key + "/" + std::to_string(threads)] = per;  // the last (measured) call wins
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Shape& s : kShapes) {
    const std::string tag = std::to_string(s.C) + "x" + std::to_string(s.H) + "x" + std::to_string(s.W);
    for (bool fast : {false, true}) {
      const std::string name = (fast ? "GridSampleFast/" : "OrtGridSample/") + tag;
      benchmark::RegisterBenchmark(name.c_str(), BM_GridSample, name, s, fast)
          ->Arg(1)
          ->Arg(2)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    for (int t : {1, 2})
      pairs.emplace_back("OrtGridSample/" + tag + "/" + std::to_string(t),
                         "GridSampleFast/" + tag + "/" + std::to_string(t));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%-40s %12s %12s %8s\n", "input/threads", "ORT ms", "fast ms", "ratio");
  for (const auto& [ortName, fastName] : pairs) {
    auto a = seconds().find(ortName), b = seconds().find(fastName);
    if (a == seconds().end() || b == seconds().end()) continue;
    std::printf("%-40s %12.3f %12.3f %7.2fx\n", ortName.substr(14).c_str(), a->second * 1e3, b->second * 1e3,
                a->second / b->second);
  }
  return 0;
}
