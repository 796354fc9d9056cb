// Per-pixel pieces of the paste shared by the dispatched Lanczos row kernel
// and the scalar bicubic / bilinear resamplers, so that every resampler
// positions, masks and blends a frame pixel in exactly the same way.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace le::paste {

// Crop positions carry 10 fractional bits; 32 sub-pixel phases.
constexpr int kFracBits = 10;
constexpr int kPhases = 32;

// A crop position is the sum of a per-row and a per-column term. For a
// strongly shrunk crop the terms alone may leave the 32-bit range while their
// sum stays small, so they are added modulo 2^32.
inline int32_t wrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Where a fixed-point crop position falls: sample index and phase per axis.
struct Tap {
  int i;  // floor of the position
  int p;  // nearest 1/32 phase (the +16 bias is already in the position)
};
inline Tap tapOf(int32_t fixed) { return {fixed >> kFracBits, (fixed >> (kFracBits - 5)) & (kPhases - 1)}; }

// Frame pixels whose position is farther than one pixel outside the crop on
// either axis are left alone.
inline bool nearCrop(Tap x, Tap y, int side) { return x.i >= -1 && x.i < side && y.i >= -1 && y.i < side; }

// Bilinear sample of one side x side plane (mask bytes or colour floats) with
// out-of-crop taps as 0, in the order that every target reproduces.
template <class T>
__attribute__((always_inline)) inline float bilinearAt(const T* img, int side, int ix, int iy, const float* wx, const float* wy) {
  auto at = [&](int x, int y) -> float {
    if (x < 0 || x >= side || y < 0 || y >= side) return 0.0f;
    return static_cast<float>(img[static_cast<size_t>(y) * side + x]);
  };
  return (wx[1] * at(ix + 1, iy + 1) + wx[0] * at(ix, iy + 1)) * wy[1] +
         (wx[1] * at(ix + 1, iy) + wx[0] * at(ix, iy)) * wy[0];
}

// Mask opacity in [0, 1], rounded to a whole mask level first.
__attribute__((always_inline)) inline float opacity(const uint8_t* mask, int side, Tap x, Tap y, const float* bilinear) {
  return std::rint(bilinearAt(mask, side, x.i, y.i, bilinear + 2 * x.p, bilinear + 2 * y.p)) / 255.0f;
}

// One blended channel as a byte: clamped to [0, 255], then truncated (never
// rounded). A NaN sample gives 0 rather than an undefined conversion.
inline uint8_t blendByte(uint8_t frame, float s, float alpha) {
  float o = static_cast<float>(frame) * (1.0f - alpha) + s * alpha;
  o = o > 0.0f ? (o < 255.0f ? o : 255.0f) : 0.0f;
  return static_cast<uint8_t>(o);
}

}  // namespace le::paste
