// Scalar binary16 <-> binary32 conversions on bit patterns, in integers only
// so that they give the same bits on every processor, whatever its rounding
// and denormal modes. The vector kernels finish their tails with these.
#pragma once
#include <cstdint>
#include <cstring>

namespace le::simd::bits {

inline uint32_t ofFloat(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

inline float toFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// Exact widening; a NaN keeps its payload (shifted up by 13 bits).
inline uint32_t halfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t em = h & 0x7fffu;
  if (em >= 0x7c00u) return sign | 0x7f800000u | (em << 13);
  if (em >= 0x0400u) return sign | ((em << 13) + 0x38000000u);
  // Subnormal: m * 2^-24 is exact in binary32 (and normal there).
  return sign | ofFloat(static_cast<float>(em) * 0x1p-24f);
}

// Round to nearest, ties to even. A NaN becomes the quiet NaN of the same sign
// carrying the top ten payload bits, or infinity when nanToInf is set.
inline uint16_t floatToHalf(uint32_t f, bool nanToInf = false) {
  const uint32_t sign = (f >> 16) & 0x8000u;
  const uint32_t a = f & 0x7fffffffu;
  uint32_t r;
  if (a > 0x7f800000u && !nanToInf) {
    r = 0x7e00u | ((a >> 13) & 0x3ffu);
  } else if (a >= 0x47800000u) {  // rebased exponent above 30 (or inf/NaN)
    r = 0x7c00u;
  } else if (a >= 0x38800000u) {  // normal half; a carry may reach infinity
    r = (a - 0x38000000u + 0xfffu + ((a >> 13) & 1u)) >> 13;
  } else if (a >= 0x33000000u) {  // subnormal half: significand >> (126 - exponent)
    const uint32_t s = 126u - (a >> 23);
    const uint32_t sig = (a & 0x7fffffu) | 0x800000u;
    r = (sig + (1u << (s - 1)) - 1u + ((sig >> s) & 1u)) >> s;
  } else {
    r = 0;
  }
  return static_cast<uint16_t>(sign | r);
}

// x rounded to the nearest half and widened back.
inline float roundToHalf(float x) { return toFloat(halfToFloat(floatToHalf(ofFloat(x)))); }

}  // namespace le::simd::bits
