/*
 * Highway compiles this file once for each SIMD target by including it again through
 * foreach_target. GaussSum sums K rows, each a stride apart, weighted by g, with whole vectors
 * first and then a scalar tail. UnsharpCombine computes gain times plane minus amount times
 * blurred, clamped to 0..255. The HWY_ONCE section exports both, and the lowercase wrappers pick
 * the best target at run time.
 */
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "le/paste/blur.cc"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "le/paste/blur.h"

HWY_BEFORE_NAMESPACE();
namespace le::paste {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void GaussSum(const float* HWY_RESTRICT in, size_t stride, const float* HWY_RESTRICT g, int K,
              float* HWY_RESTRICT out, size_t n) {
  const hn::ScalableTag<float> d;
  const size_t N = hn::Lanes(d);
  size_t i = 0;
  // Whole vectors of N lanes go first; the loop at the next stage picks up the last n mod N
  // elements.
  for (; i + N <= n; i += N) {
    auto acc = hn::Zero(d);
    const float* p = in + i;
    // The multiply and the add stay separate, with no MulAdd, so the rounding matches the scalar
    // tail bit for bit.
    for (int k = 0; k < K; ++k, p += stride) acc = hn::Add(acc, hn::Mul(hn::Set(d, g[k]), hn::LoadU(d, p)));
    hn::StoreU(acc, d, out + i);
  }
  for (; i < n; ++i) {
    float acc = 0.0f;
    const float* p = in + i;
    for (int k = 0; k < K; ++k, p += stride) acc = acc + g[k] * p[0];
    out[i] = acc;
  }
}

void UnsharpCombine(float* HWY_RESTRICT plane, const float* HWY_RESTRICT blurred, float gain, float amount,
                    size_t n) {
  const hn::ScalableTag<float> d;
  const size_t N = hn::Lanes(d);
  const auto vg = hn::Set(d, gain), va = hn::Set(d, amount), zero = hn::Zero(d), top = hn::Set(d, 255.0f);
  size_t i = 0;
  for (; i + N <= n; i += N) {
    auto v = hn::Sub(hn::Mul(vg, hn::LoadU(d, plane + i)), hn::Mul(va, hn::LoadU(d, blurred + i)));
    // Compare-and-select rather than Max: what Max does with NaN differs
    // between instruction sets.
    v = hn::IfThenElseZero(hn::Gt(v, zero), v);
    hn::StoreU(hn::Min(v, top), d, plane + i);
  }
  for (; i < n; ++i) {
    const float v = gain * plane[i] - amount * blurred[i];
    // A NaN v fails v > 0.0f and becomes 0, the same as IfThenElseZero above.
    plane[i] = v > 0.0f ? (v < 255.0f ? v : 255.0f) : 0.0f;
  }
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace le::paste
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace le::paste {

// This section is compiled only once; the export tables list every target built above for the
// dispatch below.
HWY_EXPORT(GaussSum);
HWY_EXPORT(UnsharpCombine);

void gaussSum(const float* in, size_t stride, const float* g, int K, float* out, size_t n) {
  HWY_DYNAMIC_DISPATCH(GaussSum)(in, stride, g, K, out, n);
}

void unsharpCombine(float* plane, const float* blurred, float gain, float amount, size_t n) {
  HWY_DYNAMIC_DISPATCH(UnsharpCombine)(plane, blurred, gain, amount, n);
}

}  // namespace le::paste
#endif  // HWY_ONCE
