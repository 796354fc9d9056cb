// Half-precision conversions against memcpy of the same bytes, on every
// target this build compiled that the processor runs.
//
//   build/bench/bench_kernels --benchmark_counters_tabular=true
//
// The f16 rows convert a 512x512x3 tensor (the size of one rendered crop);
// memcpy rows copy the bytes the conversion reads and writes (2 + 4 per value).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include <hwy/targets.h>

#include "le/simd/simd.h"

namespace {

constexpr size_t kValues = 512 * 512 * 3;

struct Buffers {
  std::vector<uint16_t> half = std::vector<uint16_t>(kValues);
  std::vector<float> single = std::vector<float>(kValues);
  Buffers() {
    for (size_t i = 0; i < kValues; ++i) {
      single[i] = static_cast<float>(i % 4099) / 4099.0f - 0.25f;
      half[i] = static_cast<uint16_t>((i * 2654435761u) & 0x7bff);
    }
  }
};

Buffers& buffers() {
  static Buffers b;
  return b;
}

void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kValues * (sizeof(uint16_t) + sizeof(float)));
  hwy::SetSupportedTargetsForTest(0);
}

// One conversion of the whole tensor per iteration, on the given target.
template <class Src, class Dst>
void Convert(benchmark::State& state, int64_t target, void (*fn)(const Src*, Dst*, size_t), const Src* src,
             Dst* dst) {
  hwy::SetSupportedTargetsForTest(target);
  for (auto _ : state) {
    fn(src, dst, kValues);
    benchmark::ClobberMemory();
  }
  finish(state);
}

// Reads the half array and writes the float array's bytes: the same traffic
// as one conversion, with no arithmetic.
void Memcpy(benchmark::State& state) {
  auto& b = buffers();
  auto* dst = reinterpret_cast<unsigned char*>(b.single.data());
  const auto* src = reinterpret_cast<const unsigned char*>(b.half.data());
  for (auto _ : state) {
    std::memcpy(dst, src, kValues * sizeof(uint16_t));
    std::memcpy(dst + kValues * sizeof(uint16_t), src, kValues * sizeof(uint16_t));
    benchmark::ClobberMemory();
  }
  finish(state);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("memcpy", Memcpy);
  for (int64_t t : hwy::SupportedAndGeneratedTargets()) {
    const std::string name = hwy::TargetName(t);
    auto& b = buffers();
    benchmark::RegisterBenchmark(("f16ToF32/" + name).c_str(), Convert<uint16_t, float>, t, le::simd::f16ToF32,
                                 b.half.data(), b.single.data());
    benchmark::RegisterBenchmark(("f32ToF16/" + name).c_str(), Convert<float, uint16_t>, t, le::simd::f32ToF16,
                                 b.single.data(), b.half.data());
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
