// Int8ConvVNNI against ONNX Runtime's standard int8 path for the same work
// (DynamicQuantizeLinear, ConvInteger with int8 weights, Cast, Mul, Add) and,
// for scale, a float Conv over the dequantised weights. All three run as ORT
// sessions with the pool's thread count as their intra-op threads; the table at
// the end gives each peer's time over ours.
//
//   build/bench/bench_int8_bench
//   VO_ROVE_THREADS=1 build/bench/bench_int8_bench   # one thread everywhere
//
// Shapes are director-like feature maps at batch 1. The machine is shared and
// noisy: compare the columns of one run, not runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/ratios.h"
#include "le/base/ort.h"
#include "le/graph/int8_conv_vnni.h"
#include "le/pool/pool.h"
#include "le/simd/simd.h"
#include "tests/graph/int8_testing.h"

namespace {

using namespace le;
using le::bench::Ratios;

struct Shape {
  const char* name;
  test::Int8Op op;
};
const Shape kShapes[] = {
    {"64x128x128 3x3", {{1, 64, 128, 128}, {64, 64, 3, 3}, {1, 1}, {1, 1, 1, 1}}},
    {"128x64x64 3x3", {{1, 128, 64, 64}, {128, 128, 3, 3}, {1, 1}, {1, 1, 1, 1}}},
    {"256x32x32 1x1", {{1, 256, 32, 32}, {256, 256, 1, 1}}},
    {"3x256x256 3x3 s2", {{1, 3, 256, 256}, {32, 3, 3, 3}, {2, 2}, {1, 1, 1, 1}}},
};

enum class Path { kOurs, kOrtInt8, kOrtFloat };
const char* const kPathNames[] = {"Int8ConvVNNI", "OrtInt8", "OrtFloatConv"};

ort::Env& env() {
  static ort::Env e = ort::makeEnv(ORT_LOGGING_LEVEL_WARNING, "le-bench");
  return e;
}

void BM_Conv(benchmark::State& state, Shape s, Path path) {
  const test::Int8Data d = test::int8RandomData(s.op, -1.0f, 2.0f, 1);
  const std::vector<uint8_t> m = path == Path::kOurs      ? test::int8ConvModel(s.op, d)
                                 : path == Path::kOrtInt8 ? test::int8StandardModel(s.op, d, true)
                                                          : test::int8FloatConvModel(s.op, d);
  const OrtApi* a = ort::api();
  ort::SessionOptions o = ort::makeSessionOptions();
  ort::check(a->SetIntraOpNumThreads(o.get(), pool::threads()));
  ort::check(a->AddSessionConfigEntry(o.get(), "session.intra_op.allow_spinning", "0"));
  registerInt8ConvVNNI(o.get());
  ort::Session session = ort::openSession(env().get(), m.data(), m.size(), o.get());
  std::vector<float> x = d.x;
  ort::MemoryInfo mem = ort::cpuMemory();
  ort::Value xv = ort::floatTensor(mem.get(), x.data(), s.op.x);
  const char* in[] = {"X"};
  const OrtValue* values[] = {xv.get()};
  const char* out[] = {"Y"};
  for (auto _ : state) {
    OrtValue* y = nullptr;
    ort::check(a->Run(session.get(), nullptr, in, values, 1, out, 1, &y));
    ort::Value held(y);
  }
  const double macs = double(s.op.w[0]) * s.op.w[1] * s.op.w[2] * s.op.w[3] * s.op.x[2] * s.op.x[3] /
                      double(s.op.strides[0] * s.op.strides[1]);
  state.counters["GMAC/s"] = benchmark::Counter(macs * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("pool threads %d, kernel target %s\n", pool::threads(), simd::target());
  Ratios ratios;
  for (const Shape& s : kShapes) {
    for (Path p : {Path::kOurs, Path::kOrtInt8, Path::kOrtFloat})
      benchmark::RegisterBenchmark((std::string(kPathNames[int(p)]) + "/" + s.name).c_str(), BM_Conv, s, p)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    const std::string ours = std::string("Int8ConvVNNI/") + s.name;
    ratios.add(std::string("vs ORT int8, ") + s.name, ours, std::string("OrtInt8/") + s.name, Ratios::By::kWall);
    ratios.add(std::string("vs ORT float Conv, ") + s.name, ours, std::string("OrtFloatConv/") + s.name,
               Ratios::By::kWall);
  }
  return le::bench::runWithRatios(argc, argv, ratios);
}
