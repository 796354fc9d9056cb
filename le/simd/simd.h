// Processor-dispatched kernels. Each function forwards through Highway's
// dispatch table for its kernel; the best compiled target the processor
// supports is chosen at the first call. Every target gives bit-identical
// results (no fused multiply-add, strictly ordered reductions).
#pragma once
#include <cstddef>
#include <cstdint>

#include "le/base/export.h"

namespace le::simd {

// binary16 -> binary32, exact (NaN payloads shifted left by 13 bits).
LE_EXPORT void f16ToF32(const uint16_t* src, float* dst, size_t n);
// binary32 -> binary16, round to nearest even; NaN stays a quiet NaN.
LE_EXPORT void f32ToF16(const float* src, uint16_t* dst, size_t n);
// Packed RGB bytes -> three half planes of value/255.
LE_EXPORT void rgb8ToPlanarF16(const uint8_t* rgb, uint16_t* dst, size_t planeStride, size_t n);
// One row of BT.601 limited-range 4:2:0 -> packed RGB. chromaStep 1 (planar
// U, V) or 2 (interleaved UV, v = u + 1).
LE_EXPORT void yuv420RowToRgb24(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width,
                                int chromaStep, uint8_t* rgb);
// 3x3 convolution, stride 1, zero padding 1, output planes [begin, end) of
// [batch*cout][h][w].
LE_EXPORT void conv3x3Range(const float* in, int batch, int cin, int h, int w, const float* weights,
                            const float* bias, int cout, float* out, int begin, int end);
// Teeth-retrieval distance terms between two three-plane half images.
LE_EXPORT float retrieveTermExact(const uint16_t* a, const uint16_t* b, const float* weight, size_t n);
LE_EXPORT float retrieveTermExactRange(const uint16_t* a, const uint16_t* b, const float* weight, size_t n,
                                       size_t begin, size_t end);
LE_EXPORT float retrieveTermPooled(const uint16_t* a, const uint16_t* b, const uint16_t* weight, size_t n);
// One frame row of the paste compositor (Lanczos-8 over a 4-lane RGBX crop).
LE_EXPORT void pasteLanczos8Row(const float* rgbx, int side, const uint8_t* mask, const float* lanczos,
                                const float* bilinear, const int* colU, const int* colV, int rowU, int rowV,
                                int x0, int x1, uint8_t* dstRow);
// Highway's name of the best target the processor supports.
LE_EXPORT const char* target();
// Highway's name of the target the kernels run: the best one this build
// compiled them for that the processor supports. (The int8 convolution also
// carries AVX3_DL, which it takes where the processor has it.)
LE_EXPORT const char* dispatchTarget();

}  // namespace le::simd

namespace le {
// Scalar binary32 -> binary16, round to nearest even; NaN becomes infinity.
LE_EXPORT uint16_t f32ToF16(float value);
// Scalar binary16 -> binary32 over n values.
LE_EXPORT void halfToFloat(const void* src, float* dst, size_t n);
}  // namespace le
