// One frame row of the paste compositor: fixed-point crop positions, bilinear
// mask opacity, 8x8 Lanczos sampling of the RGBX crop, blend and truncation.
//
// Every target must give the same bytes, so each output lane is computed with
// the same multiplications and additions in the same order as a plain scalar
// loop: no fused multiply-add, row sums accumulated tap by tap, then the rows
// in tap order. Only the lane count differs between targets.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "le/simd/paste_lanczos.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstdint>

#include "le/paste/pixel.h"
#include "le/simd/simd.h"

HWY_BEFORE_NAMESPACE();
namespace le::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
// Wider vectors hold several crop rows at once, one 4-lane RGBX pixel per
// 128-bit block: block b of the vector loaded at p is row b of the window.
template <class D>
HWY_INLINE auto LoadRowBlocks(D d, const float* HWY_RESTRICT p, size_t rowStride) {
  if constexpr (hn::MaxLanes(D()) <= 4) {
    return hn::LoadU(d, p);
  } else {
    const hn::Half<D> dh;
    const size_t rows = hn::MaxLanes(dh) / 4;
    return hn::Combine(d, LoadRowBlocks(dh, p + rows * rowStride, rowStride), LoadRowBlocks(dh, p, rowStride));
  }
}

// The 8 x 8 window of an interior pixel: the row sums of several rows per
// vector (each block summed tap by tap, as a 4-lane vector would), then the
// rows weighted and added one after another in tap order.
HWY_INLINE void InteriorWide(const float* HWY_RESTRICT base, size_t rowStride, const float* HWY_RESTRICT lx,
                             const float* HWY_RESTRICT ly, float* HWY_RESTRICT s) {
  const hn::ScalableTag<float> dw;
  const hn::CappedTag<float, 4> d4;
  constexpr int kRows = static_cast<int>(hn::MaxLanes(hn::ScalableTag<float>()) / 4);
  HWY_ALIGN float rows[8 * 4];
  for (int g = 0; g < 8; g += kRows) {
    const float* p = base + static_cast<size_t>(g) * rowStride;
    auto r = hn::Zero(dw);
    for (int j = 0; j < 8; ++j) r = hn::Add(r, hn::Mul(hn::Set(dw, lx[j]), LoadRowBlocks(dw, p + 4 * j, rowStride)));
    hn::Store(r, dw, rows + 4 * g);
  }
  auto acc = hn::Zero(d4);
  for (int k = 0; k < 8; ++k) acc = hn::Add(acc, hn::Mul(hn::Set(d4, ly[k]), hn::Load(d4, rows + 4 * k)));
  hn::StoreU(acc, d4, s);
}
#endif

void PasteLanczos8Row(const float* HWY_RESTRICT rgbx, int side, const uint8_t* HWY_RESTRICT mask,
                      const float* HWY_RESTRICT lanczos, const float* HWY_RESTRICT bilinear,
                      const int* HWY_RESTRICT colU, const int* HWY_RESTRICT colV, int rowU, int rowV,
                      int x0, int x1, uint8_t* HWY_RESTRICT dstRow) {
  // At most four lanes: one RGBX pixel. The scalar target walks the pixel one
  // lane at a time with the same arithmetic; x86's wide targets take several
  // window rows per vector instead.
  const hn::CappedTag<float, 4> d;
  [[maybe_unused]] const size_t N = hn::Lanes(d);
  const size_t rowStride = static_cast<size_t>(side) * 4;

  for (int X = x0; X <= x1; ++X) {
    const paste::Tap tx = paste::tapOf(paste::wrapAdd(rowU, colU[X - x0]));
    const paste::Tap ty = paste::tapOf(paste::wrapAdd(rowV, colV[X - x0]));
    if (!paste::nearCrop(tx, ty, side)) continue;
    const float alpha = paste::opacity(mask, side, tx, ty, bilinear);
    if (!(alpha > 0.0f)) continue;
    const int ix = tx.i, iy = ty.i;

    const float* lx = lanczos + 8 * tx.p;
    const float* ly = lanczos + 8 * ty.p;
    HWY_ALIGN float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};

    if (ix >= 3 && ix + 4 < side && iy >= 3 && iy + 4 < side) {
      const float* base = rgbx + static_cast<size_t>(iy - 3) * rowStride + static_cast<size_t>(ix - 3) * 4;
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
      InteriorWide(base, rowStride, lx, ly, s);
#else
      for (size_t c = 0; c < 4; c += N) {
        const auto w0 = hn::Set(d, lx[0]), w1 = hn::Set(d, lx[1]), w2 = hn::Set(d, lx[2]),
                   w3 = hn::Set(d, lx[3]), w4 = hn::Set(d, lx[4]), w5 = hn::Set(d, lx[5]),
                   w6 = hn::Set(d, lx[6]), w7 = hn::Set(d, lx[7]);
        auto acc = hn::Zero(d);
        for (int k = 0; k < 8; ++k) {
          const float* p = base + k * rowStride + c;
          auto r = hn::Zero(d);
          r = hn::Add(r, hn::Mul(w0, hn::LoadU(d, p + 0)));
          r = hn::Add(r, hn::Mul(w1, hn::LoadU(d, p + 4)));
          r = hn::Add(r, hn::Mul(w2, hn::LoadU(d, p + 8)));
          r = hn::Add(r, hn::Mul(w3, hn::LoadU(d, p + 12)));
          r = hn::Add(r, hn::Mul(w4, hn::LoadU(d, p + 16)));
          r = hn::Add(r, hn::Mul(w5, hn::LoadU(d, p + 20)));
          r = hn::Add(r, hn::Mul(w6, hn::LoadU(d, p + 24)));
          r = hn::Add(r, hn::Mul(w7, hn::LoadU(d, p + 28)));
          acc = hn::Add(acc, hn::Mul(hn::Set(d, ly[k]), r));
        }
        hn::StoreU(acc, d, s + c);
      }
#endif
    } else {
      // Border ring: taps outside the crop are dropped, the remaining weights
      // are not renormalised.
      for (int k = 0; k < 8; ++k) {
        const int yy = iy - 3 + k;
        if (yy < 0 || yy >= side) continue;
        float r0 = 0.0f, r1 = 0.0f, r2 = 0.0f;
        for (int j = 0; j < 8; ++j) {
          const int xx = ix - 3 + j;
          if (xx < 0 || xx >= side) continue;
          const float* p = rgbx + static_cast<size_t>(yy) * rowStride + static_cast<size_t>(xx) * 4;
          r0 = r0 + lx[j] * p[0];
          r1 = r1 + lx[j] * p[1];
          r2 = r2 + lx[j] * p[2];
        }
        s[0] = s[0] + ly[k] * r0;
        s[1] = s[1] + ly[k] * r1;
        s[2] = s[2] + ly[k] * r2;
      }
    }

    uint8_t* out = dstRow + static_cast<size_t>(X) * 3;
    for (int c = 0; c < 3; ++c) out[c] = paste::blendByte(out[c], s[c], alpha);
  }
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace le::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace le::simd {

HWY_EXPORT(PasteLanczos8Row);

void pasteLanczos8Row(const float* rgbx, int side, const uint8_t* mask, const float* lanczos,
                      const float* bilinear, const int* colU, const int* colV, int rowU, int rowV, int x0,
                      int x1, uint8_t* dstRow) {
  HWY_DYNAMIC_DISPATCH(PasteLanczos8Row)(rgbx, side, mask, lanczos, bilinear, colU, colV, rowU, rowV, x0, x1,
                                         dstRow);
}

}  // namespace le::simd
#endif  // HWY_ONCE
