// 3x3 convolution, stride 1, zero padding 1, over a range of output planes.
//
// Every output element is the same sum on every target: taps in the order
// kernel row, kernel column, input channel, each product added to a running
// sum that starts at 0, then the bias. Taps outside the image are skipped,
// not multiplied by zero (0 * inf would be NaN). Vectors span output columns,
// so the order per element never changes.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "le/simd/conv3x3.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "le/simd/simd.h"

HWY_BEFORE_NAMESPACE();
namespace le::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

struct Plane {
  const float* in;  // image n, channel 0
  const float* wt;  // weights of output channel co
  size_t planeSize;
  int cin, h, w;
};

// One output element with bounds checks on both axes.
inline float ConvAt(const Plane& p, int y, int x) {
  float acc = 0.0f;
  for (int ky = 0; ky < 3; ++ky) {
    const int yy = y + ky - 1;
    if (yy < 0 || yy >= p.h) continue;
    for (int kx = 0; kx < 3; ++kx) {
      const int xx = x + kx - 1;
      if (xx < 0 || xx >= p.w) continue;
      const float* src = p.in + static_cast<size_t>(yy) * p.w + xx;
      const float* wk = p.wt + ky * 3 + kx;
      for (int ci = 0; ci < p.cin; ++ci) acc = acc + wk[ci * 9] * src[ci * p.planeSize];
    }
  }
  return acc;
}

// kVecs (1 or 4) vectors of output columns starting at x; every tap column
// lies inside the row (1 <= x and x + kVecs * N <= w - 1). The accumulators
// are named, not an array, because scalable vector types have no size.
template <int kVecs, class D>
HWY_INLINE void ConvColumns(D d, const Plane& p, int y, int x, float bias, float* HWY_RESTRICT outRow) {
  static_assert(kVecs == 1 || kVecs == 4, "one or four vectors");
  const size_t N = hn::Lanes(d);
  auto acc0 = hn::Zero(d), acc1 = acc0, acc2 = acc0, acc3 = acc0;
  for (int ky = 0; ky < 3; ++ky) {
    const int yy = y + ky - 1;
    if (yy < 0 || yy >= p.h) continue;
    for (int kx = 0; kx < 3; ++kx) {
      const float* src = p.in + static_cast<size_t>(yy) * p.w + (x + kx - 1);
      const float* wk = p.wt + ky * 3 + kx;
      for (int ci = 0; ci < p.cin; ++ci) {
        const auto wv = hn::Set(d, wk[ci * 9]);
        const float* s = src + ci * p.planeSize;
        acc0 = hn::Add(acc0, hn::Mul(wv, hn::LoadU(d, s)));
        if constexpr (kVecs == 4) {
          acc1 = hn::Add(acc1, hn::Mul(wv, hn::LoadU(d, s + N)));
          acc2 = hn::Add(acc2, hn::Mul(wv, hn::LoadU(d, s + 2 * N)));
          acc3 = hn::Add(acc3, hn::Mul(wv, hn::LoadU(d, s + 3 * N)));
        }
      }
    }
  }
  const auto b = hn::Set(d, bias);
  hn::StoreU(hn::Add(acc0, b), d, outRow + x);
  if constexpr (kVecs == 4) {
    hn::StoreU(hn::Add(acc1, b), d, outRow + x + N);
    hn::StoreU(hn::Add(acc2, b), d, outRow + x + 2 * N);
    hn::StoreU(hn::Add(acc3, b), d, outRow + x + 3 * N);
  }
}

void Conv3x3Range(const float* HWY_RESTRICT in, int batch, int cin, int h, int w, const float* HWY_RESTRICT weights,
                  const float* HWY_RESTRICT bias, int cout, float* HWY_RESTRICT out, int begin, int end) {
  if (cout <= 0 || h <= 0 || w <= 0 || cin < 0) return;
  const hn::ScalableTag<float> d;
  const int N = static_cast<int>(hn::Lanes(d));
  const size_t planeSize = static_cast<size_t>(h) * w;
  for (int j = begin; j < end; ++j) {
    const int n = j / cout, co = j % cout;
    const Plane p{in + static_cast<size_t>(n) * cin * planeSize, weights + static_cast<size_t>(co) * cin * 9,
                  planeSize, cin, h, w};
    const float b = bias[co];
    float* outPlane = out + static_cast<size_t>(j) * planeSize;
    for (int y = 0; y < h; ++y) {
      float* row = outPlane + static_cast<size_t>(y) * w;
      row[0] = ConvAt(p, y, 0) + b;
      int x = 1;
      for (; x + 4 * N <= w - 1; x += 4 * N) ConvColumns<4>(d, p, y, x, b, row);
      for (; x + N <= w - 1; x += N) ConvColumns<1>(d, p, y, x, b, row);
      // A short tail is one more vector ending at the last interior column.
      // It recomputes columns already written with the same sums in the same
      // order, so they do not change; without it up to N - 1 columns per row
      // take the scalar path, a quarter of a 64-wide row on 16-lane targets.
      if (x < w - 1 && w - 1 - N >= 1) {
        ConvColumns<1>(d, p, y, w - 1 - N, b, row);
        x = w - 1;
      }
      for (; x < w; ++x) row[x] = ConvAt(p, y, x) + b;
    }
  }
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace le::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace le::simd {

HWY_EXPORT(Conv3x3Range);

void conv3x3Range(const float* in, int batch, int cin, int h, int w, const float* weights, const float* bias,
                  int cout, float* out, int begin, int end) {
  HWY_DYNAMIC_DISPATCH(Conv3x3Range)(in, batch, cin, h, w, weights, bias, cout, out, begin, end);
}

}  // namespace le::simd
#endif  // HWY_ONCE
