// What the source-cone hoist buys per rendered crop on the demo director
// ("render", batch 1, crop 512), with the same load-time rewrites on both sides:
//
//   hoisted/...  le::Renderer as it loads the director: the cone of the warp
//                prior runs once per source frame on the prefetch thread, the
//                per-frame graph on the render thread;
//   whole/...    the same rewritten director as one ORT session, doing what
//                the renderer does per frame without the hoist (the prior and
//                pooled rows converted from the identity, the kp rows copied,
//                one run with the binding and the renderer's run options);
//   cone/...     one source-cone run alone (prior conversion and prep
//                session), the work the prefetch takes off the render thread.
//
// Source indices walk the idle loop (a new source frame every crop, which the
// prefetch predicts), jump at random (it mostly does not, and the render
// thread runs the cone itself) or stay still (the cone runs once: the
// per-frame graph alone against the whole one). The table ends with
// whole / hoisted per crop.
//
//   LE_BENCH_DEMO=<bundle from forge.py demo> build/bench/bench_hoist_bench [--benchmark_repetitions=3]
//
// Without LE_BENCH_DEMO the demo bundle is forged once into the build tree.
// Counters: crop_ms, wall time per crop; cpu_ms/crop, CPU time of the whole
// process per crop (every ORT thread and the prefetch thread).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/demo.h"
#include "bench/ratios.h"
#include "le/base/ort.h"
#include "le/graph/custom_domain.h"
#include "le/graph/gridsample_fast.h"
#include "le/graph/head_cubic.h"
#include "le/graph/source_cone.h"
#include "le/graph/student_blend.h"
#include "le/render/model_file.h"
#include "le/render/renderer.h"
#include "le/simd/simd.h"

namespace {

using le::bench::Demo;
using le::bench::demo;
using le::bench::Ratios;
namespace ort = le::ort;

constexpr const char* kKey = "render";

// How the source index moves from crop to crop.
enum class Walk { idle, jumps, still };

// Drive row and source index of each rendered frame: the idle loop's own
// source frames, seeded random ones, or its first one held.
struct Frames {
  Walk walk;
  int row = 0;
  std::mt19937 rng{7};
  void next(const Demo& d, int& r, int& si) {
    r = row;
    row = (row + 1) % d.drive.frames;
    si = walk == Walk::jumps ? int(rng() % uint32_t(d.identity->NT))
         : walk == Walk::still ? d.drive.si[0]
                               : d.drive.si[size_t(r)];
  }
};

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

template <class Render>
void perCrop(benchmark::State& state, Render&& render) {
  render();  // warm-up: arena growth and the first cone
  const double cpu0 = processCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) render();
  const double n = double(state.iterations());
  state.counters["crop_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / n;
  state.counters["cpu_ms/crop"] = (processCpuSeconds() - cpu0) * 1e3 / n;
}

// The renderer's session options for `threads` intra-op threads, with the
// runtime's warnings (one per initializer a rewrite left unused) kept out.
ort::SessionOptions rendererOptions(int threads) {
  const OrtApi* a = ort::api();
  ort::SessionOptions so = ort::makeSessionOptions();
  ort::check(a->SetIntraOpNumThreads(so.get(), threads));
  ort::check(a->SetInterOpNumThreads(so.get(), 1));
  ort::check(a->SetSessionGraphOptimizationLevel(so.get(), ORT_ENABLE_ALL));
  ort::check(a->AddSessionConfigEntry(so.get(), "session.intra_op.allow_spinning", "0"));
  ort::check(a->AddSessionConfigEntry(so.get(), "mlas.disable_kleidiai", "1"));
  ort::check(a->SetSessionLogSeverityLevel(so.get(), ORT_LOGGING_LEVEL_ERROR));
  return so;
}

const OrtEnv* env() {
  static ort::Env e = ort::makeEnv(ORT_LOGGING_LEVEL_WARNING, "le-bench");
  return e.get();
}

// The director after the renderer's default rewrites.
std::vector<uint8_t> rewritten(const Demo& d) {
  std::vector<uint8_t> m = le::readModelFile(d.manifest.modelPath(kKey));
  if (le::rewriteGridSampleToFast(m) == 0 || le::normaliseStudentBlend(m) == 0 || le::rewriteHeadCubicResize(m) == 0)
    throw std::runtime_error("the demo director lacks a rewrite pattern");
  return m;
}

void Hoisted(benchmark::State& state, Walk walk, int threads) {
  const Demo& d = demo();
  le::Renderer r(d.manifest, *d.identity, kKey, threads, "");
  Frames frames{walk};
  perCrop(state, [&] {
    int row, si;
    frames.next(d, row, si);
    benchmark::DoNotOptimize(
        r.render(&si, d.drive.xs.data() + size_t(row) * 63, d.drive.xd.data() + size_t(row) * 63, 1));
  });
}

void Whole(benchmark::State& state, Walk walk, int threads) {
  const Demo& d = demo();
  const OrtApi* a = ort::api();
  ort::SessionOptions so = rendererOptions(threads);
  le::registerGridSampleFast(so.get());
  const std::vector<uint8_t> model = rewritten(d);
  ort::Session s = ort::openSession(env(), model.data(), model.size(), so.get());

  const int64_t S = d.manifest.crop;
  const size_t pCount = size_t(3 * S * S);
  std::vector<float> pooled(65536), P(pCount), kd(63), ks(63), out(pCount);
  const ort::MemoryInfo mem = ort::cpuMemory();
  std::vector<ort::Value> held;
  OrtIoBinding* raw = nullptr;
  ort::check(a->CreateIoBinding(s.get(), &raw));
  ort::IoBinding binding(raw);
  auto bind = [&](const char* name, std::vector<float>& buf, std::vector<int64_t> shape, bool output) {
    held.push_back(ort::floatTensor(mem.get(), buf.data(), shape));
    ort::check(output ? a->BindOutput(binding.get(), name, held.back().get())
                      : a->BindInput(binding.get(), name, held.back().get()));
  };
  bind("pooled64", pooled, {1, 64, 32, 32}, false);
  bind("P_rgb", P, {1, 3, S, S}, false);
  bind("kp_driving", kd, {1, 21, 3}, false);
  bind("kp_source", ks, {1, 21, 3}, false);
  bind("rgb", out, {1, 3, S, S}, true);

  // As the renderer runs it: the arena shrinks after every run.
  ort::RunOptions run = ort::makeRunOptions();
  ort::check(a->AddRunConfigEntry(run.get(), "memory.enable_memory_arena_shrinkage", "cpu:0"));
  Frames frames{walk};
  perCrop(state, [&] {
    int row, si;
    frames.next(d, row, si);
    le::halfToFloat(d.identity->pooled64(si), pooled.data(), pooled.size());
    le::halfToFloat(d.identity->P(si), P.data(), pCount);
    std::memcpy(kd.data(), d.drive.xd.data() + size_t(row) * 63, 63 * sizeof(float));
    std::memcpy(ks.data(), d.drive.xs.data() + size_t(row) * 63, 63 * sizeof(float));
    ort::check(a->RunWithBinding(s.get(), run.get(), binding.get()));
  });
}

void Cone(benchmark::State& state) {
  const Demo& d = demo();
  const OrtApi* a = ort::api();
  const std::vector<uint8_t> model = rewritten(d);
  std::string boundary, reason;
  std::vector<uint8_t> prep;
  if (le::findSourceConeBoundary(le::GsSlice(model), boundary) != 1 ||
      !le::buildSourceConePrep(le::GsSlice(model), boundary, prep, reason))
    throw std::runtime_error("no source cone: " + reason);
  ort::SessionOptions so = rendererOptions(1);
  ort::Session s = ort::openSession(env(), prep.data(), prep.size(), so.get());
  const std::vector<int64_t> dims = ort::outputShape(s.get(), 0);

  const int64_t S = d.manifest.crop;
  std::vector<float> P(size_t(3 * S * S)), tip(ort::elementCount(dims));
  const ort::MemoryInfo mem = ort::cpuMemory();
  ort::Value in = ort::floatTensor(mem.get(), P.data(), {1, 3, S, S});
  ort::Value out = ort::floatTensor(mem.get(), tip.data(), dims);
  const char* inName = le::kPrgb;
  const char* outName = boundary.c_str();
  const OrtValue* inValue = in.get();
  OrtValue* outValue = out.get();
  Frames frames{Walk::idle};
  perCrop(state, [&] {
    int row, si;
    frames.next(d, row, si);
    le::halfToFloat(d.identity->P(si), P.data(), P.size());
    ort::check(a->Run(s.get(), nullptr, &inName, &inValue, 1, &outName, 1, &outValue));
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Names carry the thread count themselves, so that the ratio table finds them.
  Ratios ratios;
  using Fn = void (*)(benchmark::State&, Walk, int);
  for (auto [walk, how] : {std::pair{"walk", Walk::idle}, std::pair{"jumps", Walk::jumps}, std::pair{"still", Walk::still}})
    for (int threads : {1, 2}) {
      const std::string suffix = std::string("/") + walk + "/threads:" + std::to_string(threads);
      for (auto [name, fn] : {std::pair<const char*, Fn>{"hoisted", Hoisted}, std::pair<const char*, Fn>{"whole", Whole}})
        benchmark::RegisterBenchmark((name + suffix).c_str(), fn, how, threads)
            ->MinTime(2.0)  // a random jump seeks the prior video: a few per run are not enough
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      const std::string label = "hoisted / whole, " + std::string(walk) + ", " + std::to_string(threads) + " thread(s)";
      ratios.add(label, "hoisted" + suffix, "whole" + suffix, Ratios::By::kCost, "crop_ms");
      // Process CPU per crop holds up better than wall time on a loaded machine.
      ratios.add(label + ", cpu", "hoisted" + suffix, "whole" + suffix, Ratios::By::kCost, "cpu_ms/crop");
    }
  benchmark::RegisterBenchmark("cone", Cone)->UseRealTime()->Unit(benchmark::kMillisecond);
  return le::bench::runWithRatios(argc, argv, ratios);
}
