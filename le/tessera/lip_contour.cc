/*
 * Loads the lip template into a LipContour and, on each frame, turns it into a lip mask. polygon
 * places the canonical vertices on the lip keypoints, box bounds them with the feather margin, and
 * contourF32 fills that polygon through fillScanline. It then runs a two-pass chamfer distance
 * transform and maps each distance through a smoothstep onto a 1-to-0 alpha. contourF32Canvas,
 * deliveredU8 and shrinkU8InPlace each run that chain on the shared poly_ and the grow-only fill,
 * dist and contour buffers, so every call overwrites what the last one left there.
 */
#include "le/tessera/lip_contour.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "le/tessera/json.h"
#include "le/tessera/raster_detail.h"

namespace le::tessera {
namespace {

using detail::clampCoord;
using detail::intText;
using json::JVal;

// Every refusal from the loader starts with this prefix, so the error names the template file and
// not the JSON reader.
const std::string kWhat = "lip_template.v1.json: ";

[[noreturn]] void refuse(const std::string& msg) { throw std::runtime_error(kWhat + msg); }

// Chamfer steps: orthogonal and diagonal, and "not reached".
constexpr float kStep = 0.955f;
// These are the costs added per orthogonal and per diagonal neighbour step in both chamfer passes.
// kFar marks a pixel that no pass has reached yet.
constexpr float kDiag = 1.3693f;
constexpr float kFar = 1e10f;

// Rounded vertices are kept within this many pixels of the box, so that a
// wild keypoint cannot overflow the fixed-point edges or send the outline
// walking for billions of steps; real polygons lie a few pixels inside it.
constexpr double kReach = double(1 << 20);

}  // namespace

// The checks run in a fixed order: the text must parse, the root must be an object, `format` must
// match exactly, `edge` is tested, the canvas must equal the engine's, the feather must be
// positive, u_canon must have rows, and lip_idx is optional. The first failure throws.
LipContour LipContour::fromTemplateJson(std::string_view text, int canvas) {
  JVal doc;
  try {
    json::JParser parser(text);
    // val() reads one value and leaves the rest of the text unread. Its errors are caught and
    // rethrown with the template prefix.
    doc = parser.val();
  } catch (const std::exception& e) {
    refuse(std::string("is not parseable JSON (") + e.what() + ")");
  }
  if (!doc.isObject()) refuse("is not a JSON object");

  const JVal* format = doc.find("format");
  if (!format || !format->isString()) refuse("carries no string `format`");
  if (format->str != "lip-template-v1")
    refuse("declares format '" + format->str + "', not 'lip-template-v1' — this runtime cannot read it");

  const JVal* edge = doc.find("edge");
  // An absent or non-string `edge` is accepted. Only a string other than "outward" is refused.
  if (edge && edge->isString() && edge->str != "outward")
    refuse("declares edge '" + edge->str +
           "', and the contour feather is OUTWARD — refusing to serve a mask this runtime does not compute");

  const JVal* cv = doc.find("canvas");
  if (!cv || !cv->isNumber()) refuse("carries no numeric `canvas`");
  // The template's canvas must name exactly the canvas this engine composes on. A polygon baked
  // for another size would land in the wrong place.
  if (!detail::fitsInt(cv->num) || int64_t(cv->num) != canvas)
    refuse("was baked on a " + intText(cv->num) + " canvas but this bundle composes on " + std::to_string(canvas) +
           " — refusing to deform a polygon onto a canvas it does not name");

  const JVal* feather = doc.find("feather_px");
  if (!feather || !feather->isNumber()) refuse("carries no numeric `feather_px`");
  // "not above 0" rather than "at most 0": a NaN feather would turn every
  // contour pixel into NaN inside the director's compose alpha.
  if (!(feather->num > 0)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", feather->num);
    refuse(std::string("declares feather_px ") + buf + ", which is not positive");
  }

  const JVal* uc = doc.find("u_canon");
  if (!uc || !uc->isArray() || uc->arr.empty()) refuse("carries no non-empty `u_canon` array");
  LipContour lc;
  lc.canvas = canvas;
  lc.feather_px = float(feather->num);
  // Each row must be a two-element array. The pair is appended flat, so vertex i's (u, v) sits at
  // u_canon[2i] and u_canon[2i+1].
  for (size_t i = 0; i < uc->arr.size(); ++i) {
    const JVal& row = uc->arr[i];
    if (!row.isArray() || row.arr.size() != 2)
      refuse("u_canon row " + std::to_string(i) + " is not a 2-vector — this is not an nv x 2 template");
    lc.u_canon.push_back(row.arr[0].num);
    lc.u_canon.push_back(row.arr[1].num);
  }
  // nv is the row count, which is why polygon can index u_canon up to 2*nv.
  lc.nv = int32_t(uc->arr.size());

  if (const JVal* idx = doc.find("lip_idx")) {
    if (!idx->isArray() || idx->arr.empty()) refuse("carries a `lip_idx` that is not a non-empty array");
    for (const JVal& e : idx->arr) {
      // The range check is written as a negated "inside" test so that NaN fails it. A value such
      // as 20.9 passes and truncates to row 20, and -0.5 truncates to row 0.
      if (!(e.num > -1.0 && e.num < double(kKpRows)))
        refuse("lip_idx names keypoint row " + intText(e.num) + ", and a kd row is 0..20");
      lc.lip_idx.push_back(int32_t(e.num));
    }
  } else {
    // Without lip_idx, the keypoint rows 17 to 20 define the lips.
    lc.lip_idx = {17, 18, 19, 20};
  }
  return lc;
}

// Keypoints are read at a stride of 3, x then y, in normalised [-1, 1]. Each is mapped to pixels
// by (k + 1) * canvas / 2, so with canvas 512, k = -1 gives 0 and k = 0 gives 256. Each vertex is
// u times the largest deviation from the centroid, plus the centroid. For lip x values at 200 and
// 300 px, mx is 250 and sx is 50, so u = 1 lands on 300.
void LipContour::polygon(const float* kp, std::vector<double>& out) const {
  out.assign(size_t(nv) * 2, 0.0);
  // The output is sized and zeroed first, so an empty lip_idx still yields nv vertices, all at (0,
  // 0).
  if (lip_idx.empty()) return;
  const double half = canvas / 2.0;
  double mx = 0, my = 0;
  for (int r : lip_idx) {
    mx += (double(kp[r * 3]) + 1.0) * half;
    my += (double(kp[r * 3 + 1]) + 1.0) * half;
  }
  mx /= double(lip_idx.size());
  my /= double(lip_idx.size());
  double sx = 0, sy = 0;
  for (int r : lip_idx) {
    sx = std::max(sx, std::fabs((double(kp[r * 3]) + 1.0) * half - mx));
    sy = std::max(sy, std::fabs((double(kp[r * 3 + 1]) + 1.0) * half - my));
  }
  // Coinciding rows would collapse the polygon to nothing; keep a sliver.
  if (sx < 1e-6) sx = 1e-6;
  if (sy < 1e-6) sy = 1e-6;
  for (int i = 0; i < nv; ++i) {
    out[size_t(i) * 2] = sx * u_canon[size_t(i) * 2] + mx;
    out[size_t(i) * 2 + 1] = sy * u_canon[size_t(i) * 2 + 1] + my;
  }
}

// Any non-finite coordinate gives an empty box, and every downstream call treats an empty box as
// "draw nothing". Example: lx 100, hx 150 and feather 4 give f = 6, x0 = 94 and the exclusive x1 =
// 157.
Box LipContour::box(const std::vector<double>& poly) const {
  if (poly.size() < 2) return {};
  double lx = poly[0], hx = poly[0], ly = poly[1], hy = poly[1];
  for (size_t i = 0; i + 1 < poly.size(); i += 2) {
    if (!std::isfinite(poly[i]) || !std::isfinite(poly[i + 1])) return {};
    lx = std::min(lx, poly[i]);
    hx = std::max(hx, poly[i]);
    ly = std::min(ly, poly[i + 1]);
    hy = std::max(hy, poly[i + 1]);
  }
  const double f = double(feather_px) + 2.0;
  const int n = std::max(canvas, 0);
  Box b;
  b.x0 = clampCoord(std::floor(lx - f), 0, n);
  b.y0 = clampCoord(std::floor(ly - f), 0, n);
  // The high edges are bounded below by the low ones, so the box can be empty but never inverted.
  b.x1 = clampCoord(std::ceil(hx + f) + 1, b.x0, n);
  b.y1 = clampCoord(std::ceil(hy + f) + 1, b.y0, n);
  return b;
}

// The raster is box-local: vertex coordinates are rounded and shifted by (x0, y0). It is cleared
// before any early return, so a non-finite vertex leaves all zeros.
void LipContour::fillScanline(const std::vector<double>& poly, const Box& b, uint8_t* out) const {
  const int64_t W = int64_t(b.x1) - b.x0, H = int64_t(b.y1) - b.y0;
  if (W < 1 || H < 1) return;
  std::memset(out, 0, size_t(W * H));
  const size_t n = poly.size() / 2;
  if (n == 0) return;

  std::vector<int64_t> X(n), Y(n);
  for (size_t i = 0; i < n; ++i) {
    const double x = std::nearbyint(poly[2 * i]) - b.x0, y = std::nearbyint(poly[2 * i + 1]) - b.y0;
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    // The clamp keeps wild vertices to about ±2^20. At that size the 16.16 products below and the
    // Bresenham step count stay small enough for int64.
    X[i] = int64_t(std::clamp(x, -kReach, kReach));
    Y[i] = int64_t(std::clamp(y, -kReach, kReach));
  }

  // Outline pixels outside the box are skipped rather than clipped geometrically, so edges that
  // leave the box still draw their visible part.
  auto plot = [&](int64_t x, int64_t y) {
    if (x >= 0 && x < W && y >= 0 && y < H) out[y * W + x] = 255;
  };
  // The outline: Bresenham from the left end point, both ends drawn. The
  // error term leans to the major axis on a tie, as the compose graph's
  // rasteriser does.
  for (size_t i = 0; i < n; ++i) {
    // The modulo closes the polygon with the edge from the last vertex back to vertex 0. After the
    // swap, dx is never negative, so only the y step needs a sign.
    int64_t xa = X[i], ya = Y[i], xb = X[(i + 1) % n], yb = Y[(i + 1) % n];
    if (xa > xb) {
      std::swap(xa, xb);
      std::swap(ya, yb);
    }
    const int64_t dx = xb - xa, dy = std::llabs(yb - ya), sy = yb >= ya ? 1 : -1;
    const bool xMajor = dx >= dy;
    const int64_t major = xMajor ? dx : dy, minor = xMajor ? dy : dx;
    // Trace from (0,0) to (4,1), where major is 4 and minor is 1: err goes 2, 0, -2 (a diagonal
    // step), 4, 2. The plotted pixels are (0,0) (1,0) (2,0) (3,1) (4,1), so both end points are
    // drawn.
    int64_t err = major - 2 * minor, x = xa, y = ya;
    for (int64_t s = 0; s <= major; ++s) {
      plot(x, y);
      if (err >= 0) {
        if (xMajor)
          ++x;
        else
          y += sy;
        err -= 2 * minor;
      } else {
        ++x;
        y += sy;
        err += 2 * (major - minor);
      }
    }
  }

  // The interior: even-odd spans between 16.16 edge crossings, rows ymin ..
  // ymax - 1 of every non-horizontal edge.
  struct Edge {
    // x and slope are 16.16 fixed point. The slope's integer division truncates toward zero.
    int64_t ymin, ymax, x, slope;
  };
  std::vector<Edge> edges;
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (size_t i = 0; i < n; ++i) {
    int64_t xa = X[i], ya = Y[i], xb = X[(i + 1) % n], yb = Y[(i + 1) % n];
    // Horizontal edges add no crossings; the outline pass has already drawn them.
    if (ya == yb) continue;
    if (ya > yb) {
      std::swap(xa, xb);
      std::swap(ya, yb);
    }
    // Each edge covers rows ymin up to ymax, excluding ymax. A vertex where one edge ends and the
    // next begins is therefore counted once, which keeps the even-odd parity right.
    edges.push_back({ya, yb, xa * 65536, (xb - xa) * 65536 / (yb - ya)});
    lo = std::min(lo, ya);
    hi = std::max(hi, yb);
  }
  std::vector<int64_t> xs;
  for (int64_t y = std::max<int64_t>(lo, 0); y < std::min(hi, H); ++y) {
    xs.clear();
    for (const Edge& e : edges)
      if (e.ymin <= y && y < e.ymax) xs.push_back(e.x + (y - e.ymin) * e.slope);
    std::sort(xs.begin(), xs.end());
    for (size_t k = 0; k + 1 < xs.size(); k += 2) {
      // Left rounds up and right rounds down. Crossings at 2.5 and 7.75 fill columns 3 to 7, and
      // the results are also clipped to 0..W-1.
      const int64_t left = std::max<int64_t>((xs[k] + 65535) >> 16, 0), right = std::min(xs[k + 1] >> 16, W - 1);
      // A crossing left without a partner is dropped by the k + 1 bound.
      if (left <= right) std::memset(out + y * W + left, 255, size_t(right - left + 1));
    }
  }
}

// The scratch buffers only grow, so they are reused across frames. The fill is computed over the
// canvas-clipped box alone, and pixels outside that box in `out` keep what they held.
void LipContour::contourF32(const std::vector<double>& poly, const Box& box, float* out) {
  const Box b = intersect(box, Box{0, 0, std::max(canvas, 0), std::max(canvas, 0)});
  const int W = b.x1 - b.x0, H = b.y1 - b.y0;
  if (W < 1 || H < 1) return;
  const size_t area = size_t(W) * size_t(H);
  if (fill.size() < area) fill.resize(area);
  if (dist.size() < area) dist.resize(area);
  fillScanline(poly, b, fill.data());

  float* d = dist.data();
  // Filled pixels are seeds at distance 0 and are never relaxed. Every other pixel starts
  // unreached.
  for (size_t i = 0; i < area; ++i) d[i] = fill[i] ? 0.0f : kFar;
  // The forward pass takes its minimum from the left, up, up-left and up-right neighbours. The
  // backward pass below mirrors it, and together the two passes approximate the distance to the
  // nearest filled pixel.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const size_t at = size_t(y) * W + x;
      if (fill[at]) continue;
      float v = d[at];
      if (x > 0) v = std::min(v, d[at - 1] + kStep);
      if (y > 0) {
        const size_t up = at - W;
        v = std::min(v, d[up] + kStep);
        if (x > 0) v = std::min(v, d[up - 1] + kDiag);
        if (x < W - 1) v = std::min(v, d[up + 1] + kDiag);
      }
      d[at] = v;
    }
  for (int y = H - 1; y >= 0; --y)
    for (int x = W - 1; x >= 0; --x) {
      const size_t at = size_t(y) * W + x;
      if (fill[at]) continue;
      float v = d[at];
      if (x < W - 1) v = std::min(v, d[at + 1] + kStep);
      if (y < H - 1) {
        const size_t dn = at + W;
        v = std::min(v, d[dn] + kStep);
        if (x > 0) v = std::min(v, d[dn - 1] + kDiag);
        if (x < W - 1) v = std::min(v, d[dn + 1] + kDiag);
      }
      d[at] = v;
    }

  for (int y = 0; y < H; ++y) {
    float* row = out + size_t(b.y0 + y) * canvas + b.x0;
    for (int x = 0; x < W; ++x) {
      // u is 1 at the fill and falls to 0 at a distance of feather_px. Values above 0 go through
      // smoothstep01 after capping at 1, and everything else is 0, including pixels never reached
      // because nothing was filled.
      const float u = 1.0f - d[size_t(y) * W + x] / feather_px;
      row[x] = u > 0.0f ? smoothstep01(std::min(u, 1.0f)) : 0.0f;
    }
  }
}

void LipContour::contourF32Canvas(const float* kp, float* out) {
  if (canvas < 1) return;
  // The whole canvas is cleared because contourF32 writes only the box.
  std::memset(out, 0, sizeof(float) * size_t(canvas) * canvas);
  polygon(kp, poly_);
  const Box b = box(poly_);
  if (!b.empty()) contourF32(poly_, b, out);
}

void LipContour::deliveredU8(const float* kp, const UnifiedPi& pi, uint8_t* out) {
  if (canvas < 1) return;
  polygon(kp, poly_);
  const Box b = box(poly_);
  // With no box, the output is zeroed and pi is never consulted.
  if (b.empty()) {
    std::memset(out, 0, size_t(canvas) * canvas);
    return;
  }
  if (contour.size() < size_t(canvas) * canvas) contour.resize(size_t(canvas) * canvas);
  contourF32(poly_, b, contour.data());
  pi.piU8ShrunkBy(kp, contour.data(), b, out);
}

bool LipContour::shrinkU8InPlace(const float* kp, const Box& region, uint8_t* mask) {
  if (canvas < 1) return false;
  const Box B = intersect(region, Box{0, 0, canvas, canvas});
  polygon(kp, poly_);
  const Box P = box(poly_);
  const Box I = intersect(B, P);
  if (I.empty()) {
    for (int y = B.y0; y < B.y1; ++y) std::memset(mask + size_t(y) * canvas + B.x0, 0, size_t(B.x1 - B.x0));
    return false;
  }
  if (contour.size() < size_t(canvas) * canvas) contour.resize(size_t(canvas) * canvas);
  contourF32(poly_, P, contour.data());
  bool any = false;
  for (int y = B.y0; y < B.y1; ++y) {
    uint8_t* row = mask + size_t(y) * canvas;
    if (y < I.y0 || y >= I.y1) {
      std::memset(row + B.x0, 0, size_t(B.x1 - B.x0));
      continue;
    }
    std::memset(row + B.x0, 0, size_t(I.x0 - B.x0));
    std::memset(row + I.x1, 0, size_t(B.x1 - I.x1));
    const float* c = contour.data() + size_t(y) * canvas;
    for (int x = I.x0; x < I.x1; ++x) {
      row[x] = std::min(row[x], maskByte(c[x]));
      any = any || row[x] != 0;
    }
  }
  return any;
}

bool LipContour::deliveredU8AndShift(const float* kp, const UnifiedPi& pi, const double canon[2], uint8_t* out,
                                     int& dy, int& dx) {
  // Both calls always run, and the pi mask must exist before the shrink can limit it in place. dy
  // and dx come from pi and are not altered by the shrink.
  const bool found = pi.piU8AndShift(kp, canon, out, dy, dx);
  const bool kept = shrinkU8InPlace(kp, pi.supportBox(kp), out);
  return found && kept;
}

}  // namespace le::tessera
