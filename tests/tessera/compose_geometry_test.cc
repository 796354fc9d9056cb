// The pi mask against values worked out from its formulas by hand (and a few
// by Python in double precision), the manifest block's refusals verbatim, and
// the corpus-geometry match on both sides of its thresholds.
#include "le/tessera/compose_geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "tests/bundle/thrown.h"
#include "tests/support/support.h"

namespace le::tessera {
namespace {

using test::thrown;

// Wraps a pi object, and an optional crop object, into a minimal manifest: unified("{}") gives
// {"format": "x", "unified": {"pi": {}}}.
std::string unified(const std::string& pi, const std::string& crop = "") {
  return "{\"format\": \"x\", \"unified\": {\"pi\": " + pi + (crop.empty() ? "" : ", \"crop\": " + crop) + "}}";
}

// As ReadsTheForgedUnifiedBlock shows, lip_geom_params are read as pad_x 0.1, pad_y 0.08 and down
// 0.074.
const std::string kPi =
    "{\"mode\": \"prop\", \"corner_recovery\": false, \"prop_gate_scale\": 0.8, \"lip_idx\": [17, 18, 19, 20], "
    "\"lip_geom_params\": [0.1, 0.08, 0.074]}";

// A frame whose lip rows 17..20 are (x, y) pairs; every other row sits far off
// the canvas, so reading a wrong row shows.
std::vector<float> frame(std::initializer_list<std::pair<float, float>> lips) {
  // Three floats per keypoint row, x, y and a third value, set to 0.5 for every row.
  std::vector<float> kp(kKpFloats);
  for (int r = 0; r < kKpRows; ++r) {
    // x 7 and y -7 lie far outside the [-1, 1] canvas, so a mask read from a wrong row stays off
    // the canvas.
    kp[r * 3] = 7.0f;
    kp[r * 3 + 1] = -7.0f;
    kp[r * 3 + 2] = 0.5f;
  }
  // Pairs fill rows 17, 18, ... in order; rows past the last pair keep the off-canvas values.
  int r = 17;
  for (const auto& [x, y] : lips) {
    kp[r * 3] = x;
    kp[r * 3 + 1] = y;
    ++r;
  }
  return kp;
}

// Lip centre (0.1, 0.3), spans 0.2 across and 0.05 down: the gate is open.
std::vector<float> openMouth() { return frame({{0.1f, 0.25f}, {0.1f, 0.35f}, {-0.1f, 0.3f}, {0.3f, 0.3f}}); }
// The same mouth spanning only +-0.01 down: the gate is shut.
std::vector<float> closedMouth() { return frame({{0.1f, 0.29f}, {0.1f, 0.31f}, {-0.1f, 0.3f}, {0.3f, 0.3f}}); }

// Canvas 64, the engine size every refusal case below is checked against.
UnifiedPi pi64(const std::string& pi = kPi) { return UnifiedPi::fromManifestJson(unified(pi), 64); }

TEST(ComposeGeometry, ReadsTheForgedUnifiedBlock) {
  // Reads the forge's own manifest, so the parser and the forge must agree on field names and on
  // the order [pad_x, pad_y, down].
  const UnifiedPi u = UnifiedPi::fromManifestJson(test::slurp(test::forged("tiny/manifest.json")), 64);
  EXPECT_EQ(u.canvas, 64);
  EXPECT_EQ(u.mode, "prop");
  EXPECT_FALSE(u.corner_recovery);
  EXPECT_FLOAT_EQ(u.prop_gate_scale, 0.8f);
  EXPECT_EQ(u.lip_idx, (std::vector<int32_t>{17, 18, 19, 20}));
  EXPECT_FLOAT_EQ(u.pad_x, 0.1f);
  EXPECT_FLOAT_EQ(u.pad_y, 0.08f);
  EXPECT_FLOAT_EQ(u.down, 0.074f);
}

TEST(ComposeGeometry, PixelCentres) {
  const UnifiedPi u = UnifiedPi::fromManifestJson(unified(kPi), 512);
  ASSERT_EQ(u.gx.size(), 512u);
  // Pixel centres run from -1 to 1 inclusive, gx[i] = 2i/(canvas-1) - 1, so at 512 the second
  // centre is 2/511 - 1.
  EXPECT_EQ(u.gx[0], -1.0f);
  EXPECT_EQ(u.gx[511], 1.0f);
  EXPECT_FLOAT_EQ(u.gx[1], 2.0f / 511.0f - 1.0f);
  EXPECT_EQ(u.gy, u.gx);
  // A one-pixel canvas yields the single centre -1 rather than dividing by zero.
  EXPECT_EQ(UnifiedPi::fromManifestJson(unified(kPi), 1).gx, std::vector<float>{-1.0f});
}

TEST(ComposeGeometry, CornerRecoveryForms) {
  const struct {
    const char* value;
    bool want;
  } cases[] = {{"true", true}, {"false", false}, {"\"lip_landmark_half\"", true}};
  for (const auto& c : cases) {
    std::string pi = kPi;
    // The first "false" in kPi is corner_recovery's value; true and the string "lip_landmark_half"
    // turn recovery on.
    pi.replace(pi.find("false"), 5, c.value);
    EXPECT_EQ(pi64(pi).corner_recovery, c.want) << c.value;
  }
  // With corner_recovery absent, recovery is off.
  EXPECT_FALSE(pi64("{\"mode\": \"prop\", \"prop_gate_scale\": 1, \"lip_idx\": [1], \"lip_geom_params\": [0, 0, 0]}")
                   .corner_recovery);
  // A canvas stated as 64.9 is canvas 64.
  EXPECT_EQ(UnifiedPi::fromManifestJson(unified(kPi, "{\"canvas\": 64.9}"), 64).canvas, 64);
}

TEST(ComposeGeometry, RefusesAManifestBlockItCannotName) {
  const std::string rest = ", \"prop_gate_scale\": 0.8, \"lip_idx\": [17], \"lip_geom_params\": [0.1, 0.08, 0.074]}";
  const std::string cornerMsg =
      "teeth-pi: unknown unified.pi.corner_recovery — a compose-mask geometry a consumer cannot name must never be "
      "guessed";
  // Pairs of manifest text and the exact message; the top-level array counts as having no unified
  // block, lip_idx rows must lie within 0..20, and lip_geom_params must hold exactly three
  // numbers.
  const struct {
    std::string text, message;
  } cases[] = {
      {"", "teeth: JSON truncated"},
      {"{\"format\": \"le-bundle-v0\"}",
       "teeth-pi: manifest has no `unified` block — this bundle predates the unified compose and cannot state the pi "
       "geometry it was baked with; refusing to guess one"},
      {"[{\"unified\": {}}]",
       "teeth-pi: manifest has no `unified` block — this bundle predates the unified compose and cannot state the pi "
       "geometry it was baked with; refusing to guess one"},
      {"{\"unified\": {\"crop\": {\"canvas\": 64}}}", "teeth: member JSON lacks key 'pi'"},
      {unified("{\"lip_idx\": [17]}"), "teeth: member JSON lacks key 'mode'"},
      {unified("{\"mode\": 1" + rest), "teeth-pi: unified.pi.mode is not a string"},
      {unified("{\"mode\": \"ellipse\"" + rest),
       "teeth-pi: unified.pi.mode 'ellipse' is a compose-mask geometry this port cannot name — fail loud, never adapt "
       "(the stamped-geometry rule)"},
      {unified("{\"mode\": \"prop\", \"corner_recovery\": 1" + rest), cornerMsg},
      {unified("{\"mode\": \"prop\", \"corner_recovery\": \"lip_landmark\"" + rest), cornerMsg},
      {unified("{\"mode\": \"prop\", \"lip_idx\": [17], \"lip_geom_params\": [0, 0, 0]}"),
       "teeth: member JSON lacks key 'prop_gate_scale'"},
      {unified("{\"mode\": \"prop\", \"prop_gate_scale\": 1, \"lip_geom_params\": [0, 0, 0]}"),
       "teeth: member JSON lacks key 'lip_idx'"},
      {unified("{\"mode\": \"prop\", \"prop_gate_scale\": 1, \"lip_idx\": [], \"lip_geom_params\": [0, 0, 0]}"),
       "teeth-pi: unified.pi.lip_idx is not a non-empty array"},
      {unified("{\"mode\": \"prop\", \"prop_gate_scale\": 1, \"lip_idx\": 17, \"lip_geom_params\": [0, 0, 0]}"),
       "teeth-pi: unified.pi.lip_idx is not a non-empty array"},
      {unified("{\"mode\": \"prop\", \"prop_gate_scale\": 1, \"lip_idx\": [17, 21], \"lip_geom_params\": [0, 0, 0]}"),
       "teeth-pi: unified.pi.lip_idx names keypoint row 21, and a keypoint frame has rows 0..20"},
      {unified("{\"mode\": \"prop\", \"prop_gate_scale\": 1, \"lip_idx\": [-3], \"lip_geom_params\": [0, 0, 0]}"),
       "teeth-pi: unified.pi.lip_idx names keypoint row -3, and a keypoint frame has rows 0..20"},
      {unified("{\"mode\": \"prop\", \"prop_gate_scale\": 1, \"lip_idx\": [17]}"),
       "teeth: member JSON lacks key 'lip_geom_params'"},
      {unified("{\"mode\": \"prop\", \"prop_gate_scale\": 1, \"lip_idx\": [17], \"lip_geom_params\": [0.1, 0.08]}"),
       "teeth-pi: unified.pi.lip_geom_params must be [pad_x, pad_y, down]"},
      {unified(kPi, "{\"canvas\": 512}"), "teeth-pi: engine renders at canvas 64 but unified.crop.canvas is 512"},
  };
  // The input text is printed on failure, so the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(thrown([&] { UnifiedPi::fromManifestJson(c.text, 64); }), c.message)
      << c.text;
}

TEST(ComposeGeometry, EllipseParametersFollowTheFormulas) {
  const std::vector<float> kp = openMouth();
  // Open mouth: rx 0.3 is the lip rows' half-width 0.2 plus pad_x 0.1, ry 0.13 their half-height
  // 0.05 plus pad_y 0.08, and cy is the centre 0.3 moved down by 0.074.
  const EllParams lip = pi64().lipParams(kp.data());
  EXPECT_NEAR(lip.cx, 0.1, 1e-6);
  EXPECT_NEAR(lip.cy, 0.374, 1e-6);  // shifted down by 0.074
  EXPECT_NEAR(lip.rx, 0.3, 1e-6);
  EXPECT_NEAR(lip.ry, 0.13, 1e-6);
  EXPECT_NEAR(lip.k, 50.55594920481664, 1e-4);

  std::string pi = kPi;
  pi.replace(pi.find("false"), 5, "true");
  // Recovery scales both radii by the same factor, about 1.0527 (0.3158/0.3 and 0.1369/0.13).
  const EllParams grown = pi64(pi).lipParams(kp.data());  // m = 0.95385 from the upper lip row
  EXPECT_NEAR(grown.rx, 0.31582394479887543, 1e-6);
  EXPECT_NEAR(grown.ry, 0.13685704274617935, 1e-6);
  EXPECT_NEAR(grown.k, 53.22259770305587, 1e-4);

  float g = -1;
  // The gate has no padding: its radii are the half-spans scaled by prop_gate_scale, 0.2 × 0.8 =
  // 0.16 and 0.05 × 0.8 = 0.04, and an open mouth sets the weight g to 1.
  const EllParams gate = pi64().gateParams(kp.data(), g);
  EXPECT_NEAR(gate.cx, 0.1, 1e-6);
  EXPECT_NEAR(gate.cy, 0.3, 1e-6);  // no downward shift
  EXPECT_NEAR(gate.rx, 0.16, 1e-6);
  EXPECT_NEAR(gate.ry, 0.04, 1e-6);
  EXPECT_NEAR(gate.k, 20.48, 1e-4);
  EXPECT_EQ(g, 1.0f);

  // The gate weight over the lip rows' vertical span.
  const struct {
    // ay is the half vertical span between the upper and lower lip rows: 0.02 or less gives weight
    // 0, 0.03 or more gives 1, and 0.025 gives 0.5.
    float ay, g;
  } spans[] = {{0.0f, 0.0f}, {0.015f, 0.0f}, {0.02f, 0.0f}, {0.025f, 0.5f}, {0.03f, 1.0f}, {0.05f, 1.0f}};
  for (const auto& s : spans) {
    // Upper and lower lip at ±ay about y 0, corners at x ±0.2.
    const std::vector<float> f = frame({{0.0f, -s.ay}, {0.0f, s.ay}, {-0.2f, 0.0f}, {0.2f, 0.0f}});
    pi64().gateParams(f.data(), g);
    EXPECT_NEAR(g, s.g, 2e-4) << "span " << s.ay;
  }
}

TEST(ComposeGeometry, FeatheredEllipsesAtHandPickedPixels) {
  const UnifiedPi u = pi64();
  const std::vector<float> kp = openMouth();
  // Masks are row-major, canvas × canvas, pixel (i, j) at j × 64 + i.
  std::vector<float> lip(64 * 64), gate(64 * 64);
  u.lipMask(kp.data(), lip.data());
  u.propTeethGate(kp.data(), gate.data());
  // (column, row, value) in double precision from the formulas.
  const struct {
    // At canvas 64, column i sits at 2i/63 - 1, so the lip centre (0.1, 0.374) falls nearest pixel
    // (35, 43), where the mask is 1; the gate centre (0.1, 0.3) falls nearest (35, 41).
    int i, j;
    double want;
  } lipAt[] = {{35, 43, 1.0}, {26, 43, 0.3737304559377126}, {27, 42, 0.7425609520026974}, {43, 44, 0.5017131017009812},
               {35, 47, 0.4407013534142818}, {31, 40, 0.5878608457838269}, {44, 43, 0.005019685665475491},
               {45, 43, 0.0}, {35, 48, 0.0}, {0, 0, 0.0}},
    gateAt[] = {{35, 41, 1.0}, {39, 41, 0.1895010536374447}, {35, 42, 0.2620426876618354},
                {35, 40, 0.49600574862485347}, {40, 41, 0.0}};
  for (const auto& p : lipAt) EXPECT_NEAR(lip[p.j * 64 + p.i], p.want, 2e-4) << "lip " << p.i << "," << p.j;
  for (const auto& p : gateAt) EXPECT_NEAR(gate[p.j * 64 + p.i], p.want, 2e-4) << "gate " << p.i << "," << p.j;

  // ellMask is the general form: the lip ellipse is ellMask with its own numbers.
  std::vector<float> general(64 * 64);
  // With kPi's pad_x, pad_y and down as arguments, ellMask must reproduce lipMask bit for bit.
  u.ellMask(kp.data(), 0.1f, 0.08f, 0.1f, 0.1f, 1.0f, 0.074f, general.data());
  EXPECT_EQ(general, lip);
}

TEST(ComposeGeometry, MaskBytesRoundHalfToEven) {
  const struct {
    float v;
    int want;
  } cases[] = {{-0.1f, 0},
               {0.0f, 0},
               {std::numeric_limits<float>::quiet_NaN(), 0},
               {0.0019607844296842813f, 0},  // 0.5
               {0.009803921915590763f, 2},   // 2.5
               {0.4960784316062927f, 126},   // 126.5
               {0.5f, 128},                  // 127.5
               {0.5039215683937073f, 128},   // 128.5
               {1.0f, 255},
               {3.0f, 255}};
  // The cases show the float scaled by 255 and rounded half to even: 127.5 becomes 128 but 126.5
  // becomes 126. Negative values, zero and NaN give 0; values above 1 clamp to 255.
  for (const auto& c : cases) EXPECT_EQ(maskByte(c.v), c.want) << c.v;
}

TEST(ComposeGeometry, BoxesFromTheirFormula) {
  const UnifiedPi u = pi64();
  const std::vector<float> kp = openMouth();
  float g = 0;
  // Boxes are {x0, y0, x1, y1} with x1 and y1 exclusive. The gate box {28, 38, 42, 45} lies inside
  // the lip box, so the support box equals the lip box here.
  EXPECT_EQ(u.ellBox(u.lipParams(kp.data())), (Box{24, 38, 47, 50}));
  EXPECT_EQ(u.ellBox(u.gateParams(kp.data(), g)), (Box{28, 38, 42, 45}));
  EXPECT_EQ(u.supportBox(kp.data()), (Box{24, 38, 47, 50}));
  // Clamped to the canvas at either side; off the canvas it is empty but in range.
  EXPECT_EQ(u.ellBox({-0.95f, 0.9f, 0.2f, 0.2f, 1}), (Box{0, 52, 10, 64}));
  // A centre at (5, 5) leaves the box empty, yet its coordinates stay within 0..64, so a loop over
  // it does nothing.
  const Box off = u.ellBox({5.0f, 5.0f, 0.2f, 0.2f, 1});
  EXPECT_TRUE(off.empty());
  EXPECT_LE(off.x1, 64);
  // Even on a one-pixel canvas a centred ellipse covers that pixel.
  EXPECT_EQ(UnifiedPi::fromManifestJson(unified(kPi), 1).ellBox({0, 0, 0.1f, 0.1f, 1}), (Box{0, 0, 1, 1}));
}

TEST(ComposeGeometry, BoxedMaskIsTheWholeMaskAndLivesInTheSupportBox) {
  const UnifiedPi u = pi64();
  const std::vector<float> frames[] = {openMouth(), closedMouth(),
                                       frame({{-0.85f, 0.8f}, {-0.85f, 0.9f}, {-0.97f, 0.85f}, {-0.7f, 0.85f}})};
  for (const auto& kp : frames) {
    // boxed starts filled with 99, so piU8Boxed must also write zeros outside the box for the two
    // to match.
    std::vector<uint8_t> whole(64 * 64), boxed(64 * 64, 99);
    u.piU8(kp.data(), whole.data());
    u.piU8Boxed(kp.data(), boxed.data());
    EXPECT_EQ(boxed, whole);
    const Box b = u.supportBox(kp.data());
    int outside = 0, inside = 0;
    for (int j = 0; j < 64; ++j)
      for (int i = 0; i < 64; ++i) {
        const bool in = i >= b.x0 && i < b.x1 && j >= b.y0 && j < b.y1;
        (in ? inside : outside) += whole[j * 64 + i] != 0;
      }
    EXPECT_EQ(outside, 0);
    // More than 20 lit pixels inside the box keeps the outside check from passing on an empty
    // mask.
    EXPECT_GT(inside, 20);
  }
}

TEST(ComposeGeometry, ClosedMouthIsTheLipEllipseAlone) {
  const UnifiedPi u = pi64();
  const std::vector<float> kp = closedMouth();
  std::vector<float> lip(64 * 64);
  std::vector<uint8_t> pi(64 * 64);
  u.lipMask(kp.data(), lip.data());
  u.piU8(kp.data(), pi.data());
  // Shut, the gate weight is 0 and pi is the lip ellipse's bytes alone.
  for (size_t p = 0; p < pi.size(); ++p) ASSERT_EQ(pi[p], maskByte(lip[p])) << p;

  // Open, a wide gate shows where it rises above the lip ellipse's feather.
  std::string widePi = kPi;
  // The first "0.8" in kPi is prop_gate_scale; 2.0 makes the gate wide enough to exceed the lip
  // feather somewhere.
  widePi.replace(widePi.find("0.8"), 3, "2.0");
  const UnifiedPi wide = pi64(widePi);
  const std::vector<float> open = openMouth();
  std::vector<float> gate(64 * 64);
  wide.lipMask(open.data(), lip.data());
  wide.propTeethGate(open.data(), gate.data());
  wide.piU8(open.data(), pi.data());
  int gateWins = 0;
  for (size_t p = 0; p < pi.size(); ++p) {
    // Each pi byte is maskByte of the larger of the two masks at that pixel.
    ASSERT_EQ(pi[p], maskByte(std::max(lip[p], gate[p]))) << p;
    gateWins += gate[p] > lip[p];
  }
  EXPECT_GT(gateWins, 0);
}

TEST(ComposeGeometry, Centroids) {
  // Only pixels of 128 or more count, each with equal weight: (2,3), (4,5) and (6,1) give x = 12/3
  // = 4 and y = 9/3 = 3. In the box x < 5 only (2,3) and (4,5) remain, giving (3, 4). Column 7
  // holds only the 127 pixel, so that box finds nothing.
  const UnifiedPi u = UnifiedPi::fromManifestJson(unified(kPi), 8);
  std::vector<uint8_t> m(64, 0);
  m[3 * 8 + 2] = 128;
  m[5 * 8 + 4] = 200;
  m[1 * 8 + 6] = 255;
  m[7 * 8 + 7] = 127;  // below the threshold
  double x = 0, y = 0;
  ASSERT_TRUE(u.piU8Centroid(m.data(), x, y));
  EXPECT_EQ(x, 4.0);
  EXPECT_EQ(y, 3.0);
  ASSERT_TRUE(u.piU8Centroid(m.data(), Box{0, 0, 5, 8}, x, y));
  EXPECT_EQ(x, 3.0);
  EXPECT_EQ(y, 4.0);
  ASSERT_TRUE(u.piU8Centroid(m.data(), Box{-5, -5, 100, 100}, x, y));  // clipped to the canvas
  EXPECT_EQ(x, 4.0);
  EXPECT_FALSE(u.piU8Centroid(m.data(), Box{7, 0, 8, 8}, x, y));
}

TEST(ComposeGeometry, ShiftAgainstTheCanonicalCentroid) {
  const UnifiedPi u = pi64();
  const std::vector<float> kp = openMouth();
  std::vector<uint8_t> whole(64 * 64), out(64 * 64);
  u.piU8(kp.data(), whole.data());
  double cx = 0, cy = 0;
  ASSERT_TRUE(u.piU8Centroid(whole.data(), cx, cy));
  // The returned shift is the centroid minus the canonical centroid, rounded: 2.3 gives dx 2 and
  // -3.7 gives dy -4. The mask itself is left unshifted.
  const double canon[2] = {cx - 2.3, cy + 3.7};
  int dy = 0, dx = 0;
  ASSERT_TRUE(u.piU8AndShift(kp.data(), canon, out.data(), dy, dx));
  EXPECT_EQ(dx, 2);
  EXPECT_EQ(dy, -4);
  EXPECT_EQ(out, whole);

  // No mask, no shift; a canonical centroid that is not a number places nothing.
  const std::vector<float> gone = frame({{5, 5}, {5, 5.1f}, {4.9f, 5}, {5.1f, 5}});
  dy = dx = 77;
  EXPECT_FALSE(u.piU8AndShift(gone.data(), canon, out.data(), dy, dx));
  EXPECT_EQ(dy, 77);
  const double nan[2] = {std::nan(""), 0};
  EXPECT_FALSE(u.piU8AndShift(kp.data(), nan, out.data(), dy, dx));
}

TEST(ComposeGeometry, CanonicalCentroidSkipsEmptyFrames) {
  const UnifiedPi u = pi64();
  const std::vector<float> a = openMouth(), b = closedMouth(), gone = frame({{5, 5}, {5, 5.1f}, {4.9f, 5}, {5.1f, 5}});
  std::vector<float> frames;
  // Three keypoint frames back to back, each kKpFloats long; the empty middle one is left out of
  // the average.
  for (const auto* f : {&a, &gone, &b}) frames.insert(frames.end(), f->begin(), f->end());
  std::vector<uint8_t> m(64 * 64);
  double ax, ay, bx, by, x, y;
  u.piU8(a.data(), m.data());
  ASSERT_TRUE(u.piU8Centroid(m.data(), ax, ay));
  u.piU8(b.data(), m.data());
  ASSERT_TRUE(u.piU8Centroid(m.data(), bx, by));
  u.canonicalCentroid(frames.data(), 3, x, y);
  EXPECT_DOUBLE_EQ(x, (ax + bx) / 2);
  EXPECT_DOUBLE_EQ(y, (ay + by) / 2);

  const std::string empty =
      "teeth-pi: pi is empty on every source frame — cannot derive the canonical centroid this bundle's frame is "
      "identified by";
  EXPECT_EQ(thrown([&] { u.canonicalCentroid(gone.data(), 1, x, y); }), empty);
  // Zero frames throws the same message as frames that are all empty.
  EXPECT_EQ(thrown([&] { u.canonicalCentroid(frames.data(), 0, x, y); }), empty);
}

// The load-time centroid is computed in each frame's support box only; it
// must be the whole-canvas mask's centroid to the last bit, for open and shut
// mouths, mouths at and past the canvas edge, grown lip ellipses and a
// negative gate scale.
TEST(ComposeGeometry, CanonicalCentroidInTheSupportBoxIsTheWholeCanvasOne) {
  // Corner recovery, a wider pad_x and a negative gate scale.
  const std::string grown =
      "{\"mode\": \"prop\", \"corner_recovery\": true, \"prop_gate_scale\": -1.3, \"lip_idx\": [17, 18, 19, 20], "
      "\"lip_geom_params\": [0.14, 0.08, 0.074]}";
  for (const std::string& pi : {kPi, grown}) {
    // Canvases of 1 and 2 pixels exercise the degenerate pixel grids.
    for (int canvas : {1, 2, 37, 512}) {
      const UnifiedPi u = UnifiedPi::fromManifestJson(unified(pi), canvas);
      std::vector<uint8_t> m(size_t(canvas) * canvas);
      int compared = 0;
      for (int k = 0; k < 40; ++k) {
        // Mouths walking across the canvas and past its edges, opening and shutting.
        const float cx = -1.3f + 0.07f * k, cy = 1.2f - 0.06f * k, open = 0.005f * (k % 9);
        const std::vector<float> kp =
            frame({{cx, cy - open}, {cx, cy + open}, {cx - 0.1f - 0.002f * k, cy}, {cx + 0.12f, cy + 0.01f}});
        u.piU8(kp.data(), m.data());
        double wx = 0, wy = 0, x = -1, y = -1;
        if (!u.piU8Centroid(m.data(), wx, wy)) {
          // Where the whole mask is empty, the single-frame canonical centroid must throw rather
          // than return a value.
          EXPECT_TRUE(thrown([&] { u.canonicalCentroid(kp.data(), 1, x, y); }).rfind("teeth-pi: pi is empty", 0) == 0);
          continue;
        }
        u.canonicalCentroid(kp.data(), 1, x, y);
        // Exact equality: the support-box sum must match the whole canvas to the last bit.
        EXPECT_EQ(x, wx) << canvas << " frame " << k;
        EXPECT_EQ(y, wy) << canvas << " frame " << k;
        ++compared;
      }
      // Small canvases light too few frames to count on, so only 37 and 512 must compare more than
      // 10.
      if (canvas >= 37) {
        EXPECT_GT(compared, 10) << canvas;
      }
    }
  }
}

// Two decimals, the precision the refusal messages print.
std::string f2(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", v);
  return b;
}

TEST(ComposeGeometry, CorpusGeometryIsMatchedByCentroid) {
  // At 256 px v1 (shifted down 0.015) and v2/v3 (0.074) sit about 7 px apart;
  // v2 and v3 differ only across and share their centroid.
  const std::string text = unified(kPi);
  const UnifiedPi base = UnifiedPi::fromManifestJson(text, 256);
  std::vector<float> frames = openMouth();
  const std::vector<float> b = closedMouth();
  frames.insert(frames.end(), b.begin(), b.end());
  double cx[3], cy[3];
  for (int i = 0; i < 3; ++i) {
    // Each copy keeps the manifest's other fields and takes corpus geometry i's pads and downward
    // shift.
    UnifiedPi c = base;
    c.pad_x = kCorpusGeometries[i].pad_x;
    c.pad_y = kCorpusGeometries[i].pad_y;
    c.down = kCorpusGeometries[i].down;
    c.canonicalCentroid(frames.data(), 2, cx[i], cy[i]);
  }
  // These set up the scenario: v1 must sit more than 6 px from v2, and v2 and v3 within 3 px of
  // each other.
  ASSERT_GT(cy[1] - cy[0], 6.0);
  ASSERT_LT(std::hypot(cx[2] - cx[1], cy[2] - cy[1]), 3.0);

  auto dist = [&](int i, const double* c) { return std::hypot(cx[i] - c[0], cy[i] - c[1]); };
  // Nearest first; equal distances keep the table's order.
  auto summary = [&](const double* c) {
    std::vector<int> order = {0, 1, 2};
    // stable_sort keeps table order on equal distances, the order the messages list.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return dist(a, c) < dist(b, c); });
    std::string s;
    for (int i : order) s += std::string(" ") + kCorpusGeometries[i].name + "=" + f2(dist(i, c)) + "px";
    return s;
  };

  // 2.1 px above v1, away from v2 and v3: v1.
  const double nearV1[2] = {cx[0], cy[0] - 2.1};
  std::string note;
  // The nearest geometry is chosen and its name written to note; pads and shift come from the
  // corpus table, while prop_gate_scale 0.8 stays the manifest's.
  const UnifiedPi v1 = UnifiedPi::corpusFromManifestJson(text, 256, frames.data(), 2, nearV1, &note);
  EXPECT_EQ(note, "v1");
  EXPECT_EQ(v1.pad_x, 0.05f);
  EXPECT_EQ(v1.down, 0.015f);
  EXPECT_EQ(v1.prop_gate_scale, 0.8f);

  // On v2: v3 is just as near.
  const double onV2[2] = {cx[1], cy[1]};
  // Centred on v2, v3 is the runner-up within 3 px, so the pick is refused as ambiguous.
  EXPECT_EQ(thrown([&] { UnifiedPi::corpusFromManifestJson(text, 256, frames.data(), 2, onV2); }),
            "teeth-pi: corpus pi geometry is AMBIGUOUS (best two within 3.00px) —" +
                summary(onV2) + " — refusing to guess the bank frame");

  // 8.01 px from v1 and farther from the others: refused.
  const double far[2] = {cx[0], cy[0] - 8.01};
  // Nearest is v1 at 8.01 px, just past the 8 px limit.
  EXPECT_EQ(thrown([&] { UnifiedPi::corpusFromManifestJson(text, 256, frames.data(), 2, far); }),
            "teeth-pi: no corpus pi geometry matches this bank's c_canon (" + f2(far[0]) + "," + f2(far[1]) +
                ") within 8.00px —" + summary(far) +
                " — the bank's pi frame is unknown and donors will NOT be placed against a frame nobody can name");

  const std::string none =
      "teeth-pi: the corpus frame is identified from the bundle's own xs_target and none was supplied — refusing to "
      "fall back to the stamped geometry, which is the GRAPH's compose field";
  // A null frame pointer and a frame count of 0 are both refused the same way.
  EXPECT_EQ(thrown([&] { UnifiedPi::corpusFromManifestJson(text, 256, nullptr, 2, nearV1); }), none);
  EXPECT_EQ(thrown([&] { UnifiedPi::corpusFromManifestJson(text, 256, frames.data(), 0, nearV1); }), none);
}

}  // namespace
}  // namespace le::tessera
