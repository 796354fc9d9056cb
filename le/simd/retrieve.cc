// Teeth-retrieval distance terms between two three-plane half images.
//
// The per-pixel distance d_i and its weighted term are computed in vectors;
// the terms are then added one at a time in pixel order, so the sum is the
// same on every target.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "le/simd/retrieve.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>

#include "le/simd/half-inl.h"
#include "le/simd/half_bits.h"
#include "le/simd/simd.h"

HWY_BEFORE_NAMESPACE();
namespace le::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

inline float HalfAt(const uint16_t* p, size_t i) { return bits::toFloat(bits::halfToFloat(p[i])); }

// d_i = h((h(|a0-b0|) + h(|a1-b1|) + h(|a2-b2|)) / 3), h = round to half.
inline float DistanceAt(const uint16_t* a, const uint16_t* b, size_t n, size_t i) {
  float s = 0.0f;
  for (size_t c = 0; c < 3; ++c) {
    const float t = bits::roundToHalf(std::fabs(HalfAt(a, c * n + i) - HalfAt(b, c * n + i)));
    s = c == 0 ? t : s + t;
  }
  return bits::roundToHalf(s / 3.0f);
}

template <class DF>
HWY_INLINE hn::Vec<DF> Distance(DF df, const uint16_t* HWY_RESTRICT a, const uint16_t* HWY_RESTRICT b, size_t n,
                                size_t i) {
  hn::Vec<DF> s;
  for (size_t c = 0; c < 3; ++c) {
    const auto diff = hn::Sub(LoadHalves(df, a + c * n + i), LoadHalves(df, b + c * n + i));
    const auto t = RoundToHalf(df, hn::Abs(diff));
    s = c == 0 ? t : hn::Add(s, t);
  }
  return RoundToHalf(df, hn::Div(s, hn::Set(df, 3.0f)));
}

constexpr size_t kMaxFloatLanes = HWY_MAX_BYTES / sizeof(float);

float RetrieveTermExactRange(const uint16_t* HWY_RESTRICT a, const uint16_t* HWY_RESTRICT b,
                             const float* HWY_RESTRICT weight, size_t n, size_t begin, size_t end) {
  end = std::min(end, n);
  const hn::ScalableTag<float> df;
  const size_t N = hn::Lanes(df);
  HWY_ALIGN float terms[kMaxFloatLanes];
  float sum = 0.0f;
  size_t i = begin;
  for (; i + N <= end; i += N) {
    const auto w = hn::LoadU(df, weight + i);
    // A zero weight drops the pixel, whatever its distance; +0 leaves an
    // ordered sum that started at +0 unchanged.
    const auto t = hn::IfThenZeroElse(hn::Eq(w, hn::Zero(df)), hn::Mul(w, Distance(df, a, b, n, i)));
    hn::Store(t, df, terms);
    for (size_t k = 0; k < N; ++k) sum = sum + terms[k];
  }
  for (; i < end; ++i) {
    if (weight[i] == 0.0f) continue;
    sum = sum + weight[i] * DistanceAt(a, b, n, i);
  }
  return sum;
}

float RetrieveTermPooled(const uint16_t* HWY_RESTRICT a, const uint16_t* HWY_RESTRICT b,
                         const uint16_t* HWY_RESTRICT weight, size_t n) {
  const hn::ScalableTag<float> df;
  const size_t N = hn::Lanes(df);
  HWY_ALIGN float terms[kMaxFloatLanes];
  float sum = 0.0f;
  size_t i = 0;
  for (; i + N <= n; i += N) {
    const auto t = RoundToHalf(df, hn::Mul(LoadHalves(df, weight + i), Distance(df, a, b, n, i)));
    hn::Store(t, df, terms);
    for (size_t k = 0; k < N; ++k) sum = sum + terms[k];
  }
  for (; i < n; ++i) sum = sum + bits::roundToHalf(HalfAt(weight, i) * DistanceAt(a, b, n, i));
  return sum;
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace le::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace le::simd {

HWY_EXPORT(RetrieveTermExactRange);
HWY_EXPORT(RetrieveTermPooled);

float retrieveTermExactRange(const uint16_t* a, const uint16_t* b, const float* weight, size_t n, size_t begin,
                             size_t end) {
  return HWY_DYNAMIC_DISPATCH(RetrieveTermExactRange)(a, b, weight, n, begin, end);
}

float retrieveTermExact(const uint16_t* a, const uint16_t* b, const float* weight, size_t n) {
  return retrieveTermExactRange(a, b, weight, n, 0, n);
}

float retrieveTermPooled(const uint16_t* a, const uint16_t* b, const uint16_t* weight, size_t n) {
  return HWY_DYNAMIC_DISPATCH(RetrieveTermPooled)(a, b, weight, n);
}

}  // namespace le::simd
#endif  // HWY_ONCE
