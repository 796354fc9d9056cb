// Small pieces the pi mask and the lip contour share: turning computed pixel
// coordinates into box bounds safely, and spelling a document's integer in a
// refusal.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace le::tessera::detail {

// A pixel coordinate computed in double, into [lo, hi]; NaN goes to lo. Keeps a
// wild keypoint from turning into an undefined float-to-int conversion.
inline int clampCoord(double v, int lo, int hi) {
  if (!(v >= lo)) return lo;
  if (v > hi) return hi;
  return int(v);
}

// A document number as the integer it is read as (truncated toward zero); one
// no int holds keeps its own spelling.
inline bool fitsInt(double v) { return v > -2147483649.0 && v < 2147483648.0; }
inline std::string intText(double v) {
  if (fitsInt(v)) return std::to_string(int64_t(v));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace le::tessera::detail
