// Dispatched inner loops of the paste's unsharp mask. Each output element is
// computed with the same multiplications and additions in the same order on
// every target (elementwise, no fused multiply-add), so every target gives
// the same bits as the plain loops they replace.
#pragma once
#include <cstddef>

namespace le::paste {

// out[i] = sum over k < K of g[k] * in[i + k*stride], accumulated from 0 in k
// order, for i < n. stride 1 blurs along a row, the row pitch down a column.
void gaussSum(const float* in, size_t stride, const float* g, int K, float* out, size_t n);

// plane[i] = clamp(gain * plane[i] - amount * blurred[i], 0, 255) for i < n;
// a NaN result becomes 0.
void unsharpCombine(float* plane, const float* blurred, float gain, float amount, size_t n);

}  // namespace le::paste
