// Dispatched pieces of the dynamically quantised int8 convolution: the range
// of an activation, its quantisation to unsigned bytes, and the integer sums of
// one output row against signed byte weights.
//
// The sums are exact integer work, so every target agrees bit for bit; the
// range and the quantisation use only correctly rounded float operations
// (division, round to nearest even, min, max) and so agree as well.
#pragma once
#include <cstddef>
#include <cstdint>

namespace le::simd {

// Min and max of x[0, n), both starting at 0 (so the range always holds 0).
// NaN and infinities are left out: no finite scale covers them. A zero result
// is +0.
void int8Range(const float* x, size_t n, float* lo, float* hi);

// One image row of `channels` planes (planeStride apart, `width` values each)
// into positions of bytes: q[i * posStride + c] = clamp(zp +
// round_to_nearest_even(x[c * planeStride + i] / scale), 0, 255). NaN
// quantises as 0 does (to zp); infinities go to 0 or 255. Other bytes of q
// are left alone.
void int8QuantizeRows(const float* x, size_t planeStride, size_t channels, size_t width, float scale, int zp,
                      uint8_t* q, size_t posStride);

// Output channels come in blocks of this many, input channels in runs of 4:
// one block of one 4-channel run is 64 bytes of weights, [channel][4].
inline constexpr int kInt8Block = 16;

// One row of a grouped convolution over an image of bytes whose borders are
// already padded, so every tap of every output position lies inside it.
struct Int8ConvRowArgs {
  const uint8_t* image;  // padded position (0, 0), group 0's first channel
  size_t rowBytes;       // between padded rows
  size_t posBytes;       // between positions: groups * cg4
  // [group][block][kh][kw][cg4 / 4][kInt8Block][4], zero past the real
  // channels of either kind.
  const int8_t* packed;
  int groups, cg4, blocks;  // cg4: input channels per group rounded up to 4
  int kH, kW, strideH, strideW, dilH, dilW;
  int OW;
};

// acc[ox * groups * blocks * 16 + (g * blocks + b) * 16 + j] = the sum over all
// taps of image byte times weight, for output channel j of block b of group g
// at output position (oy, ox). Sums must fit in int32: the caller bounds the
// tap count.
void int8ConvRow(const Int8ConvRowArgs& a, int oy, int32_t* acc);

// y[i] = float(acc[i * accStride] - zpw) * k + bias for i < n: one output
// channel of a row of sums, the multiply and the add rounded separately. The
// difference must fit in int32, as it does within the tap bound.
void int8Dequantize(const int32_t* acc, size_t accStride, size_t n, int32_t zpw, float k, float bias, float* y);

}  // namespace le::simd
