// The int8 convolution pieces, forced onto each target this build compiled
// that the processor can run (VNNI included), against scalar references
// written here. Results must match byte for byte on every target.
#ifndef HWY_WANT_AVX3_DL
#define HWY_WANT_AVX3_DL 1
#endif
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <hwy/targets.h>
#include <hwy/tests/hwy_gtest.h>

#include "le/simd/int8_conv.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

uint8_t refQuantize(float x, float scale, int zp) {
  float v = std::nearbyint(x / scale);
  if (std::isnan(v)) v = 0.0f;
  const float q = std::fmin(std::fmax(float(zp) + v, 0.0f), 255.0f);
  return uint8_t(q);
}

struct Geometry {
  int groups, cg, mg, kH, kW, strideH, strideW, dilH, dilW, OH, OW;
};

// Weights [M][Cg][kH][kW] into the row kernel's documented layout.
std::vector<int8_t> packRef(const std::vector<int8_t>& w, const Geometry& g, int cg4, int blocks) {
  std::vector<int8_t> out;
  for (int gi = 0; gi < g.groups; ++gi)
    for (int b = 0; b < blocks; ++b)
      for (int kh = 0; kh < g.kH; ++kh)
        for (int kw = 0; kw < g.kW; ++kw)
          for (int r = 0; r < cg4 / 4; ++r)
            for (int j = 0; j < le::simd::kInt8Block; ++j)
              for (int k = 0; k < 4; ++k) {
                const int mi = b * le::simd::kInt8Block + j, c = 4 * r + k;
                const int m = gi * g.mg + mi;
                out.push_back(mi < g.mg && c < g.cg ? w[((size_t(m) * g.cg + c) * g.kH + kh) * g.kW + kw] : 0);
              }
  return out;
}

class Int8Kernels : public hwy::TestWithParamTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(Int8Kernels);

TEST_P(Int8Kernels, RangeStartsAtZeroAndSkipsNonFinite) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-3.0f, 5.0f);
  // Every length up to a few vectors (tails on every target), then a long one.
  for (size_t n : {0, 1, 2, 3, 5, 8, 15, 16, 17, 31, 33, 47, 64, 65, 1000}) {
    std::vector<float> x(n);
    for (auto& v : x) v = u(rng);
    if (n > 4) {
      x[n / 2] = kNaN;
      x[n / 3] = kInf;
      x[n - 1] = -kInf;
    }
    float lo = 0.0f, hi = 0.0f;
    for (float v : x)
      if (std::isfinite(v)) lo = std::fmin(lo, v), hi = std::fmax(hi, v);
    float l = 1.0f, h = -1.0f;
    le::simd::int8Range(x.data(), n, &l, &h);
    EXPECT_EQ(bitsOf(l), bitsOf(lo)) << n;
    EXPECT_EQ(bitsOf(h), bitsOf(hi)) << n;
  }
  // All positive (and a negative zero): the minimum stays +0.
  const std::vector<float> pos = {-0.0f, 0.5f, 2.0f, 7.25f, 1.0f, 3.0f, 0.125f, 9.0f, 4.0f, 2.5f, -0.0f};
  float l = 1.0f, h = 0.0f;
  le::simd::int8Range(pos.data(), pos.size(), &l, &h);
  EXPECT_EQ(bitsOf(l), bitsOf(0.0f));
  EXPECT_EQ(h, 9.0f);
}

TEST_P(Int8Kernels, QuantizeRoundsHalfToEvenClampsAndTransposes) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-80.0f, 90.0f);
  struct Case {
    float scale;
    int zp;
  };
  std::vector<float> values;
  // Per scale below: exact ties k / 2 of the scale on both sides of zero, then
  // these random values and specials, then ties past both ends.
  for (int i = 0; i < 300; ++i) values.push_back(u(rng));
  for (float s : {kNaN, kInf, -kInf, 1e30f, -1e30f, -0.0f}) values.push_back(s);
  for (const Case c : {Case{0.5f, 100}, Case{1.0f, 0}, Case{2.0f / 255.0f, 128}, Case{0.37f, 255}}) {
    std::vector<float> x;
    for (int k = -40; k <= 40; ++k) x.push_back(float(k) * 0.5f * c.scale);
    x.insert(x.end(), values.begin(), values.end());
    for (int k = -600; k <= 600; ++k) x.push_back(float(k) * 0.5f * c.scale);
    struct Layout {
      size_t channels, width, posStride;
    };
    // One channel, a block and a bit, tails of every width; positions wider
    // than the channels so that bytes in between must stay as they were.
    for (const Layout l : {Layout{1, 1, 1}, Layout{1, 307, 1}, Layout{3, 131, 4}, Layout{17, 45, 20}, Layout{40, 7, 41}}) {
      const size_t planeStride = l.width + 5;
      ASSERT_LE(l.channels * planeStride, x.size());
      std::vector<uint8_t> q(l.width * l.posStride + 3, 0xA5), want = q;
      for (size_t ch = 0; ch < l.channels; ++ch)
        for (size_t i = 0; i < l.width; ++i)
          want[i * l.posStride + ch] = refQuantize(x[ch * planeStride + i], c.scale, c.zp);
      le::simd::int8QuantizeRows(x.data(), planeStride, l.channels, l.width, c.scale, c.zp, q.data(), l.posStride);
      ASSERT_EQ(q, want) << "scale " << c.scale << " zp " << c.zp << " channels " << l.channels << " width " << l.width;
    }
  }
}

TEST_P(Int8Kernels, DequantizeMultipliesThenAdds) {
  std::mt19937 rng(9);
  // Sums near the int32 ends round on conversion; the rest are small.
  const int32_t extremes[] = {2147483520, -2147483520, 16777217, -16777217, 0, 1, -1};
  for (size_t accStride : {size_t(1), size_t(16), size_t(48)}) {
    for (size_t n : {size_t(1), size_t(7), size_t(16), size_t(37)}) {
      std::vector<int32_t> acc(n * accStride);
      for (size_t i = 0; i < acc.size(); ++i) acc[i] = i % 5 == 0 ? extremes[i % 7] : int32_t(rng() % 200001) - 100000;
      const int32_t zpw = -4093;
      const float k = 0.00731f, bias = -0.37f;
      std::vector<float> y(n + 1, 42.0f);
      le::simd::int8Dequantize(acc.data() + accStride / 2, accStride, n, zpw, k, bias, y.data());
      for (size_t i = 0; i < n; ++i) {
        const int64_t diff = int64_t(acc[accStride / 2 + i * accStride]) - zpw;
        if (diff > INT32_MAX || diff < INT32_MIN) continue;  // outside the kernel's contract
        const float want = float(int32_t(diff)) * k + bias;
        ASSERT_EQ(bitsOf(y[i]), bitsOf(want)) << "stride " << accStride << " n " << n << " at " << i;
      }
      EXPECT_EQ(y[n], 42.0f);
    }
  }
}

TEST_P(Int8Kernels, RowSumsEqualTheIntegerSum) {
  const Geometry cases[] = {
      // groups cg mg kH kW sH sW dH dW OH OW
      {1, 8, 16, 3, 3, 1, 1, 1, 1, 3, 19},   // one block, tails of every tile width
      {1, 3, 33, 3, 3, 1, 1, 1, 1, 2, 9},    // channels not a multiple of 4, a short third block
      {2, 6, 10, 3, 3, 2, 2, 1, 1, 3, 7},    // groups with strides
      {1, 5, 7, 3, 2, 1, 3, 2, 2, 2, 5},     // dilations, a non-square kernel
      {4, 1, 1, 3, 3, 1, 1, 1, 1, 2, 17},    // depthwise
      {1, 64, 32, 1, 1, 1, 1, 1, 1, 1, 24},  // pointwise, long channel runs
  };
  std::mt19937 rng(11);
  for (const Geometry& g : cases) {
    const int cg4 = (g.cg + 3) / 4 * 4, blocks = (g.mg + 15) / 16;
    const int Hp = (g.OH - 1) * g.strideH + (g.kH - 1) * g.dilH + 1;
    const int Wp = (g.OW - 1) * g.strideW + (g.kW - 1) * g.dilW + 1;
    const size_t posBytes = size_t(g.groups) * cg4, rowBytes = size_t(Wp) * posBytes;
    const int M = g.groups * g.mg;
    // Random bytes and weights, then the extremes: every byte 255 against
    // weights of -128 and 127, where 16-bit pair sums would saturate.
    for (int fill = 0; fill < 3; ++fill) {
      std::vector<uint8_t> image(size_t(Hp) * rowBytes);
      std::vector<int8_t> w(size_t(M) * g.cg * g.kH * g.kW);
      for (auto& b : image) b = fill == 0 ? uint8_t(rng()) : 255;
      for (size_t i = 0; i < w.size(); ++i) w[i] = fill == 0 ? int8_t(rng()) : fill == 1 ? -128 : (i % 2 ? 127 : -128);
      const std::vector<int8_t> packed = packRef(w, g, cg4, blocks);
      const le::simd::Int8ConvRowArgs args{image.data(), rowBytes,  posBytes,  packed.data(), g.groups, cg4,
                                           blocks,       g.kH,      g.kW,      g.strideH,     g.strideW, g.dilH,
                                           g.dilW,       g.OW};
      const size_t accStride = size_t(g.groups) * blocks * 16;
      for (int oy = 0; oy < g.OH; ++oy) {
        std::vector<int32_t> acc(size_t(g.OW) * accStride, 0x5A5A5A5A);
        le::simd::int8ConvRow(args, oy, acc.data());
        for (int ox = 0; ox < g.OW; ++ox)
          for (int m = 0; m < M; ++m) {
            const int gi = m / g.mg, mi = m % g.mg;
            int64_t want = 0;
            for (int kh = 0; kh < g.kH; ++kh)
              for (int kw = 0; kw < g.kW; ++kw)
                for (int c = 0; c < g.cg; ++c) {
                  const size_t pos = size_t(oy * g.strideH + kh * g.dilH) * rowBytes +
                                     size_t(ox * g.strideW + kw * g.dilW) * posBytes;
                  want += int64_t(image[pos + size_t(gi) * cg4 + c]) *
                          w[((size_t(m) * g.cg + c) * g.kH + kh) * g.kW + kw];
                }
            const size_t at = size_t(ox) * accStride + size_t(gi) * blocks * 16 + mi;
            ASSERT_EQ(acc[at], want) << "groups " << g.groups << " cg " << g.cg << " mg " << g.mg << " fill " << fill
                                     << " at oy " << oy << " ox " << ox << " m " << m;
          }
      }
    }
  }
}

}  // namespace
