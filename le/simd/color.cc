// Colour conversions: packed RGB bytes to half planes, and 4:2:0 video rows to
// packed RGB.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "le/simd/color.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "le/simd/half-inl.h"
#include "le/simd/half_bits.h"
#include "le/simd/simd.h"

HWY_BEFORE_NAMESPACE();
namespace le::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void Rgb8ToPlanarF16(const uint8_t* HWY_RESTRICT rgb, uint16_t* HWY_RESTRICT dst, size_t planeStride, size_t n) {
  const hn::ScalableTag<float> df;
  const hn::Rebind<int32_t, decltype(df)> di;
  const hn::Rebind<uint8_t, decltype(df)> d8;
  const size_t N = hn::Lanes(df);
  const auto k255 = hn::Set(df, 255.0f);
  uint16_t* planes[3] = {dst, dst + planeStride, dst + 2 * planeStride};
  size_t i = 0;
  for (; i + N <= n; i += N) {
    // Named vectors, not an array: scalable vector types have no size.
    hn::Vec<decltype(d8)> r, g, b;
    hn::LoadInterleaved3(d8, rgb + 3 * i, r, g, b);
    StoreHalves(df, hn::Div(hn::ConvertTo(df, hn::PromoteTo(di, r)), k255), planes[0] + i);
    StoreHalves(df, hn::Div(hn::ConvertTo(df, hn::PromoteTo(di, g)), k255), planes[1] + i);
    StoreHalves(df, hn::Div(hn::ConvertTo(df, hn::PromoteTo(di, b)), k255), planes[2] + i);
  }
  for (; i < n; ++i) {
    for (int k = 0; k < 3; ++k) {
      const float v = static_cast<float>(rgb[3 * i + k]) / 255.0f;
      planes[k][i] = bits::floatToHalf(bits::ofFloat(v));
    }
  }
}

// One pixel of BT.601 limited range, 32-bit integer arithmetic.
inline void YuvPixel(int Y, int U, int V, uint8_t* out) {
  const int32_t C = 298 * (Y - 16) + 128;
  const int32_t D = U - 128;
  const int32_t E = V - 128;
  const auto clamp8 = [](int32_t x) { return static_cast<uint8_t>(x < 0 ? 0 : (x > 255 ? 255 : x)); };
  out[0] = clamp8((C + 409 * E) >> 8);
  out[1] = clamp8((C - 100 * D - 208 * E) >> 8);
  out[2] = clamp8((C + 516 * D) >> 8);
}

#if HWY_TARGET != HWY_SCALAR
// Chroma bytes of Lanes(d8) pixels starting at an even pixel, each repeated
// for the two pixels that share it. Step 1 reads Lanes/2 consecutive bytes;
// step 2 reads Lanes bytes and keeps the even ones. Widening a byte to 16
// bits and multiplying by 0x0101 doubles it in place, which avoids lane
// shuffles that would stay within 128-bit blocks on wider targets.
template <int kStep, class D8>
HWY_INLINE hn::Vec<D8> PairedChroma(D8 d8, const uint8_t* HWY_RESTRICT c) {
  const hn::Repartition<uint16_t, D8> d16;
  hn::Vec<decltype(d16)> w;
  if constexpr (kStep == 1) {
    const hn::Rebind<uint8_t, decltype(d16)> d8h;
    w = hn::PromoteTo(d16, hn::LoadU(d8h, c));
  } else {
    w = hn::And(hn::BitCast(d16, hn::LoadU(d8, c)), hn::Set(d16, 0x00ff));
  }
  return hn::BitCast(d8, hn::Mul(w, hn::Set(d16, 0x0101)));
}

template <int kStep>
HWY_INLINE int YuvVectorRow(const uint8_t* HWY_RESTRICT y, const uint8_t* HWY_RESTRICT u,
                            const uint8_t* HWY_RESTRICT v, int width, uint8_t* HWY_RESTRICT rgb) {
  const hn::ScalableTag<int32_t> di;
  const hn::Rebind<uint8_t, decltype(di)> d8;
  const int N = static_cast<int>(hn::Lanes(di));
  // Reads must stay within the bytes the row uses: the last chroma byte is
  // at ((width - 1) / 2) * step.
  const int lastChroma = ((width - 1) >> 1) * kStep;
  const auto k16 = hn::Set(di, 16), k128 = hn::Set(di, 128), k0 = hn::Zero(di), k255 = hn::Set(di, 255);
  const auto k298 = hn::Set(di, 298), k409 = hn::Set(di, 409), k100 = hn::Set(di, 100);
  const auto k208 = hn::Set(di, 208), k516 = hn::Set(di, 516);
  int x = 0;
  for (; x + N <= width && (x >> 1) * kStep + (kStep == 1 ? N / 2 : N) - 1 <= lastChroma; x += N) {
    const int k = (x >> 1) * kStep;
    const auto Y = hn::PromoteTo(di, hn::LoadU(d8, y + x));
    const auto U = hn::PromoteTo(di, PairedChroma<kStep>(d8, u + k));
    const auto V = hn::PromoteTo(di, PairedChroma<kStep>(d8, v + k));
    const auto C = hn::Add(hn::Mul(k298, hn::Sub(Y, k16)), k128);
    const auto D = hn::Sub(U, k128);
    const auto E = hn::Sub(V, k128);
    const auto R = hn::ShiftRight<8>(hn::Add(C, hn::Mul(k409, E)));
    const auto G = hn::ShiftRight<8>(hn::Sub(hn::Sub(C, hn::Mul(k100, D)), hn::Mul(k208, E)));
    const auto B = hn::ShiftRight<8>(hn::Add(C, hn::Mul(k516, D)));
    hn::StoreInterleaved3(hn::DemoteTo(d8, hn::Min(hn::Max(R, k0), k255)),
                          hn::DemoteTo(d8, hn::Min(hn::Max(G, k0), k255)),
                          hn::DemoteTo(d8, hn::Min(hn::Max(B, k0), k255)), d8, rgb + 3 * x);
  }
  return x;
}
#endif

void Yuv420RowToRgb24(const uint8_t* HWY_RESTRICT y, const uint8_t* u, const uint8_t* v, int width,
                      int chromaStep, uint8_t* HWY_RESTRICT rgb) {
  int x = 0;
#if HWY_TARGET != HWY_SCALAR
  if (chromaStep == 1) x = YuvVectorRow<1>(y, u, v, width, rgb);
  if (chromaStep == 2) x = YuvVectorRow<2>(y, u, v, width, rgb);
#endif
  for (; x < width; ++x) {
    const ptrdiff_t k = static_cast<ptrdiff_t>(x >> 1) * chromaStep;
    YuvPixel(y[x], u[k], v[k], rgb + 3 * static_cast<size_t>(x));
  }
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace le::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace le::simd {

HWY_EXPORT(Rgb8ToPlanarF16);
HWY_EXPORT(Yuv420RowToRgb24);

void rgb8ToPlanarF16(const uint8_t* rgb, uint16_t* dst, size_t planeStride, size_t n) {
  HWY_DYNAMIC_DISPATCH(Rgb8ToPlanarF16)(rgb, dst, planeStride, n);
}

void yuv420RowToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int chromaStep,
                      uint8_t* rgb) {
  HWY_DYNAMIC_DISPATCH(Yuv420RowToRgb24)(y, u, v, width, chromaStep, rgb);
}

}  // namespace le::simd
#endif  // HWY_ONCE
