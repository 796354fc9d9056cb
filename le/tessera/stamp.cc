/*
 * Holds the tables that tie a stamp's field index to its key name and to its member, so that at(),
 * array(), fromArray() and text() all walk the twelve fields in one order. validate() applies
 * every coherence rule and collects each broken one into a single exception, rather than stopping
 * at the first.
 */
#include "le/tessera/stamp.h"

#include <stdexcept>

namespace le::tessera {

const std::array<const char*, GeometryStamp::kFields>& GeometryStamp::keys() {
  static const std::array<const char*, kFields> k = {"canvas_w", "canvas_h", "window_x0",   "window_y0",
                                                     "window_w", "window_h", "pad",         "band_r0",
                                                     "band_r1",  "band_c0",  "band_c1",     "shift_margin"};
  return k;
}

// Must stay in the same order as keys(): text() prints keys()[i] beside at(i), so reordering one
// table without the other pairs names with the wrong values.
const std::array<int32_t GeometryStamp::*, GeometryStamp::kFields> GeometryStamp::kMember = {
    &GeometryStamp::canvas_w, &GeometryStamp::canvas_h, &GeometryStamp::window_x0, &GeometryStamp::window_y0,
    &GeometryStamp::window_w, &GeometryStamp::window_h, &GeometryStamp::pad,       &GeometryStamp::band_r0,
    &GeometryStamp::band_r1,  &GeometryStamp::band_c0,  &GeometryStamp::band_c1,   &GeometryStamp::shift_margin};

std::array<int32_t, GeometryStamp::kFields> GeometryStamp::array() const {
  std::array<int32_t, kFields> a{};
  for (int i = 0; i < kFields; ++i) a[i] = at(i);
  return a;
}

// Reads exactly kFields ints from v and checks none of them; callers that size buffers from the
// result call validate() first, as runClip does.
GeometryStamp GeometryStamp::fromArray(const int32_t* v) {
  GeometryStamp s;
  for (int i = 0; i < kFields; ++i) s.at(i) = v[i];
  return s;
}

std::string GeometryStamp::text() const {
  std::string s = "{";
  for (int i = 0; i < kFields; ++i) {
    if (i) s += ", ";
    s += keys()[i];
    // Values go through std::to_string, so a negative field prints with its sign.
    s += "=" + std::to_string(at(i));
  }
  return s + "}";
}

// Stored band columns sit in a patch of window_w + 2 * pad, spanning [pad + c0 - sm, pad + c1 +
// sm); for example window_w 100, pad 8, c0 10, c1 90, sm 4 gives 18 >= 4 and 116 >= 102, so it
// passes.
void GeometryStamp::validate() const {
  // Sums in 64 bits: a stamp near INT32_MAX must fail its rule, not wrap past it.
  using I = int64_t;
  const I sm = shift_margin, p = pad;
  std::string bad;
  auto rule = [&](bool ok, const char* text) {
    if (!ok) bad += std::string(" ") + text + ";";
  };
  rule(window_w >= 1 && window_h >= 1, "window dims must be positive");
  rule(window_x0 >= 0 && I{window_x0} + window_w <= canvas_w, "window x-range escapes canvas");
  rule(window_y0 >= 0 && I{window_y0} + window_h <= canvas_h, "window y-range escapes canvas");
  rule(0 <= band_r0 && band_r0 < band_r1 && band_r1 <= window_h, "band rows escape window");
  rule(0 <= band_c0 && band_c0 < band_c1 && band_c1 <= window_w, "band cols escape window");
  rule(sm >= 0 && p >= 1, "pad/shift_margin must be positive");
  // The rows rule mirrors the columns rule below, on window_h and band_r0..band_r1.
  rule(p + band_r0 >= sm && I{window_h} + 2 * p >= p + band_r1 + sm, "stored band rows escape patch");
  rule(p + band_c0 >= sm && I{window_w} + 2 * p >= p + band_c1 + sm, "stored band cols escape patch");
  if (!bad.empty()) throw std::runtime_error("teeth: GeometryStamp incoherent:" + bad);
}

}  // namespace le::tessera
