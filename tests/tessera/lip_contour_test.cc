// The lip contour against masks worked out by hand: polygon fills whose pixel
// sets have a closed form, the chamfer feather around a rectangle (where the
// chamfer distance has a closed form too), and the limited pi mask against the
// pi mask and the contour composed independently.
#include "le/tessera/lip_contour.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/bundle/thrown.h"
#include "tests/support/support.h"

namespace le::tessera {
namespace {

using test::thrown;

std::string tmpl(const std::string& members) { return "{\"format\": \"lip-template-v1\", " + members + "}"; }

// A unit square template: deformed, it is the rectangle spanned by the lip rows.
const std::string kSquare =
    tmpl("\"canvas\": 32, \"feather_px\": 2, \"u_canon\": [[-1, -1], [1, -1], [1, 1], [-1, 1]]");

// Rows 17..20 at pixels (16, 11), (16, 17), (11, 14), (21, 14) of a 32 canvas
// (pixel = (x + 1) 16): centre (16, 14), half-spans 5 across and 3 down.
std::vector<float> rectFrame(float dx = 0, float dy = 0) {
  std::vector<float> kp(63, 9.0f);  // rows outside the lips sit far off
  const float px[4][2] = {{16, 11}, {16, 17}, {11, 14}, {21, 14}};
  for (int i = 0; i < 4; ++i) {
    kp[(17 + i) * 3] = (px[i][0] + dx) / 16.0f - 1.0f;
    kp[(17 + i) * 3 + 1] = (px[i][1] + dy) / 16.0f - 1.0f;
  }
  return kp;
}

TEST(LipContour, LoadsTheForgedTemplate) {
  const LipContour lc = LipContour::fromTemplateJson(test::slurp(test::forged("tiny/lip_template.v1.json")), 64);
  EXPECT_EQ(lc.canvas, 64);
  EXPECT_EQ(lc.nv, 20);
  EXPECT_EQ(lc.feather_px, 2.0f);
  EXPECT_EQ(lc.lip_idx, (std::vector<int32_t>{17, 18, 19, 20}));
  ASSERT_EQ(lc.u_canon.size(), 40u);
  EXPECT_DOUBLE_EQ(lc.u_canon[0], 1.05);
  EXPECT_DOUBLE_EQ(lc.u_canon[1], 0.0);
}

TEST(LipContour, TemplateDefaultsAndEdge) {
  const LipContour plain = LipContour::fromTemplateJson("\n  " + kSquare, 32);
  EXPECT_EQ(plain.lip_idx, (std::vector<int32_t>{17, 18, 19, 20}));
  EXPECT_EQ(plain.nv, 4);
  const std::string outward = tmpl("\"edge\": \"outward\", \"canvas\": 32, \"feather_px\": 1.5, \"u_canon\": [[0, 0]], "
                                   "\"lip_idx\": [3, 20.7]");
  const LipContour lc = LipContour::fromTemplateJson(outward, 32);
  EXPECT_EQ(lc.lip_idx, (std::vector<int32_t>{3, 20}));
  EXPECT_EQ(lc.feather_px, 1.5f);
}

TEST(LipContour, RefusesATemplateItCannotServe) {
  const std::string P = "lip_template.v1.json: ";
  const std::string u = "\"u_canon\": [[0, 0], [1, 1]]";
  const struct {
    std::string text, message;
  } cases[] = {
      {"", "is not parseable JSON (teeth: JSON truncated)"},
      {"{\"format\": }", "is not parseable JSON (teeth: bad JSON number)"},
      {"[1, 2]", "is not a JSON object"},
      {"{\"canvas\": 32}", "carries no string `format`"},
      {"{\"format\": 1}", "carries no string `format`"},
      {"{\"format\": \"lip-template-v2\"}",
       "declares format 'lip-template-v2', not 'lip-template-v1' — this runtime cannot read it"},
      {tmpl("\"edge\": \"inward\", \"canvas\": 32"),
       "declares edge 'inward', and the contour feather is OUTWARD — refusing to serve a mask this runtime does not "
       "compute"},
      {tmpl("\"feather_px\": 2"), "carries no numeric `canvas`"},
      {tmpl("\"canvas\": \"32\""), "carries no numeric `canvas`"},
      {tmpl("\"canvas\": 512.5"),
       "was baked on a 512 canvas but this bundle composes on 32 — refusing to deform a polygon onto a canvas it "
       "does not name"},
      {tmpl("\"canvas\": 32, " + u), "carries no numeric `feather_px`"},
      {tmpl("\"canvas\": 32, \"feather_px\": 0"), "declares feather_px 0.000000, which is not positive"},
      {tmpl("\"canvas\": 32, \"feather_px\": -1.5"), "declares feather_px -1.500000, which is not positive"},
      {tmpl("\"canvas\": 32, \"feather_px\": nan"), "declares feather_px nan, which is not positive"},
      {tmpl("\"canvas\": 32, \"feather_px\": 2"), "carries no non-empty `u_canon` array"},
      {tmpl("\"canvas\": 32, \"feather_px\": 2, \"u_canon\": []"), "carries no non-empty `u_canon` array"},
      {tmpl("\"canvas\": 32, \"feather_px\": 2, \"u_canon\": {\"a\": 1}"), "carries no non-empty `u_canon` array"},
      {tmpl("\"canvas\": 32, \"feather_px\": 2, \"u_canon\": [[0, 0], [1, 2, 3]]"),
       "u_canon row 1 is not a 2-vector — this is not an nv x 2 template"},
      {tmpl("\"canvas\": 32, \"feather_px\": 2, \"u_canon\": [5]"),
       "u_canon row 0 is not a 2-vector — this is not an nv x 2 template"},
      {tmpl("\"canvas\": 32, \"feather_px\": 2, " + u + ", \"lip_idx\": []"),
       "carries a `lip_idx` that is not a non-empty array"},
      {tmpl("\"canvas\": 32, \"feather_px\": 2, " + u + ", \"lip_idx\": 17"),
       "carries a `lip_idx` that is not a non-empty array"},
      {tmpl("\"canvas\": 32, \"feather_px\": 2, " + u + ", \"lip_idx\": [17, 21]"),
       "lip_idx names keypoint row 21, and a kd row is 0..20"},
      {tmpl("\"canvas\": 32, \"feather_px\": 2, " + u + ", \"lip_idx\": [-1]"),
       "lip_idx names keypoint row -1, and a kd row is 0..20"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(thrown([&] { LipContour::fromTemplateJson(c.text, 32); }), P + c.message) << c.text;
}

TEST(LipContour, PolygonAndBox) {
  const LipContour lc = LipContour::fromTemplateJson(kSquare, 32);
  std::vector<double> poly;
  lc.polygon(rectFrame().data(), poly);
  const std::vector<double> want = {11, 11, 21, 11, 21, 17, 11, 17};
  ASSERT_EQ(poly.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(poly[i], want[i], 1e-5) << i;
  // The polygon plus feather 2 and 2 px: floor(11 - 4), ceil(21 + 4) + 1.
  EXPECT_EQ(lc.box(poly), (Box{7, 7, 26, 22}));

  // Near the corner the box stops at the canvas; off it, it is empty.
  lc.polygon(rectFrame(-9, 12).data(), poly);
  EXPECT_EQ(lc.box(poly), (Box{0, 19, 17, 32}));
  lc.polygon(rectFrame(40, 0).data(), poly);
  EXPECT_TRUE(lc.box(poly).empty());
  std::vector<float> broken = rectFrame();
  broken[18 * 3] = std::numeric_limits<float>::quiet_NaN();
  lc.polygon(broken.data(), poly);
  EXPECT_TRUE(lc.box(poly).empty());
}

// Fill of a polygon given in box pixels, as a string of rows ('#' set).
std::string filled(const std::vector<double>& poly, const Box& b) {
  const LipContour lc = LipContour::fromTemplateJson(kSquare, 32);
  const int W = b.x1 - b.x0, H = b.y1 - b.y0;
  std::vector<uint8_t> out(size_t(W * H), 7);
  lc.fillScanline(poly, b, out.data());
  std::string s;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) s += out[size_t(y * W + x)] == 255 ? '#' : out[size_t(y * W + x)] == 0 ? '.' : '?';
    s += '\n';
  }
  return s;
}

std::string expected(int W, int H, bool (*in)(int x, int y)) {
  std::string s;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) s += in(x, y) ? '#' : '.';
    s += '\n';
  }
  return s;
}

TEST(LipContour, ScanlineFillsOfHandDrawnPolygons) {
  // Right triangle: the outline's diagonal and the spans meet at x + y = 8.
  EXPECT_EQ(filled({1, 1, 7, 1, 1, 7}, {0, 0, 9, 9}),
            expected(9, 9, [](int x, int y) { return x >= 1 && y >= 1 && x + y <= 8; }));
  // A notch cut up from the bottom edge: two spans per row below its tip.
  EXPECT_EQ(filled({0, 0, 8, 0, 8, 8, 4, 4, 0, 8}, {0, 0, 9, 9}),
            expected(9, 9, [](int x, int y) { return x <= 8 - y || x >= y; }));
  // A shallow segment: the outline steps on the major axis at a tie, and the
  // two coinciding edges add one crossing pair per row.
  EXPECT_EQ(filled({0, 0, 4, 2}, {0, 0, 6, 3}), "##....\n..##..\n....#.\n");
  // Vertices round half to even, then shift by the box origin; the rest is
  // cut at the box.
  EXPECT_EQ(filled({12.5, 10.5, 15.5, 10.5, 15.5, 12.5, 12.5, 12.5}, {10, 10, 15, 14}),
            expected(5, 4, [](int x, int y) { return x >= 2 && y <= 2; }));
}

float ramp(float d, float feather) {
  const float u = 1.0f - d / feather;
  return u <= 0 ? 0.0f : u * u * (3 - 2 * u);
}

TEST(LipContour, FeatherAroundARectangleIsTheChamferDistance) {
  LipContour lc = LipContour::fromTemplateJson(kSquare, 32);
  std::vector<float> out(32 * 32, -5.0f);
  lc.contourF32Canvas(rectFrame().data(), out.data());
  int ramped = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const int dx = std::max({11 - x, x - 21, 0}), dy = std::max({11 - y, y - 17, 0});
      const float d = 1.3693f * std::min(dx, dy) + 0.955f * (std::max(dx, dy) - std::min(dx, dy));
      const float v = out[size_t(y * 32 + x)];
      if (dx == 0 && dy == 0) {
        ASSERT_EQ(v, 1.0f) << x << "," << y;  // exactly one inside
      } else if (d >= 2.0f) {
        ASSERT_EQ(v, 0.0f) << x << "," << y;  // exactly zero beyond the feather, in the box or not
      } else {
        ASSERT_NEAR(v, ramp(d, 2.0f), 1e-6) << x << "," << y;
        ++ramped;
      }
    }
  EXPECT_EQ(ramped, 2 * (11 + 7) * 2 + 4 * 1);  // two rings of sides, one diagonal per corner
  EXPECT_NEAR(out[10 * 32 + 15], 0.53372729, 1e-6);  // one step: u = 1 - 0.955 / 2
}

TEST(LipContour, CoincidingColumnsGiveAFeatheredLine) {
  LipContour lc = LipContour::fromTemplateJson(kSquare, 32);
  std::vector<float> kp = rectFrame();
  for (int r = 17; r <= 20; ++r) kp[r * 3] = 0.0f;  // every lip row at column 16
  std::vector<double> poly;
  lc.polygon(kp.data(), poly);
  EXPECT_NEAR(poly[0], 16.0 - 1e-6, 1e-9);
  std::vector<float> out(32 * 32);
  lc.contourF32Canvas(kp.data(), out.data());
  for (int y = 11; y <= 17; ++y) {
    EXPECT_EQ(out[size_t(y * 32 + 16)], 1.0f) << y;
    EXPECT_NEAR(out[size_t(y * 32 + 15)], ramp(0.955f, 2), 1e-6) << y;
    EXPECT_NEAR(out[size_t(y * 32 + 17)], ramp(0.955f, 2), 1e-6) << y;
    EXPECT_EQ(out[size_t(y * 32 + 13)], 0.0f) << y;
  }
}

TEST(LipContour, OffCanvasLipsGiveNothing) {
  LipContour lc = LipContour::fromTemplateJson(kSquare, 32);
  const UnifiedPi pi = UnifiedPi::fromManifestJson(
      "{\"unified\": {\"pi\": {\"mode\": \"prop\", \"prop_gate_scale\": 0.8, \"lip_idx\": [17, 18, 19, 20], "
      "\"lip_geom_params\": [0.1, 0.08, 0.074]}}}",
      32);
  const std::vector<float> kp = rectFrame(40, 0);
  std::vector<float> out(32 * 32, 3.0f);
  lc.contourF32Canvas(kp.data(), out.data());
  EXPECT_EQ(out, std::vector<float>(32 * 32, 0.0f));
  std::vector<uint8_t> mask(32 * 32, 9);
  lc.deliveredU8(kp.data(), pi, mask.data());
  EXPECT_EQ(mask, std::vector<uint8_t>(32 * 32, 0));
}

// The pi geometry of the forge's manifest, at 64 px, with the forge's template.
struct Forged {
  UnifiedPi pi = UnifiedPi::fromManifestJson(test::slurp(test::forged("tiny/manifest.json")), 64);
  LipContour lip = LipContour::fromTemplateJson(test::slurp(test::forged("tiny/lip_template.v1.json")), 64);
};

std::vector<float> mouth(float open) {
  std::vector<float> kp(63, 0.0f);
  const float lips[4][2] = {{0.0f, 0.35f - open}, {0.0f, 0.386f + open}, {-0.2f, 0.368f}, {0.22f, 0.37f}};
  for (int i = 0; i < 4; ++i) {
    kp[(17 + i) * 3] = lips[i][0];
    kp[(17 + i) * 3 + 1] = lips[i][1];
  }
  return kp;
}

TEST(LipContour, DeliveredMaskIsPiLimitedByTheContour) {
  Forged f;
  for (float open : {0.0f, 0.03f, 0.08f}) {
    SCOPED_TRACE(open);
    const std::vector<float> kp = mouth(open);
    std::vector<uint8_t> pi(64 * 64), got(64 * 64, 9);
    std::vector<float> contour(64 * 64);
    f.pi.piU8(kp.data(), pi.data());
    f.lip.contourF32Canvas(kp.data(), contour.data());
    f.lip.deliveredU8(kp.data(), f.pi, got.data());
    // Rounding is monotone, so the byte of min(pi, contour) is the min of the bytes.
    int cut = 0, kept = 0;
    for (size_t p = 0; p < got.size(); ++p) {
      ASSERT_EQ(got[p], std::min(pi[p], maskByte(contour[p]))) << p;
      cut += got[p] < pi[p];
      kept += got[p] != 0;
    }
    EXPECT_GT(cut, 0) << "the contour never limited the ellipse";
    EXPECT_GT(kept, 0);

    // The borrow's form: the same bytes, and the shift of the unlimited pi.
    std::vector<uint8_t> again(64 * 64, 9), plain(64 * 64);
    const double canon[2] = {30.2, 41.6};
    int dy = 0, dx = 0, pdy = 0, pdx = 0;
    ASSERT_TRUE(f.lip.deliveredU8AndShift(kp.data(), f.pi, canon, again.data(), dy, dx));
    ASSERT_TRUE(f.pi.piU8AndShift(kp.data(), canon, plain.data(), pdy, pdx));
    EXPECT_EQ(again, got);
    EXPECT_EQ(dy, pdy);
    EXPECT_EQ(dx, pdx);
  }
}

TEST(LipContour, ShrinkInPlace) {
  Forged f;
  const std::vector<float> kp = mouth(0.03f);
  std::vector<float> contour(64 * 64);
  f.lip.contourF32Canvas(kp.data(), contour.data());
  const Box region{20, 30, 44, 60};

  // Zero inside the region stays zero and reports false, however large the lips.
  std::vector<uint8_t> zero(64 * 64, 0);
  for (int x = 0; x < 64; ++x) zero[size_t(x)] = 200;  // row 0 is outside the region
  const std::vector<uint8_t> before = zero;
  EXPECT_FALSE(f.lip.shrinkU8InPlace(kp.data(), region, zero.data()));
  EXPECT_EQ(zero, before);

  // All 255: inside the region the contour's bytes, outside it untouched.
  std::vector<uint8_t> full(64 * 64, 255);
  EXPECT_TRUE(f.lip.shrinkU8InPlace(kp.data(), region, full.data()));
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      const bool in = x >= region.x0 && x < region.x1 && y >= region.y0 && y < region.y1;
      ASSERT_EQ(full[size_t(y * 64 + x)], in ? maskByte(contour[size_t(y * 64 + x)]) : 255) << x << "," << y;
    }

  // A region the polygon's box misses is cleared.
  std::vector<uint8_t> miss(64 * 64, 255);
  EXPECT_FALSE(f.lip.shrinkU8InPlace(kp.data(), Box{0, 0, 8, 8}, miss.data()));
  EXPECT_EQ(miss[0], 0);
  EXPECT_EQ(miss[7 * 64 + 7], 0);
  EXPECT_EQ(miss[8 * 64 + 8], 255);
}

TEST(LipContour, LipsOutsideThePiGiveNoDelivery) {
  // A template whose polygon lands far from the lip rows: pi has a centroid,
  // the limited mask is empty, so nothing is delivered.
  Forged f;
  LipContour away = LipContour::fromTemplateJson(
      tmpl("\"canvas\": 64, \"feather_px\": 2, \"u_canon\": [[100, 100], [101, 100], [101, 101]]"), 64);
  const std::vector<float> kp = mouth(0.03f);
  std::vector<uint8_t> out(64 * 64);
  const double canon[2] = {32, 40};
  int dy = 0, dx = 0;
  EXPECT_FALSE(away.deliveredU8AndShift(kp.data(), f.pi, canon, out.data(), dy, dx));
  EXPECT_EQ(out, std::vector<uint8_t>(64 * 64, 0));
}

}  // namespace
}  // namespace le::tessera
