// The dispatched kernels against a peer doing the same work in the same run:
//
//   f16ToF32, f32ToF16, rgb8ToPlanarF16   every compiled target the processor runs, against
//                                         memcpy of the same bytes (the ratio is the fraction
//                                         of memcpy's bandwidth the conversion reaches)
//   yuv420RowToRgb24                      one 1080p frame, row by row, against libswscale's
//                                         yuv420p -> rgb24 (SWS_POINT; its rounding differs,
//                                         this is about speed)
//   conv3x3Range                          the teeth blend head's three layers (7->16, 16->16,
//                                         16->1) on four donors at 64x64, against a plain
//                                         scalar loop summing in the same order
//
//   build/bench/bench_kernels [--benchmark_filter=conv]
//
// All single-threaded; the ratios compare CPU time, which a busy machine
// disturbs less than wall time.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <hwy/targets.h>

#include "bench/ratios.h"
#include "le/simd/simd.h"

namespace {

using le::bench::Ratios;

// One rendered crop: the f16 rows convert 512x512x3 values, the RGB row
// 512x512 pixels.
constexpr size_t kPixels = 512 * 512;
constexpr size_t kValues = kPixels * 3;

struct Buffers {
  std::vector<uint16_t> half = std::vector<uint16_t>(kValues);
  std::vector<float> single = std::vector<float>(kValues);
  std::vector<uint8_t> rgb = std::vector<uint8_t>(kValues);
  Buffers() {
    for (size_t i = 0; i < kValues; ++i) {
      single[i] = static_cast<float>(i % 4099) / 4099.0f - 0.25f;
      half[i] = static_cast<uint16_t>((i * 2654435761u) & 0x7bff);
      rgb[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
    }
  }
};

// The target the dispatched calls run on: the best one both compiled and
// supported (target() names the processor's best, compiled or not).
const char* dispatched() { return hwy::TargetName(hwy::SupportedAndGeneratedTargets().front()); }

Buffers& buffers() {
  static Buffers b;
  return b;
}

// Bytes read plus bytes written by one call.
constexpr int64_t kF16Bytes = kValues * (sizeof(uint16_t) + sizeof(float));
constexpr int64_t kRgbBytes = kValues * (sizeof(uint8_t) + sizeof(uint16_t));

void finish(benchmark::State& state, int64_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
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
  finish(state, kF16Bytes);
}

void RgbToPlanar(benchmark::State& state, int64_t target) {
  auto& b = buffers();
  hwy::SetSupportedTargetsForTest(target);
  for (auto _ : state) {
    le::simd::rgb8ToPlanarF16(b.rgb.data(), b.half.data(), kPixels, kPixels);
    benchmark::ClobberMemory();
  }
  finish(state, kRgbBytes);
}

// Writes the destination's bytes from the source: the same traffic as one
// conversion (the second copy rereads a source that is still in cache, as the
// conversion's own reads are), with no arithmetic.
void Memcpy(benchmark::State& state, const void* src, size_t srcBytes, void* dst, size_t dstBytes) {
  auto* out = static_cast<unsigned char*>(dst);
  for (auto _ : state) {
    for (size_t at = 0; at < dstBytes; at += srcBytes) std::memcpy(out + at, src, std::min(srcBytes, dstBytes - at));
    benchmark::ClobberMemory();
  }
  finish(state, static_cast<int64_t>(srcBytes + dstBytes));
}

// ---- 4:2:0 -> RGB, one 1080p frame ------------------------------------------

constexpr int kW = 1920, kH = 1080;

struct Frame {
  std::vector<uint8_t> y = std::vector<uint8_t>(size_t(kW) * kH);
  std::vector<uint8_t> u = std::vector<uint8_t>(size_t(kW / 2) * (kH / 2));
  std::vector<uint8_t> v = std::vector<uint8_t>(size_t(kW / 2) * (kH / 2));
  std::vector<uint8_t> rgb = std::vector<uint8_t>(size_t(kW) * kH * 3);
  Frame() {
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(16 + (i * 2654435761u >> 24) % 220);
    for (size_t i = 0; i < u.size(); ++i) {
      u[i] = static_cast<uint8_t>(16 + (i * 40503u >> 8) % 225);
      v[i] = static_cast<uint8_t>(16 + (i * 9973u >> 6) % 225);
    }
  }
};

Frame& frame() {
  static Frame f;
  return f;
}

void YuvRows(benchmark::State& state) {
  Frame& f = frame();
  for (auto _ : state) {
    for (int r = 0; r < kH; ++r) {
      const size_t c = size_t(r / 2) * (kW / 2);
      le::simd::yuv420RowToRgb24(f.y.data() + size_t(r) * kW, f.u.data() + c, f.v.data() + c, kW, 1,
                                 f.rgb.data() + size_t(r) * kW * 3);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(dispatched());
}

void Swscale(benchmark::State& state) {
  Frame& f = frame();
  SwsContext* sws =
      sws_getContext(kW, kH, AV_PIX_FMT_YUV420P, kW, kH, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
  if (!sws) {
    state.SkipWithError("sws_getContext refused yuv420p -> rgb24");
    return;
  }
  const uint8_t* src[3] = {f.y.data(), f.u.data(), f.v.data()};
  const int srcStride[3] = {kW, kW / 2, kW / 2};
  uint8_t* dst[1] = {f.rgb.data()};
  const int dstStride[1] = {kW * 3};
  for (auto _ : state) {
    sws_scale(sws, src, srcStride, 0, kH, dst, dstStride);
    benchmark::ClobberMemory();
  }
  sws_freeContext(sws);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("SWS_POINT");
}

// ---- 3x3 convolution at the blend head's sizes ------------------------------

struct Layer {
  const char* name;
  int cin, cout;
};
// The head runs at half the teeth window (64x64 for a 128x128 window), one
// image per donor of the set (four).
constexpr Layer kLayers[] = {{"7to16", 7, 16}, {"16to16", 16, 16}, {"16to1", 16, 1}};
constexpr int kBatch = 4, kSide = 64;

struct ConvData {
  std::vector<float> in, wt, bias, out;
  explicit ConvData(const Layer& l)
      : in(size_t(kBatch) * l.cin * kSide * kSide), wt(size_t(l.cout) * l.cin * 9), bias(l.cout),
        out(size_t(kBatch) * l.cout * kSide * kSide) {
    for (size_t i = 0; i < in.size(); ++i) in[i] = float((i * 2654435761u) >> 24) / 255.0f;
    for (size_t i = 0; i < wt.size(); ++i) wt[i] = float(int((i * 40503u) % 201) - 100) / 400.0f;
    for (size_t i = 0; i < bias.size(); ++i) bias[i] = 0.01f * float(i);
  }
};

// The textbook loop, summing in the kernel's order (rows, columns, input
// channels innermost, bias last), so its output must equal the kernel's bit
// for bit.
void naiveConv(const float* in, int cin, int h, int w, const float* wt, const float* bias, int cout, float* out,
               int planes) {
  const size_t plane = size_t(h) * w;
  for (int j = 0; j < planes; ++j) {
    const float* img = in + size_t(j / cout) * cin * plane;
    const float* k = wt + size_t(j % cout) * cin * 9;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        float acc = 0.0f;
        for (int ky = 0; ky < 3; ++ky)
          for (int kx = 0; kx < 3; ++kx) {
            const int yy = y + ky - 1, xx = x + kx - 1;
            if (yy < 0 || yy >= h || xx < 0 || xx >= w) continue;
            for (int ci = 0; ci < cin; ++ci) acc = acc + k[ci * 9 + ky * 3 + kx] * img[ci * plane + yy * w + xx];
          }
        out[size_t(j) * plane + size_t(y) * w + x] = acc + bias[j % cout];
      }
  }
}

void Conv(benchmark::State& state, Layer l, bool naive) {
  ConvData d(l);
  const int planes = kBatch * l.cout;
  std::vector<float> check(d.out.size());
  naiveConv(d.in.data(), l.cin, kSide, kSide, d.wt.data(), d.bias.data(), l.cout, check.data(), planes);
  le::simd::conv3x3Range(d.in.data(), kBatch, l.cin, kSide, kSide, d.wt.data(), d.bias.data(), l.cout, d.out.data(),
                         0, planes);
  if (std::memcmp(check.data(), d.out.data(), check.size() * sizeof(float)) != 0) {
    state.SkipWithError("conv3x3Range and the plain loop disagree");
    return;
  }
  for (auto _ : state) {
    if (naive)
      naiveConv(d.in.data(), l.cin, kSide, kSide, d.wt.data(), d.bias.data(), l.cout, d.out.data(), planes);
    else
      le::simd::conv3x3Range(d.in.data(), kBatch, l.cin, kSide, kSide, d.wt.data(), d.bias.data(), l.cout,
                             d.out.data(), 0, planes);
    benchmark::ClobberMemory();
  }
  // Multiply-adds of the interior (the border skips a few).
  state.counters["MMAC/s"] = benchmark::Counter(double(state.iterations()) * planes * kSide * kSide * l.cin * 9 / 1e6,
                                                benchmark::Counter::kIsRate);
  state.SetLabel(naive ? "scalar" : dispatched());
}

}  // namespace

int main(int argc, char** argv) {
  Ratios ratios;
  auto& b = buffers();
  benchmark::RegisterBenchmark("memcpy/f16", Memcpy, b.half.data(), kValues * sizeof(uint16_t), b.single.data(),
                               kValues * sizeof(float));
  benchmark::RegisterBenchmark("memcpy/rgb8", Memcpy, b.rgb.data(), kValues, b.half.data(),
                               kValues * sizeof(uint16_t));
  for (int64_t t : hwy::SupportedAndGeneratedTargets()) {
    const std::string name = hwy::TargetName(t);
    benchmark::RegisterBenchmark(("f16ToF32/" + name).c_str(), Convert<uint16_t, float>, t, le::simd::f16ToF32,
                                 b.half.data(), b.single.data());
    benchmark::RegisterBenchmark(("f32ToF16/" + name).c_str(), Convert<float, uint16_t>, t, le::simd::f32ToF16,
                                 b.single.data(), b.half.data());
    benchmark::RegisterBenchmark(("rgb8ToPlanarF16/" + name).c_str(), RgbToPlanar, t);
    for (const char* k : {"f16ToF32/", "f32ToF16/"})
      ratios.add(k + name + " / memcpy", k + name, "memcpy/f16", Ratios::By::kCpu);
    ratios.add("rgb8ToPlanarF16/" + name + " / memcpy", "rgb8ToPlanarF16/" + name, "memcpy/rgb8", Ratios::By::kCpu);
  }

  benchmark::RegisterBenchmark("yuv420RowToRgb24/1080p", YuvRows)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("swscale/1080p", Swscale)->Unit(benchmark::kMicrosecond);
  ratios.add("yuv420RowToRgb24 / swscale, 1080p", "yuv420RowToRgb24/1080p", "swscale/1080p", Ratios::By::kCpu);

  for (const Layer& l : kLayers) {
    const std::string shape = std::string(l.name) + "/4x64x64";
    benchmark::RegisterBenchmark(("conv3x3Range/" + shape).c_str(), Conv, l, false)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("plainConv/" + shape).c_str(), Conv, l, true)->Unit(benchmark::kMicrosecond);
    ratios.add("conv3x3Range / plain loop, " + shape, "conv3x3Range/" + shape, "plainConv/" + shape,
               Ratios::By::kCpu);
  }
  return le::bench::runWithRatios(argc, argv, ratios);
}
