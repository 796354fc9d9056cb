// binary16 <-> binary32 array conversions, and the scalar helpers beside them.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "le/simd/half.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstdint>

#include "le/simd/half-inl.h"
#include "le/simd/half_bits.h"
#include "le/simd/simd.h"

HWY_BEFORE_NAMESPACE();
namespace le::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void F16ToF32(const uint16_t* HWY_RESTRICT src, float* HWY_RESTRICT dst, size_t n) {
  const hn::ScalableTag<float> df;
  const size_t N = hn::Lanes(df);
  size_t i = 0;
  for (; i + N <= n; i += N) hn::StoreU(LoadHalves(df, src + i), df, dst + i);
  // Through integers: a float register may quiet a signalling NaN.
  for (; i < n; ++i) {
    const uint32_t b = bits::halfToFloat(src[i]);
    std::memcpy(dst + i, &b, sizeof b);
  }
}

void F32ToF16(const float* HWY_RESTRICT src, uint16_t* HWY_RESTRICT dst, size_t n) {
  const hn::ScalableTag<float> df;
  const size_t N = hn::Lanes(df);
  size_t i = 0;
  for (; i + N <= n; i += N) StoreHalves(df, hn::LoadU(df, src + i), dst + i);
  for (; i < n; ++i) {
    uint32_t b;
    std::memcpy(&b, src + i, sizeof b);
    dst[i] = bits::floatToHalf(b);
  }
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace le::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace le {
namespace simd {

HWY_EXPORT(F16ToF32);
HWY_EXPORT(F32ToF16);

void f16ToF32(const uint16_t* src, float* dst, size_t n) { HWY_DYNAMIC_DISPATCH(F16ToF32)(src, dst, n); }

void f32ToF16(const float* src, uint16_t* dst, size_t n) { HWY_DYNAMIC_DISPATCH(F32ToF16)(src, dst, n); }

}  // namespace simd

uint16_t f32ToF16(float value) { return simd::bits::floatToHalf(simd::bits::ofFloat(value), /*nanToInf=*/true); }

void halfToFloat(const void* src, float* dst, size_t n) {
  // Aligned rows (the identity's tables) take the vector kernel, which
  // widens exactly as the loop below does.
  if (reinterpret_cast<uintptr_t>(src) % alignof(uint16_t) == 0) {
    simd::f16ToF32(static_cast<const uint16_t*>(src), dst, n);
    return;
  }
  const auto* p = static_cast<const unsigned char*>(src);
  for (size_t i = 0; i < n; ++i) {
    uint16_t h;
    std::memcpy(&h, p + 2 * i, sizeof h);  // src need not be 2-byte aligned
    const uint32_t b = simd::bits::halfToFloat(h);
    std::memcpy(dst + i, &b, sizeof b);
  }
}

}  // namespace le
#endif  // HWY_ONCE
