/*
 * Checks le::Paste against the scalar reference in tests/paste/reference.cc, byte for byte, on
 * every compiled Highway target the processor supports and for each of the three resamplers chosen
 * through LE_PASTE_FAST. The composite cases cover rotation, scaling, shear, mirroring, crops
 * hanging off the frame, and a Paste object reused for a second crop. Further tests cover
 * transforms and masks that must leave the frame alone, exact truncation under identity placement,
 * the partial mask weight at the crop's edge, non-finite crop values and the unsharp mask alone.
 * The rest checks constructor validation, environment overrides, the size limit and a log line
 * printed once per process.
 */
#include "le/paste/paste.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "le/pool/pool.h"
#include "tests/paste/reference.h"
#include "tests/support/support.h"

namespace {

using le::Paste;
using le::Unsharp;
using le::test::ScopedEnv;
namespace ref = le::test::ref;
using Affine = std::array<float, 6>;

// Scale s, rotation th, horizontal shear sh, then translation (tx, ty).
Affine affine(float s, float th, float sh, float tx, float ty) {
  // Row-major 2x3 matrix {a, b, c, d, e, f}: a crop point (x, y) lands at frame (a x + b y + c, d
  // x + e y + f), which the reference composite inverts.
  return {s * std::cos(th), -s * std::sin(th) + sh, tx, s * std::sin(th), s * std::cos(th), ty};
}

std::vector<float> randomCrop(int side, std::mt19937& rng) {
  // Values slightly outside 0..1 so that, after scaling by 255, the clamp to 0..255 matters.
  std::uniform_real_distribution<float> v(-0.05f, 1.05f);
  // Planar layout: all of channel 0, then channel 1, then channel 2.
  std::vector<float> crop(static_cast<size_t>(3) * side * side);
  for (auto& x : crop) x = v(rng);
  return crop;
}

// Opaque centre, soft ramp, transparent corners, with some jitter.
std::vector<uint8_t> softMask(int side, std::mt19937& rng) {
  std::uniform_int_distribution<int> jitter(-30, 30);
  std::vector<uint8_t> m(static_cast<size_t>(side) * side);
  const float c = (side - 1) / 2.0f;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // Distance from the centre as a fraction of the half side, so the corners sit at about 1.41.
      const float d = std::hypot(x - c, y - c) / c;
      // Saturates at 255 for d up to about 0.675 and reaches 0 beyond d = 1.1, leaving a ramp in
      // between.
      const float v = (1.1f - d) * 600.0f + jitter(rng);
      m[y * side + x] = static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f));
    }
  }
  return m;
}

std::vector<uint8_t> randomFrame(int W, int H, std::mt19937& rng) {
  std::uniform_int_distribution<int> b(0, 255);
  std::vector<uint8_t> f(static_cast<size_t>(W) * H * 3);
  for (auto& x : f) x = static_cast<uint8_t>(b(rng));
  return f;
}

std::string firstDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int W) {
  size_t bad = 0, first = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    // Counts every mismatch but records only the index of the first.
    if (got[i] != want[i] && bad++ == 0) first = i;
  }
  if (bad == 0) return "";
  // Byte index to pixel index; x is px % W and y is px / W.
  const size_t px = first / 3;
  return std::to_string(bad) + " bytes differ; first at (" + std::to_string(px % W) + ", " +
         std::to_string(px / W) + ") channel " + std::to_string(first % 3) + ": " + std::to_string(got[first]) +
         " != " + std::to_string(want[first]);
}

// ---------------------------------------------------------------------------
// composite against the scalar reference, every resampler.

struct OracleCase {
  const char* name;
  int side, W, H, ksize;
  float sigma, amount;
  Affine M;
};

// Each case fixes the crop side, frame size, blur kernel, sigma, sharpening amount and placement.
const OracleCase kOracle[] = {
    {"rotate and enlarge", 32, 96, 80, 7, 2.0f, 1.3f, affine(1.3f, 0.4f, 0.0f, 30, 2)},
    {"shrink with shear", 32, 96, 80, 5, 1.2f, 0.8f, affine(0.7f, -0.3f, 0.25f, 20, 25)},
    {"off the top left", 32, 96, 80, 7, 2.0f, 1.3f, affine(1.1f, 0.2f, 0.0f, -15, -20)},
    {"off the bottom right", 32, 96, 80, 9, 3.0f, 2.0f, affine(1.2f, -0.5f, 0.1f, 80, 60)},
    {"sub-pixel translation", 24, 60, 50, 3, 0.8f, 1.0f, {1, 0, 10.5f, 0, 1, 7.25f}},
    {"mirrored", 24, 60, 50, 5, 1.5f, 0.5f, {-1.1f, 0, 40, 0, 1.1f, 5}},
    {"quarter turn", 24, 60, 50, 5, 1.5f, 0.5f, affine(1.0f, 1.5707963f, 0.0f, 45, 3)},
    {"no blur", 20, 50, 40, 1, 1.0f, 1.5f, affine(0.9f, 0.15f, 0.0f, 12, 8)},
    {"big enough to split over the pool", 96, 320, 240, 13, 2.0f, 1.3f, affine(1.6f, 0.1f, 0.0f, 60, 40)},
};

// Every compiled target the processor supports runs the dispatched loops
// (blur, combine, Lanczos row); all must give the reference's bytes.
TEST(PasteComposite, MatchesScalarReferenceOnEveryTargetAndResampler) {
  struct Unforce {
    ~Unforce() { hwy::SetSupportedTargetsForTest(0); }
  } unforce;
  // Forcing one target at a time makes the dispatched code run on it; Unforce restores normal
  // dispatch even when an ASSERT leaves early.
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    SCOPED_TRACE(hwy::TargetName(target));
    hwy::SetSupportedTargetsForTest(target);
    for (int resampler = 0; resampler < 3; ++resampler) {
      // LE_PASTE_FAST picks the resampler, checked right after construction. Clearing
      // LE_PASTE_KSIZE keeps its override from replacing the case's ksize.
      ScopedEnv fast("LE_PASTE_FAST", std::to_string(resampler).c_str());
      ScopedEnv ks("LE_PASTE_KSIZE", nullptr);
      for (const OracleCase& c : kOracle) {
        SCOPED_TRACE(std::string(c.name) + ", resampler " + std::to_string(resampler));
        // A seed derived from the case gives the same crop, mask and frame on every target.
        std::mt19937 rng(c.side * 131 + c.W);
        const std::vector<float> crop = randomCrop(c.side, rng);
        const std::vector<uint8_t> mask = softMask(c.side, rng);
        const std::vector<uint8_t> frame = randomFrame(c.W, c.H, rng);

        Paste paste(mask, c.side, Unsharp{c.amount, c.sigma, c.ksize});
        ASSERT_EQ(paste.resampler(), resampler);
        std::vector<uint8_t> got = frame, want = frame;
        paste.composite(crop.data(), 255.0f, c.M.data(), got.data(), c.W, c.H);
        ref::composite({c.side, c.ksize, c.sigma, c.amount, resampler}, mask, crop.data(), 255.0f, c.M, want.data(),
                       c.W, c.H);
        // Guards against a case whose placement misses the frame, which would pass trivially.
        ASSERT_NE(want, frame) << "the case pastes nothing";
        EXPECT_EQ(firstDifference(got, want, c.W), "");

        // The object is reused frame after frame: a second paste of another
        // crop must not see anything left over from the first.
        const std::vector<float> crop2 = randomCrop(c.side, rng);
        got = frame;
        want = frame;
        paste.composite(crop2.data(), 255.0f, c.M.data(), got.data(), c.W, c.H);
        ref::composite({c.side, c.ksize, c.sigma, c.amount, resampler}, mask, crop2.data(), 255.0f, c.M, want.data(),
                       c.W, c.H);
        EXPECT_EQ(firstDifference(got, want, c.W), "") << "second composite";
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Pastes that must not touch the frame.

TEST(PasteComposite, LeavesFrameUntouched) {
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    Affine M;
    bool zeroMask;
  };
  // The singular case has det = 1*4 - 2*2 = 0. Two cases put the crop wholly outside the 64x48
  // frame, and the last shrinks it far below one frame pixel.
  const Case cases[] = {
      {"singular transform", {1, 2, 10, 2, 4, 10}, false},
      {"crop beyond the right edge", {1, 0, 200, 0, 1, 10}, false},
      {"crop above the frame", {1, 0, 10, 0, 1, -60}, false},
      {"all-zero mask", affine(1.2f, 0.3f, 0.0f, 10, 5), true},
      {"NaN in the transform", {1, 0, nan, 0, 1, 10}, false},
      {"crop shrunk far below a pixel", {1e-9f, 0, 30, 0, 1e-9f, 20}, false},
  };
  const int side = 24, W = 64, H = 48;
  std::mt19937 rng(3);
  const std::vector<float> crop = randomCrop(side, rng);
  const std::vector<uint8_t> frame = randomFrame(W, H, rng);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A zero mask gives zero alpha at every pixel, so nothing may be blended.
    std::vector<uint8_t> mask = c.zeroMask ? std::vector<uint8_t>(side * side, 0) : softMask(side, rng);
    Paste paste(std::move(mask), side, Unsharp{1.3f, 2.0f, 7});
    std::vector<uint8_t> got = frame;
    paste.composite(crop.data(), 255.0f, c.M.data(), got.data(), W, H);
    EXPECT_EQ(firstDifference(got, frame, W), "");
  }
}

// ---------------------------------------------------------------------------
// Identity placement with an opaque mask and no sharpening copies the scaled
// crop into the box, truncated (never rounded) to bytes.

TEST(PasteComposite, IdentityPlacementReproducesTruncatedCrop) {
  const int side = 16, W = 40, H = 30, X0 = 9, Y0 = 6;
  std::vector<float> crop(3 * side * side);
  // Scaled by 255, these run from -3.1 to 258.9, so the clamp at both ends and the truncation of
  // fractions are all exercised.
  for (size_t i = 0; i < crop.size(); ++i) crop[i] = (static_cast<float>(i % 263) - 3.1f) / 255.0f;
  crop[0] = 127.9f / 255.0f;  // 127.9 -> 127
  const Affine M = {1, 0, float(X0), 0, 1, float(Y0)};

  for (int resampler = 0; resampler < 3; ++resampler) {
    SCOPED_TRACE("resampler " + std::to_string(resampler));
    ScopedEnv fast("LE_PASTE_FAST", std::to_string(resampler).c_str());
    // Amount 0 turns the unsharp step into a clamp only, and a full 255 mask makes alpha 1, so
    // each frame byte becomes the truncated crop value.
    Paste paste(std::vector<uint8_t>(side * side, 255), side, Unsharp{0.0f, 2.0f, 5});
    std::vector<uint8_t> frame(W * H * 3, 77), want = frame;
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        for (int c = 0; c < 3; ++c) {
          // Planar crop indexing: channel c, row y, column x.
          const float v = crop[(c * side + y) * side + x] * 255.0f;
          want[((Y0 + y) * W + X0 + x) * 3 + c] = static_cast<uint8_t>(std::clamp(std::floor(v), 0.0f, 255.0f));
        }
      }
    }
    paste.composite(crop.data(), 255.0f, M.data(), frame.data(), W, H);
    EXPECT_EQ(frame[(Y0 * W + X0) * 3], 127);
    EXPECT_EQ(firstDifference(frame, want, W), "");
  }
}

// A frame pixel half a pixel outside the crop (ix or iy = -1) still takes the
// mask's weight from its in-crop neighbours; one more pixel out it does not.
TEST(PasteComposite, PixelJustOutsideCropTakesPartialMaskWeight) {
  const int side = 16, W = 40, H = 36;
  const std::vector<float> crop(3 * side * side, 0.8f);  // 204 after scaling
  // Lanczos phase 16 taps 4..7 (the in-crop ones at ix = -1): about 0.5001.
  const float s = 204.0f * (0.6189f - 0.1660f + 0.0598f - 0.0126f);
  // The mask is 0 at -1 and 255 at 0, so bilinear weights of one half give 127.5.
  const float alpha = 128.0f / 255.0f;  // rint(127.5) = 128, ties to even
  struct Case {
    const char* name;
    Affine M;
    int inX, inY, outX, outY;
  };
  const Case cases[] = {
      {"ix = -1", {1, 0, 10.5f, 0, 1, 8}, 10, 15, 9, 15},
      {"iy = -1", {1, 0, 8, 0, 1, 10.5f}, 15, 10, 15, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv fast("LE_PASTE_FAST", nullptr);
    Paste paste(std::vector<uint8_t>(side * side, 255), side, Unsharp{0.0f, 1.0f, 3});
    std::vector<uint8_t> frame(W * H * 3, 0);
    paste.composite(crop.data(), 255.0f, c.M.data(), frame.data(), W, H);
    // The frame starts at 0, so the blend is s * alpha alone. Frame x = 9 maps to ix = -2, which
    // the sampler rejects.
    EXPECT_NEAR(frame[(c.inY * W + c.inX) * 3], s * alpha, 1.0);
    EXPECT_EQ(frame[(c.outY * W + c.outX) * 3], 0);
  }
}

TEST(PasteComposite, NonFiniteCropValuesPasteAsBlack) {
  const int side = 12, W = 30, H = 30;
  std::vector<float> crop(3 * side * side, 0.5f);
  // A NaN in the red plane at crop (5, 5) and an infinity in the green plane at crop (2, 0). With
  // the offset of 4 they land on frame (9, 9) and (6, 4).
  crop[5 * side + 5] = std::nanf("");
  crop[side * side + 2] = INFINITY;
  Paste paste(std::vector<uint8_t>(side * side, 255), side, Unsharp{1.0f, 1.0f, 3});
  std::vector<uint8_t> frame(W * H * 3, 200);
  const Affine M = {1, 0, 4, 0, 1, 4};
  paste.composite(crop.data(), 255.0f, M.data(), frame.data(), W, H);
  EXPECT_EQ(frame[((4 + 5) * W + 4 + 5) * 3], 0);
  EXPECT_EQ(frame[(4 * W + 4 + 2) * 3 + 1], 0);
}

// ---------------------------------------------------------------------------
// Unsharp mask on its own.

TEST(PasteUnsharp, HandCheckedCases) {
  const int side = 8;
  struct Case {
    const char* name;
    Unsharp u;
    std::vector<float> in;
    int at;
    float want;
  };
  std::vector<float> steps(side * side), spike(side * side, 0.0f);
  // i % 13 gives -40 at index 0, 35.75 at index 3, 86.25 at index 5 and 263 at index 12, which
  // clamps to 255.
  for (int i = 0; i < side * side; ++i) steps[i] = (i % 13) * 25.25f - 40.0f;  // some below 0, some above 255
  spike[0] = 100.0f;
  // The 3-tap Gaussian with sigma 1 is {e^-0.5, 1, e^-0.5} before normalising, so the centre tap
  // is about 0.4519.
  const double g1 = 1.0 / (1.0 + 2.0 * std::exp(-0.5));  // centre tap, ksize 3, sigma 1
  const Case cases[] = {
      {"amount 0 only clamps (low)", {0.0f, 2.0f, 7}, steps, 0, 0.0f},
      {"amount 0 only clamps (mid)", {0.0f, 2.0f, 7}, steps, 3, 35.75f},
      {"amount 0 only clamps (high)", {0.0f, 2.0f, 7}, steps, 12, 255.0f},
      {"ksize 1 blurs nothing", {1.5f, 2.0f, 1}, steps, 5, 86.25f},
      // Reflect-101: the corner is mirrored about itself, never repeated, so
      // the blur at the corner sees the spike once per axis.
      {"corner spike, reflect-101", {1.0f, 1.0f, 3}, spike, 0, float(200.0 - 100.0 * g1 * g1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Paste paste(std::vector<uint8_t>(side * side, 0), side, c.u);
    std::vector<float> plane = c.in;
    paste.unsharpPlane(plane);
    EXPECT_NEAR(plane[c.at], c.want, 1e-3);
    // And the whole plane as the reference has it.
    const std::vector<float> want = ref::unsharp(c.in, side, c.u.ksize, c.u.sigma, c.u.amount);
    // Exact float equality, so any difference in rounding from the reference fails.
    EXPECT_EQ(plane, want);
  }
}

// ---------------------------------------------------------------------------
// Construction.

TEST(PasteConstruct, RefusesUnusableParameters) {
  struct Case {
    size_t maskBytes;
    int side;
    Unsharp u;
    const char* message;
  };
  // Each message is the first check to fail. With side -2, a 4-byte mask equals side squared, so
  // the ksize range check is the one that fires.
  const Case cases[] = {
      {99, 10, {1, 2, 7}, "paste: mask size"},
      {100, 10, {1, 2, 6}, "paste: ksize must be odd"},
      {100, 10, {1, 2, 0}, "paste: ksize must be odd"},
      {100, 10, {1, 2, 21}, "paste: ksize must be between 1 and 2*side-1 (ksize=21, side=10)"},
      {100, 10, {1, 2, -3}, "paste: ksize must be between 1 and 2*side-1 (ksize=-3, side=10)"},
      {4, -2, {1, 2, 1}, "paste: ksize must be between 1 and 2*side-1 (ksize=1, side=-2)"},
      {100, 10, {1, 0, 7}, "paste: sigma must be > 0 (sigma=0)"},
      {100, 10, {1, -1.5f, 7}, "paste: sigma must be > 0 (sigma=-1.5)"},
      {100, 10, {1, std::nanf(""), 7}, "paste: sigma must be > 0 (sigma=nan)"},
      {100, 10, {std::nanf(""), 2, 7}, "paste: amount must be finite (amount=nan)"},
      {100, 10, {-INFINITY, 2, 7}, "paste: amount must be finite (amount=-inf)"},
  };
  for (const Case& c : cases) {
    try {
      Paste p(std::vector<uint8_t>(c.maskBytes, 255), c.side, c.u);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The widest kernel the mirrored padding allows, and the narrowest.
  EXPECT_NO_THROW(Paste(std::vector<uint8_t>(100, 255), 10, Unsharp{1, 2, 19}));
  EXPECT_NO_THROW(Paste(std::vector<uint8_t>(1, 255), 1, Unsharp{1, 2, 1}));
}

TEST(PasteConstruct, EnvironmentSwitches) {
  struct Case {
    const char* fast;
    const char* ksize;
    int resampler, effectiveKsize;
  };
  // A value that is not honoured falls back to resampler 0, or to the constructor's ksize of 7.
  // The rows fix exactly which strings count: "2x" selects 2, while "3", "-1", "abc" and "" do
  // not. For ksize, "5" and "3" are taken, while "9", "4", "1" and "-5" are not.
  const Case cases[] = {
      {nullptr, nullptr, 0, 7}, {"1", "5", 1, 5},  {"2", "9", 2, 7},   {"3", "4", 0, 7},
      {"-1", "1", 0, 7},        {"abc", "3", 0, 3}, {"", "7", 0, 7},   {"2x", "-5", 2, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("LE_PASTE_FAST=") + (c.fast ? c.fast : "(unset)") +
                 " LE_PASTE_KSIZE=" + (c.ksize ? c.ksize : "(unset)"));
    ScopedEnv fast("LE_PASTE_FAST", c.fast);
    ScopedEnv ks("LE_PASTE_KSIZE", c.ksize);
    Paste p(std::vector<uint8_t>(100, 255), 10, Unsharp{1.3f, 2.0f, 7});
    EXPECT_EQ(p.resampler(), c.resampler);
    EXPECT_EQ(p.ksize(), c.effectiveKsize);
  }
}

TEST(PasteComposite, SideAbove1024Throws) {
  const int side = 1025, W = 64, H = 64;
  // Construction accepts side 1025; only composite refuses it.
  Paste paste(std::vector<uint8_t>(size_t(side) * side, 255), side, Unsharp{1.0f, 1.0f, 3});
  const std::vector<float> crop(size_t(3) * side * side, 0.5f);
  std::vector<uint8_t> frame(W * H * 3, 9);
  // Shrunk to 0.05, the crop would fit in the frame, so only the side limit can stop the paste.
  const Affine M = {0.05f, 0, 5, 0, 0.05f, 5};
  try {
    paste.composite(crop.data(), 255.0f, M.data(), frame.data(), W, H);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "paste: side > 1024");
  }
  // The throw must come before any byte of the frame is written.
  EXPECT_EQ(frame, std::vector<uint8_t>(W * H * 3, 9));
}

// ---------------------------------------------------------------------------
// The log line is process-wide and printed once, by the first composite that
// pastes something. Run in a fresh process so that no other test printed it.

TEST(PasteLogDeathTest, FirstCompositePrintsOnce) {
  // The threadsafe style re-executes the test binary, so the child starts in a fresh process where
  // nothing has printed the log line yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    // Overrides the constructor's ksize of 7. The expected log line must report 5.
    setenv("LE_PASTE_KSIZE", "5", 1);
    std::FILE* capture = std::tmpfile();
    const int saved = dup(2);
    // Sends stderr into the temporary file so the child can read back what was printed.
    dup2(fileno(capture), 2);
    const int side = 16, W = 40, H = 40;
    Paste paste(std::vector<uint8_t>(side * side, 255), side, Unsharp{1.3f, 2.0f, 7});
    const std::vector<float> crop(3 * side * side, 0.5f);
    std::vector<uint8_t> frame(W * H * 3, 0);
    const Affine outside = {1, 0, 500, 0, 1, 500}, inside = {1, 0, 5, 0, 1, 5};
    // The first composite pastes nothing and must not log. The second logs, and a composite on a
    // separate Paste object must not log again.
    paste.composite(crop.data(), 255.0f, outside.data(), frame.data(), W, H);
    paste.composite(crop.data(), 255.0f, inside.data(), frame.data(), W, H);
    Paste other(std::vector<uint8_t>(side * side, 255), side, Unsharp{1.3f, 2.0f, 7});
    other.composite(crop.data(), 255.0f, inside.data(), frame.data(), W, H);
    std::fflush(stderr);
    dup2(saved, 2);
    std::string got(4096, '\0');
    std::rewind(capture);
    got.resize(std::fread(got.data(), 1, got.size(), capture));
    const std::string want = "[le-paste] executor=cpu (side=16, ksize=5, threads=" +
                             std::to_string(le::pool::threads()) + ") \u2014 1080p composite\n";
    // The child reports through its exit code, which EXPECT_EXIT checks. A mismatch prints both
    // strings to the restored stderr.
    if (got != want) {
      std::fprintf(stderr, "got: [%s]\nwant: [%s]\n", got.c_str(), want.c_str());
      std::exit(1);
    }
    std::exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
