// Bilinear sampling of planar channels at a grid of normalised positions
// (border padding, align_corners 0): the GridSampleFast operator's rows.
//
// Positions and tap weights of a run of pixels are worked out a vector at a
// time, then every channel gathers its four taps for the run. Each lane does
// exactly the scalar formula's multiplications and additions, in its order
// and without fused multiply-add, so every target writes the same bits.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "le/simd/gridsample.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "le/simd/gridsample.h"

HWY_BEFORE_NAMESPACE();
namespace le::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

namespace {

constexpr int kRun = 64;  // pixels whose taps are worked out before the channels run

// One axis: the floor of the sample position gives the first tap; left of 0
// (or not a number) both taps are 0, from n - 1 on both are n - 1.
template <class DF, class VF, class VI>
HWY_INLINE void AxisTaps(DF df, VF fl, float last, VI& a, VI& b) {
  const hn::RebindToSigned<DF> di;
  const auto ge0 = hn::Ge(fl, hn::Zero(df));
  const auto hi = hn::Ge(fl, hn::Set(df, last));
  auto f = hn::IfThenElseZero(ge0, fl);
  f = hn::IfThenElse(hi, hn::Set(df, last), f);
  a = hn::ConvertTo(di, f);
  const auto inner = hn::RebindMask(di, hn::AndNot(hi, ge0));
  b = hn::IfThenElse(inner, hn::Add(a, hn::Set(di, 1)), a);
}

// The scalar formula, for the lanes a vector does not fill.
inline void scalarTaps(float fl, int n, int& a, int& b) {
  if (!(fl >= 0.0f)) {
    a = b = 0;
  } else if (fl >= float(n - 1)) {
    a = b = n - 1;
  } else {
    a = int(fl);
    b = a + 1;
  }
}

}  // namespace

void GridSampleBand(const float* HWY_RESTRICT X, const float* HWY_RESTRICT grid, float* HWY_RESTRICT Y, int C,
                    int H, int W, int y0, int y1) {
  const int r0 = std::max(y0, 0), r1 = std::min(y1, H);
  if (C <= 0 || W <= 0 || r0 >= r1) return;
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const int N = static_cast<int>(hn::Lanes(df));
  const size_t plane = size_t(H) * size_t(W);
  const float fW = float(W), fH = float(H);
  HWY_ALIGN int32_t o00[kRun], o01[kRun], o10[kRun], o11[kRun];
  HWY_ALIGN float w00[kRun], w01[kRun], w10[kRun], w11[kRun];

  const auto one = hn::Set(df, 1.0f), half = hn::Set(df, 0.5f), vW = hn::Set(df, fW), vH = hn::Set(df, fH);
  const auto iW = hn::Set(di, W);
  for (int y = r0; y < r1; ++y) {
    const size_t row = size_t(y) * size_t(W);
    const float* g = grid + 2 * row;
    for (int xs = 0; xs < W; xs += kRun) {
      const int n = std::min(kRun, W - xs);
      int j = 0;
      for (; j + N <= n; j += N) {
        auto gx = hn::Undefined(df), gy = hn::Undefined(df);
        hn::LoadInterleaved2(df, g + 2 * (xs + j), gx, gy);
        const auto ix = hn::Sub(hn::Mul(hn::Mul(hn::Add(gx, one), half), vW), half);
        const auto iy = hn::Sub(hn::Mul(hn::Mul(hn::Add(gy, one), half), vH), half);
        const auto flx = hn::Floor(ix), fly = hn::Floor(iy);
        const auto fx = hn::Sub(ix, flx), fy = hn::Sub(iy, fly);  // before clamping
        auto xa = hn::Zero(di), xb = xa, ya = xa, yb = xa;
        AxisTaps(df, flx, float(W - 1), xa, xb);
        AxisTaps(df, fly, float(H - 1), ya, yb);
        const auto rowA = hn::Mul(ya, iW), rowB = hn::Mul(yb, iW);
        hn::Store(hn::Add(rowA, xa), di, o00 + j);
        hn::Store(hn::Add(rowA, xb), di, o01 + j);
        hn::Store(hn::Add(rowB, xa), di, o10 + j);
        hn::Store(hn::Add(rowB, xb), di, o11 + j);
        const auto ux = hn::Sub(one, fx), uy = hn::Sub(one, fy);
        hn::Store(hn::Mul(ux, uy), df, w00 + j);
        hn::Store(hn::Mul(fx, uy), df, w01 + j);
        hn::Store(hn::Mul(fy, ux), df, w10 + j);
        hn::Store(hn::Mul(fx, fy), df, w11 + j);
      }
      for (; j < n; ++j) {
        const float gx = g[2 * (xs + j)], gy = g[2 * (xs + j) + 1];
        const float ix = (gx + 1.0f) * 0.5f * fW - 0.5f;
        const float iy = (gy + 1.0f) * 0.5f * fH - 0.5f;
        const float flx = std::floor(ix), fly = std::floor(iy);
        const float fx = ix - flx, fy = iy - fly;
        int xa, xb, ya, yb;
        scalarTaps(flx, W, xa, xb);
        scalarTaps(fly, H, ya, yb);
        o00[j] = ya * W + xa;
        o01[j] = ya * W + xb;
        o10[j] = yb * W + xa;
        o11[j] = yb * W + xb;
        w00[j] = (1.0f - fx) * (1.0f - fy);
        w01[j] = fx * (1.0f - fy);
        w10[j] = fy * (1.0f - fx);
        w11[j] = fx * fy;
      }
      const int full = n - n % N;
      for (int c = 0; c < C; ++c) {
        const float* P = X + size_t(c) * plane;
        float* out = Y + size_t(c) * plane + row + xs;
        int k = 0;
        for (; k < full; k += N) {
          auto v = hn::Add(hn::Mul(hn::Load(df, w00 + k), hn::GatherIndex(df, P, hn::Load(di, o00 + k))),
                           hn::Mul(hn::Load(df, w01 + k), hn::GatherIndex(df, P, hn::Load(di, o01 + k))));
          v = hn::Add(v, hn::Mul(hn::Load(df, w10 + k), hn::GatherIndex(df, P, hn::Load(di, o10 + k))));
          v = hn::Add(v, hn::Mul(hn::Load(df, w11 + k), hn::GatherIndex(df, P, hn::Load(di, o11 + k))));
          hn::StoreU(v, df, out + k);
        }
        for (; k < n; ++k) {
          float v = w00[k] * P[o00[k]] + w01[k] * P[o01[k]];
          v += w10[k] * P[o10[k]];
          v += w11[k] * P[o11[k]];
          out[k] = v;
        }
      }
    }
  }
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace le::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace le::simd {
HWY_EXPORT(GridSampleBand);

void gridSampleBand(const float* X, const float* grid, float* Y, int C, int H, int W, int y0, int y1) {
  HWY_DYNAMIC_DISPATCH(GridSampleBand)(X, grid, Y, C, H, W, y0, y1);
}
}  // namespace le::simd
#endif
