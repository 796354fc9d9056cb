/*
 * Reads the unified pi geometry from a manifest JSON into a UnifiedPi and rasterises it on a
 * square canvas. The value at each pixel is the larger of a feathered lip ellipse and a
 * gate-weighted second ellipse, both fitted to the mean and the largest spread of chosen keypoint
 * rows. gx and gy map pixel index 0..canvas-1 to -1..1, and ellBox maps ellipse extents back to
 * pixel boxes that the boxed rasterisers and the centroid methods use to skip empty pixels.
 * corpusFromManifestJson chooses, from kCorpusGeometries, the pad and down values whose canonical
 * centroid over the supplied frames lies nearest to cCanon. Every refusal throws
 * std::runtime_error through fail.
 */
#include "le/tessera/compose_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "le/tessera/json.h"
#include "le/tessera/raster_detail.h"

namespace le::tessera {
namespace {

using detail::clampCoord;
using detail::intText;
using json::JVal;

[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

// Two-decimal text for the distances and centroids quoted in the corpus error messages.
std::string fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Feathered ellipse value at one pixel centre (gxi, gyj). Written so that a
// NaN anywhere gives 0, not NaN.
inline float ellValue(const EllParams& p, float gxi, float gyj) {
  // d is the normalised radial distance, 1 on the outline. t = (1-d)*k/10; for example, with k =
  // 25.6, d = 0.9 gives t = 0.256, and d = 0.5 gives 1.28, which is clamped to 1.
  const float ux = (gxi - p.cx) / p.rx, uy = (gyj - p.cy) / p.ry;
  const float d = std::sqrt(ux * ux + uy * uy);
  const float t = (1.0f - d) * p.k / 10.0f;
  if (!(t > 0.0f)) return 0.0f;
  return smoothstep01(std::min(t, 1.0f));
}

// The gate opens between lip spans of +-0.02 and +-0.03.
inline float gateWeight(float ay) {
  // For example, ay = 0.025 gives u = 0.5; ay at or below 0.02 gives 0, and at or above 0.03 the
  // weight is smoothstep01(1).
  const float u = (ay - 0.02f) / 0.01f;
  if (!(u > 0.0f)) return 0.0f;
  return smoothstep01(std::min(u, 1.0f));
}

}  // namespace

// An empty overlap collapses to zero width at x0 or y0 instead of staying inverted, so loops over
// [x0, x1) run no times.
Box intersect(const Box& a, const Box& b) {
  Box r{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
  if (r.x1 < r.x0) r.x1 = r.x0;
  if (r.y1 < r.y0) r.y1 = r.y0;
  return r;
}

// Values at or below 0 and NaN map to 0, and values above 1 clamp to 255. With the default
// round-to-nearest-even mode, 0.5 gives 127.5, which rounds to 128.
uint8_t maskByte(float v) {
  if (!(v > 0.0f)) return 0;
  return uint8_t(std::nearbyint(std::min(v, 1.0f) * 255.0f));
}

UnifiedPi UnifiedPi::fromManifestJson(std::string_view text, int canvas) {
  json::JParser parser(text);
  const JVal doc = parser.val();
  const JVal* unified = doc.find("unified");
  if (!unified)
    fail(
        "teeth-pi: manifest has no `unified` block — this bundle predates the unified compose and cannot state the "
        "pi geometry it was baked with; refusing to guess one");
  const JVal& pi = unified->req("pi");
  UnifiedPi u;
  u.canvas = canvas;

  const JVal& mode = pi.req("mode");
  if (!mode.isString()) fail("teeth-pi: unified.pi.mode is not a string");
  // Only "prop" is accepted; any other mode is refused rather than interpreted.
  if (mode.str != "prop")
    fail("teeth-pi: unified.pi.mode '" + mode.str +
         "' is a compose-mask geometry this port cannot name — fail loud, never adapt (the stamped-geometry rule)");
  u.mode = mode.str;

  // When the field is absent, the member keeps the value UnifiedPi starts with.
  if (const JVal* cr = pi.find("corner_recovery")) {
    if (cr->kind == json::Kind::Bool)
      u.corner_recovery = cr->b;
    else if (cr->isString() && cr->str == "lip_landmark_half")
      u.corner_recovery = true;
    else
      fail(
          "teeth-pi: unknown unified.pi.corner_recovery — a compose-mask geometry a consumer cannot name must never "
          "be guessed");
  }

  // No sign check here; ellBox takes the magnitude of the radii it yields.
  u.prop_gate_scale = float(pi.req("prop_gate_scale").num);

  const JVal& idx = pi.req("lip_idx");
  if (!idx.isArray() || idx.arr.empty()) fail("teeth-pi: unified.pi.lip_idx is not a non-empty array");
  for (const JVal& e : idx.arr) {
    // The rows index straight into 63-float keypoint frames: one outside 0..20
    // would read past the frame, so it is refused here rather than trusted.
    if (!(e.num > -1.0 && e.num < double(kKpRows)))
      fail("teeth-pi: unified.pi.lip_idx names keypoint row " + intText(e.num) +
           ", and a keypoint frame has rows 0..20");
    // The range test lets a fraction through, and the cast truncates it: -0.5 becomes row 0 and
    // 20.9 becomes row 20.
    u.lip_idx.push_back(int32_t(e.num));
  }

  const JVal& geom = pi.req("lip_geom_params");
  if (!geom.isArray() || geom.arr.size() != 3) fail("teeth-pi: unified.pi.lip_geom_params must be [pad_x, pad_y, down]");
  u.pad_x = float(geom.arr[0].num);
  u.pad_y = float(geom.arr[1].num);
  u.down = float(geom.arr[2].num);

  // The crop canvas is optional, but when present it must equal the canvas the engine renders at.
  if (const JVal* crop = unified->find("crop"))
    if (const JVal* c = crop->find("canvas")) {
      const double v = c->num;
      if (!detail::fitsInt(v) || int64_t(v) != canvas)
        fail("teeth-pi: engine renders at canvas " + std::to_string(canvas) + " but unified.crop.canvas is " +
             intText(v));
    }

  const int n = std::max(canvas, 0);
  u.gx.resize(size_t(n));
  // Pixel i maps to 2i/(n-1) - 1; n = 5 gives -1, -0.5, 0, 0.5, 1. A single pixel sits at -1, and
  // a negative canvas yields empty grids.
  for (int i = 0; i < n; ++i) u.gx[size_t(i)] = n == 1 ? -1.0f : float(2.0 * i / (n - 1) - 1.0);
  // The canvas is square, so rows use the same grid as columns.
  u.gy = u.gx;
  return u;
}

UnifiedPi UnifiedPi::corpusFromManifestJson(std::string_view text, int canvas, const float* frames, int frameCount,
                                            const double cCanon[2], std::string* note) {
  if (!frames || frameCount < 1)
    fail(
        "teeth-pi: the corpus frame is identified from the bundle's own xs_target and none was supplied — refusing "
        "to fall back to the stamped geometry, which is the GRAPH's compose field");
  const UnifiedPi base = fromManifestJson(text, canvas);

  struct Candidate {
    const CorpusGeometry* g;
    double dist;
  };
  std::vector<Candidate> cands;
  // Candidates differ from the manifest geometry only in pad_x, pad_y and down. canonicalCentroid
  // throws if pi is empty on every frame, and that aborts the whole choice.
  for (const CorpusGeometry& g : kCorpusGeometries) {
    UnifiedPi c = base;
    c.pad_x = g.pad_x;
    c.pad_y = g.pad_y;
    c.down = g.down;
    double x = 0, y = 0;
    c.canonicalCentroid(frames, frameCount, x, y);
    cands.push_back({&g, std::hypot(x - cCanon[0], y - cCanon[1])});
  }
  // A stable sort keeps table order among equal distances, so both the summary and the pick are
  // deterministic.
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Candidate& a, const Candidate& b) { return a.dist < b.dist; });
  std::string summary;
  for (const Candidate& c : cands) summary += std::string(" ") + c.g->name + "=" + fixed2(c.dist) + "px";

  // Written as "not within" so that a NaN c_canon is refused, not matched.
  if (!(cands[0].dist <= 8.0))
    fail("teeth-pi: no corpus pi geometry matches this bank's c_canon (" + fixed2(cCanon[0]) + "," +
         fixed2(cCanon[1]) + ") within 8.00px —" + summary +
         " — the bank's pi frame is unknown and donors will NOT be placed against a frame nobody can name");
  // For example, best distances of 2.0 and 4.5 px are only 2.5 apart, so the geometry is refused
  // as ambiguous.
  if (cands[1].dist - cands[0].dist < 3.0)
    fail("teeth-pi: corpus pi geometry is AMBIGUOUS (best two within 3.00px) —" + summary +
         " — refusing to guess the bank frame");

  UnifiedPi out = base;
  out.pad_x = cands[0].g->pad_x;
  out.pad_y = cands[0].g->pad_y;
  out.down = cands[0].g->down;
  if (note) *note = cands[0].g->name;
  return out;
}

// Averages x and y over the lip_idx rows, reading floats r*3 and r*3+1 of each row, then takes the
// largest absolute deviation on each axis. With no rows, everything stays zero.
UnifiedPi::LipStats UnifiedPi::stats(const float* kp) const {
  LipStats s{0, 0, 0, 0};
  if (lip_idx.empty()) return s;
  for (int r : lip_idx) {
    s.cx += kp[r * 3];
    s.cy += kp[r * 3 + 1];
  }
  s.cx /= float(lip_idx.size());
  s.cy /= float(lip_idx.size());
  for (int r : lip_idx) {
    s.ax = std::max(s.ax, std::fabs(kp[r * 3] - s.cx));
    s.ay = std::max(s.ay, std::fabs(kp[r * 3 + 1] - s.cy));
  }
  // std::max drops a NaN offset; keep it, so that a broken frame shows as such.
  if (std::isnan(s.cx)) s.ax = s.cx;
  if (std::isnan(s.cy)) s.ay = s.cy;
  return s;
}

// Row-major output; out must hold canvas*canvas floats.
void UnifiedPi::fillEll(const EllParams& p, float* out) const {
  for (int j = 0; j < canvas; ++j)
    for (int i = 0; i < canvas; ++i) out[size_t(j) * canvas + i] = ellValue(p, gx[i], gy[j]);
}

void UnifiedPi::ellMask(const float* kp, float padX, float padY, float minX, float minY, float scale, float downShift,
                        float* out) const {
  if (canvas < 1) return;
  const LipStats s = stats(kp);
  EllParams p;
  p.rx = std::max(s.ax + padX, minX);
  p.ry = std::max(s.ay + padY, minY);
  if (scale != 1.0f) {
    p.rx *= scale;
    p.ry *= scale;
  }
  p.cx = s.cx;
  p.cy = s.cy + downShift;
  // The feather factor is taken from the scaled radii, so the edge ramp follows the final size.
  p.k = 256.0f * std::sqrt(p.rx * p.ry);
  fillEll(p, out);
}

EllParams UnifiedPi::lipParams(const float* kp) const {
  const LipStats s = stats(kp);
  const float cy = s.cy + down;
  // Radii are floored at 0.1 before any corner scaling.
  const float rx0 = std::max(s.ax + pad_x, 0.1f), ry0 = std::max(s.ay + pad_y, 0.1f);
  float scale = 1.0f;
  if (corner_recovery) {
    // Grow the ellipse until every lip point sits inside its feathered edge.
    float m = 0.0f;
    for (int r : lip_idx) {
      // uy is measured from the shifted centre s.cy + down, the same centre p.cy uses.
      const float ux = (kp[r * 3] - s.cx) / rx0, uy = (kp[r * 3 + 1] - s.cy - down) / ry0;
      m = std::max(m, std::sqrt(ux * ux + uy * uy));
    }
    // Because k scales with the radii, scale = m + 5/k0 puts the farthest lip point at t = 0.5,
    // midway along the feather ramp. For example, rx0 = ry0 = 0.1 gives k0 = 25.6; with m = 1 the
    // scale is about 1.195.
    scale = std::max(5.0f / (256.0f * std::sqrt(rx0 * ry0)) + m, 1.0f);
  }
  EllParams p;
  p.cx = s.cx;
  p.cy = cy;
  p.rx = scale * rx0;
  p.ry = scale * ry0;
  p.k = 256.0f * std::sqrt(p.rx * p.ry);
  return p;
}

EllParams UnifiedPi::gateParams(const float* kp, float& gate) const {
  const LipStats s = stats(kp);
  EllParams p;
  p.cx = s.cx;
  p.cy = s.cy;
  // Radii are floored at 0.004, then multiplied by prop_gate_scale. The gate weight is read from
  // the unfloored spread.
  p.rx = std::max(s.ax, 0.004f) * prop_gate_scale;
  p.ry = std::max(s.ay, 0.004f) * prop_gate_scale;
  p.k = 256.0f * std::sqrt(p.rx * p.ry);
  gate = gateWeight(s.ay);
  return p;
}

void UnifiedPi::lipMask(const float* kp, float* out) const {
  if (canvas < 1) return;
  fillEll(lipParams(kp), out);
}

void UnifiedPi::propTeethGate(const float* kp, float* out) const {
  if (canvas < 1) return;
  float g = 0;
  const EllParams p = gateParams(kp, g);
  for (int j = 0; j < canvas; ++j)
    for (int i = 0; i < canvas; ++i) out[size_t(j) * canvas + i] = g * ellValue(p, gx[i], gy[j]);
}

Box UnifiedPi::ellBox(const EllParams& p) const {
  // With fewer than two pixels, h would be 0, so the whole canvas is returned.
  if (canvas < 2) return {0, 0, std::max(canvas, 0), std::max(canvas, 0)};
  const double h = (canvas - 1) / 2.0;
  // The radius enters squared in the mask, so a negative one (a negative gate
  // scale) covers the same pixels as its magnitude.
  const double cx = p.cx, cy = p.cy, rx = std::fabs(double(p.rx)), ry = std::fabs(double(p.ry));
  Box b;
  // This inverts the grid mapping, pixel = (g+1)*h, adding a margin of 1 below and 2 above. With
  // canvas 256, cx 0 and rx 0.2: x0 = floor(102)-1 = 101 and x1 = ceil(153)+2 = 155. Clamping x1
  // with b.x0 as its lower limit keeps the box from inverting.
  b.x0 = clampCoord(std::floor((cx - rx + 1) * h) - 1, 0, canvas);
  b.y0 = clampCoord(std::floor((cy - ry + 1) * h) - 1, 0, canvas);
  b.x1 = clampCoord(std::ceil((cx + rx + 1) * h) + 2, b.x0, canvas);
  b.y1 = clampCoord(std::ceil((cy + ry + 1) * h) + 2, b.y0, canvas);
  return b;
}

Box UnifiedPi::supportBox(const float* kp) const {
  float g = 0;
  // Spans both ellipses whatever the gate weight, so it also covers pixels the gate contributes.
  const Box a = ellBox(lipParams(kp)), b = ellBox(gateParams(kp, g));
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

Box UnifiedPi::clipToCanvas(const Box& b) const {
  const int n = std::max(canvas, 0);
  return intersect(b, Box{0, 0, n, n});
}

// The same value every rasteriser and piCentroid quantise.
float UnifiedPi::piValue(const EllParams& lip, const EllParams& gate, float g, int i, int j) const {
  return std::max(ellValue(lip, gx[i], gy[j]), g * ellValue(gate, gx[i], gy[j]));
}

void UnifiedPi::piU8(const float* kp, uint8_t* out) const {
  if (canvas < 1) return;
  float g = 0;
  const EllParams lip = lipParams(kp), gate = gateParams(kp, g);
  for (int j = 0; j < canvas; ++j)
    for (int i = 0; i < canvas; ++i) out[size_t(j) * canvas + i] = maskByte(piValue(lip, gate, g, i, j));
}

void UnifiedPi::piU8Boxed(const float* kp, uint8_t* out) const {
  if (canvas < 1) return;
  // Only the box is written, so the rest of the canvas is cleared first.
  std::memset(out, 0, size_t(canvas) * canvas);
  float g = 0;
  const EllParams lip = lipParams(kp), gate = gateParams(kp, g);
  const Box b = clipToCanvas(supportBox(kp));
  for (int j = b.y0; j < b.y1; ++j)
    for (int i = b.x0; i < b.x1; ++i) out[size_t(j) * canvas + i] = maskByte(piValue(lip, gate, g, i, j));
}

void UnifiedPi::piU8ShrunkBy(const float* kp, const float* limit, const Box& box, uint8_t* out) const {
  if (canvas < 1) return;
  std::memset(out, 0, size_t(canvas) * canvas);
  float g = 0;
  const EllParams lip = lipParams(kp), gate = gateParams(kp, g);
  const Box b = clipToCanvas(intersect(supportBox(kp), box));
  for (int j = b.y0; j < b.y1; ++j)
    for (int i = b.x0; i < b.x1; ++i) {
      const size_t at = size_t(j) * canvas + i;
      const float l = limit[at];
      // Where the limit is non-positive or NaN, the pixel stays 0; elsewhere pi is capped by the
      // limit.
      if (!(l > 0.0f)) continue;
      out[at] = maskByte(std::min(l, piValue(lip, gate, g, i, j)));
    }
}

bool UnifiedPi::piU8Centroid(const uint8_t* mask, double& x, double& y) const {
  const int n = std::max(canvas, 0);
  return piU8Centroid(mask, Box{0, 0, n, n}, x, y);
}

namespace {
// Mean column and row of the pixels where on(i, j), taken row by row over
// rows [y0, y1) and, in row j, the columns span(j) gives; false when there
// are none.
template <class Span, class On>
bool centroidOf(int y0, int y1, Span span, On on, double& x, double& y) {
  double sx = 0, sy = 0;
  int64_t count = 0;
  for (int j = y0; j < y1; ++j) {
    const auto [x0, x1] = span(j);
    for (int i = x0; i < x1; ++i)
      if (on(i, j)) {
        sx += i;
        sy += j;
        ++count;
      }
  }
  // On false, x and y are left as they were.
  if (count == 0) return false;
  x = sx / double(count);
  y = sy / double(count);
  return true;
}
}  // namespace

bool UnifiedPi::piU8Centroid(const uint8_t* mask, const Box& box, double& x, double& y) const {
  const Box b = clipToCanvas(box);
  return centroidOf(
      b.y0, b.y1, [&](int) { return std::pair(b.x0, b.x1); },
      [&](int i, int j) { return mask[size_t(j) * canvas + i] >= 128; }, x, y);
}

bool UnifiedPi::piU8AndShift(const float* kp, const double canon[2], uint8_t* out, int& dy, int& dx) const {
  const Box sb = supportBox(kp);
  piU8Boxed(kp, out);
  double cx = 0, cy = 0;
  if (!piU8Centroid(out, sb, cx, cy)) return false;
  // For example, cy = 130.4 with canon y = 128 gives dy = 2. The centroid is taken inside the
  // support box only, and dy and dx are untouched when this returns false.
  const double sy = std::nearbyint(cy - canon[1]), sx = std::nearbyint(cx - canon[0]);
  // A canonical centroid that is not a number (or absurdly far) gives no
  // shift anybody could apply: report the mouth as not placed.
  if (!(std::fabs(sy) < 1e9 && std::fabs(sx) < 1e9)) return false;
  dy = int(sy);
  dx = int(sx);
  return true;
}

bool UnifiedPi::piCentroid(const float* kp, double& x, double& y) const {
  float g = 0;
  const EllParams lip = lipParams(kp), gate = gateParams(kp, g);
  const bool gateOpen = g > 0.0f;  // a shut gate adds nothing to the lip value (never negative)
  const Box b = clipToCanvas(supportBox(kp));
  // Only pixels of at least 128 count, and those lie well inside an ellipse's
  // outline (the feather is about ten pixels wide), so each row is evaluated
  // only between the outlines, with the support box's margins. The pixels are
  // taken in the same order as over the whole canvas: the centroid is the
  // same to the last bit.
  const double h = (canvas - 1) / 2.0;
  // Widens a row span to cover the ellipse's chord at row j, with half-width rx*sqrt(1-uy^2); rows
  // the ellipse does not reach leave the span unchanged.
  auto widen = [&](const EllParams& p, int j, int& x0, int& x1) {
    const double ry = std::fabs(double(p.ry)), rx = std::fabs(double(p.rx));
    const double uy = (double(gy[j]) - p.cy) / ry;
    if (!(std::fabs(uy) < 1.0)) return;
    const double w = rx * std::sqrt(1.0 - uy * uy);
    x0 = std::min(x0, clampCoord(std::floor((p.cx - w + 1) * h) - 1, b.x0, b.x1));
    x1 = std::max(x1, clampCoord(std::ceil((p.cx + w + 1) * h) + 2, b.x0, b.x1));
  };
  return centroidOf(
      b.y0, b.y1,
      [&](int j) {
        // The span starts inverted, so a row that neither ellipse reaches yields no columns.
        int x0 = b.x1, x1 = b.x0;
        widen(lip, j, x0, x1);
        if (gateOpen) widen(gate, j, x0, x1);
        return std::pair(x0, x1);
      },
      [&](int i, int j) {
        // When the gate is shut, the lip value alone equals piValue, so the gate ellipse is not
        // evaluated.
        const float v = gateOpen ? piValue(lip, gate, g, i, j) : ellValue(lip, gx[i], gy[j]);
        return maskByte(v) >= 128;
      },
      x, y);
}

void UnifiedPi::canonicalCentroid(const float* frames, int frameCount, double& x, double& y) const {
  double sx = 0, sy = 0;
  int found = 0;
  if (frames && canvas >= 1) {
    for (int f = 0; f < frameCount; ++f) {
      double cx = 0, cy = 0;
      // Each frame spans kKpFloats floats. Frames whose pi has no pixel at or above 128 are
      // skipped rather than averaged in as zero.
      if (!piCentroid(frames + size_t(f) * kKpFloats, cx, cy)) continue;
      sx += cx;
      sy += cy;
      ++found;
    }
  }
  if (found == 0)
    fail(
        "teeth-pi: pi is empty on every source frame — cannot derive the canonical centroid this bundle's frame is "
        "identified by");
  x = sx / found;
  y = sy / found;
}

}  // namespace le::tessera
