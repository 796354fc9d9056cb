// The demo director at crop 512, one crop per run ("render", batch 1) and a
// chunk per run ("b24_fp32", batch 24), on 1 and 2 intra-op threads:
//
//   plain/...    the graph exactly as the bundle carries it, in a plain ORT
//                session (ORT's own GridSample and cubic Resize);
//   library/...  as lible runs it, through le::Renderer: the load-time
//                rewrites (GridSampleFast, student blend, head cubic) and, at
//                batch 1, the source-cone hoist on its prefetch thread;
//   warpnode/... the same with LE_WARP_NODE=1 (the warp block as one node).
//
//   LE_BENCH_DEMO=<bundle from forge.py demo> build/bench/bench_director_bench
//
// Without LE_BENCH_DEMO the demo bundle is forged once into the build tree.
// Counters: crop_ms, wall time per rendered crop; cpu_ms/crop, the CPU time
// of the whole process (every ORT thread, the prefetch thread and the warp
// prior's decoder) per crop. The ratios compare cpu_ms/crop, which a busy
// machine disturbs less than the wall time.
// Keypoints walk the bundle's idle loop (lips parting and closing); the plain
// runs feed a random texture as the warp prior, the library runs the bundle's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/forged.h"
#include "bench/ratios.h"
#include "le/base/ort.h"
#include "le/bundle/identity.h"
#include "le/bundle/manifest.h"
#include "le/render/renderer.h"

namespace {

using le::bench::Ratios;

struct Demo {
  le::Manifest manifest;
  std::unique_ptr<le::Identity> identity;
  le::Drive drive;
  explicit Demo(const std::string& dir)
      : manifest(le::loadManifest(dir)),
        identity(std::make_unique<le::Identity>(manifest)),
        drive(le::loadDrive(manifest)) {}
};

const Demo& demo() {
  static const Demo d(le::bench::forged("LE_BENCH_DEMO", "demo", "demo", "model_b24_fp32.onnx"));
  return d;
}

double processCpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + 1e-6 * double(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

// First drive row of the next chunk of n rows, walking the idle loop.
struct Walk {
  int frames, n, row = 0;
  int next() {
    const int r = row;
    row = (row + n) % (frames - n + 1);
    return r;
  }
};

// Times the loop of `run` over the benchmark's iterations, wall and process CPU.
template <class Run>
void timed(benchmark::State& state, int batch, Run&& run) {
  run();  // session warm-up and, with the hoist, the first source cone
  const double cpu0 = processCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) run();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double crops = double(batch) * double(state.iterations());
  state.counters["crop_ms"] = wall / crops * 1e3;
  state.counters["cpu_ms/crop"] = (processCpuSeconds() - cpu0) / crops * 1e3;
}

void Plain(benchmark::State& state, std::string key, int threads) {
  const Demo& d = demo();
  static le::ort::Env env = le::ort::makeEnv(ORT_LOGGING_LEVEL_ERROR, "le-bench");
  const OrtApi* a = le::ort::api();
  le::ort::SessionOptions opts = le::ort::makeSessionOptions();
  le::ort::check(a->SetIntraOpNumThreads(opts.get(), threads));
  le::ort::check(a->SetInterOpNumThreads(opts.get(), 1));
  le::ort::check(a->AddSessionConfigEntry(opts.get(), "session.intra_op.allow_spinning", "0"));
  le::ort::Session s = le::ort::openSession(env.get(), d.manifest.modelPath(key), opts.get());

  const int batch = int(le::ort::inputShape(s.get(), 0).at(0)), crop = d.manifest.crop;
  std::vector<float> pooled(size_t(batch) * 65536, 0.0f), prior(size_t(batch) * 3 * crop * crop);
  std::vector<float> kd(size_t(batch) * 63), ks(size_t(batch) * 63);
  uint32_t x = 12345;
  for (float& v : prior) v = float((x = x * 1664525u + 1013904223u) >> 8) / float(1 << 24);
  le::ort::MemoryInfo mem = le::ort::cpuMemory();
  std::vector<le::ort::Value> values;
  values.push_back(le::ort::floatTensor(mem.get(), pooled.data(), {batch, 64, 32, 32}));
  values.push_back(le::ort::floatTensor(mem.get(), prior.data(), {batch, 3, crop, crop}));
  values.push_back(le::ort::floatTensor(mem.get(), kd.data(), {batch, 21, 3}));
  values.push_back(le::ort::floatTensor(mem.get(), ks.data(), {batch, 21, 3}));
  const char* in[] = {"pooled64", "P_rgb", "kp_driving", "kp_source"};
  const OrtValue* inValues[] = {values[0].get(), values[1].get(), values[2].get(), values[3].get()};
  const char* out[] = {"rgb"};

  Walk walk{d.drive.frames, batch};
  auto run = [&] {
    const size_t row = size_t(walk.next()) * 63;
    std::copy_n(d.drive.xd.begin() + long(row), kd.size(), kd.begin());
    std::copy_n(d.drive.xs.begin() + long(row), ks.size(), ks.begin());
    OrtValue* rgb = nullptr;
    le::ort::check(a->Run(s.get(), nullptr, in, inValues, 4, out, 1, &rgb));
    le::ort::Value held(rgb);
  };
  timed(state, batch, run);
}

void Library(benchmark::State& state, std::string key, int threads, bool warpNode) {
  const Demo& d = demo();
  setenv("LE_WARP_NODE", warpNode ? "1" : "0", 1);
  le::Renderer r(d.manifest, *d.identity, key, threads, "");
  unsetenv("LE_WARP_NODE");
  const int batch = r.batch();
  Walk walk{d.drive.frames, batch};
  auto run = [&] {
    const int row = walk.next();
    benchmark::DoNotOptimize(r.render(d.drive.si.data() + row, d.drive.xs.data() + size_t(row) * 63,
                                      d.drive.xd.data() + size_t(row) * 63, batch));
  };
  timed(state, batch, run);
}

}  // namespace

int main(int argc, char** argv) {
  // One registration per thread count, so that the ratio table can name each run.
  Ratios ratios;
  for (const char* key : {"render", "b24_fp32"}) {
    const std::string k = key;
    for (int threads : {1, 2}) {
      const std::string suffix = "/" + k + "/threads:" + std::to_string(threads);
      for (const char* path : {"plain", "library", "warpnode"}) {
        const std::string name = path + suffix;
        benchmark::internal::Benchmark* b =
            path[0] == 'p' ? benchmark::RegisterBenchmark(name.c_str(), Plain, k, threads)
                           : benchmark::RegisterBenchmark(name.c_str(), Library, k, threads, path[0] == 'w');
        b->UseRealTime()->Unit(benchmark::kMillisecond);
      }
      const std::string what = k + ", " + std::to_string(threads) + " thread(s)";
      ratios.add("library / plain ORT, " + what, "library" + suffix, "plain" + suffix, Ratios::By::kCost,
                 "cpu_ms/crop");
      ratios.add("warp node / library, " + what, "warpnode" + suffix, "library" + suffix, Ratios::By::kCost,
                 "cpu_ms/crop");
    }
  }
  return le::bench::runWithRatios(argc, argv, ratios);
}
