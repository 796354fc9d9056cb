// The dispatched Lanczos row kernel against the scalar reference, on every
// compiled target the processor supports.
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "le/simd/simd.h"
#include "tests/paste/reference.h"

namespace {

namespace ref = le::test::ref;

int32_t wrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

struct Row {
  int32_t rowU, rowV;
  std::vector<int32_t> colU, colV;
};

TEST(PasteLanczosTable, MatchesWindowedSinc) {
  const std::vector<float> L = ref::lanczosTable();
  // Phase 16 (t = 0.5) as published for a = 4.
  const float half[8] = {-0.0126f, 0.0598f, -0.1660f, 0.6189f, 0.6189f, -0.1660f, 0.0598f, -0.0126f};
  for (int k = 0; k < 8; ++k) EXPECT_NEAR(L[16 * 8 + k], half[k], 1e-4) << k;
  // Every phase: normalised sinc(x) * sinc(x / 4) at x = t + 3 - k.
  auto sinc = [](double x) { return x == 0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x); };
  for (int p = 0; p < 32; ++p) {
    double w[8], sum = 0;
    for (int k = 0; k < 8; ++k) {
      const double x = p / 32.0 + 3 - k;
      w[k] = sinc(x) * sinc(x / 4);
      sum += w[k];
    }
    for (int k = 0; k < 8; ++k) EXPECT_NEAR(L[p * 8 + k], w[k] / sum, 1e-6) << "phase " << p << " tap " << k;
  }
}

TEST(PasteLanczos8Row, EveryTargetMatchesScalarReference) {
  const int side = 21, W = 70;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> val(-30.0f, 290.0f);  // beyond 0..255: the clamp matters
  std::uniform_int_distribution<int> byte(0, 255);

  std::vector<float> rgbx(static_cast<size_t>(side) * side * 4, 0.0f);
  for (size_t i = 0; i < rgbx.size(); ++i) rgbx[i] = (i % 4 == 3) ? 0.0f : val(rng);
  std::vector<uint8_t> mask(static_cast<size_t>(side) * side);
  for (auto& m : mask) m = byte(rng) < 40 ? 0 : static_cast<uint8_t>(byte(rng));
  const std::vector<float> lanczos = ref::lanczosTable(), bilinear = ref::bilinearTable();

  // Rows from rotated, scaled and sheared maps that sweep the crop, its
  // border ring and beyond, plus rows at the ends of the 32-bit range (one of
  // them overflows: every pixel of it is far outside the crop).
  std::vector<Row> rows;
  std::uniform_real_distribution<double> angle(-1.2, 1.2), scale(0.25, 1.6), shift(-8.0, 8.0);
  for (int r = 0; r < 48; ++r) {
    const double th = angle(rng), s = scale(rng), sh = shift(rng) / 16;
    const double du = s * std::cos(th), dv = s * std::sin(th) + sh;
    const double u0 = shift(rng) - 6 - du * 5, v0 = (r - 3) * (side + 8) / 48.0 + shift(rng) / 4 - dv * 5;
    Row row;
    row.rowU = wrap(std::llrint(u0 * 1024) + 16);
    row.rowV = wrap(std::llrint(v0 * 1024) + 16);
    for (int X = 0; X < W; ++X) {
      row.colU.push_back(wrap(std::llrint(X * du * 1024)));
      row.colV.push_back(wrap(std::llrint(X * dv * 1024)));
    }
    rows.push_back(row);
  }
  {
    Row row;
    row.rowU = INT32_MAX - 4000;
    row.rowV = INT32_MIN + 9000;
    for (int X = 0; X < W; ++X) {
      row.colU.push_back(wrap(int64_t{X} * 300 - 2000 - int64_t{row.rowU}));
      row.colV.push_back(wrap(int64_t{10} * 1024 + 16 - int64_t{row.rowV}));
    }
    rows.push_back(row);
    row.rowU = INT32_MAX - 10;
    for (auto& c : row.colU) c = 5000;
    rows.push_back(row);
  }

  std::vector<uint8_t> frame(rows.size() * W * 3);
  for (auto& b : frame) b = static_cast<uint8_t>(byte(rng));

  // Expected bytes, and proof that both the interior and the border ring ran.
  std::vector<uint8_t> expect = frame;
  int interior = 0, border = 0;
  const int x0 = 3, x1 = W - 2;
  for (size_t r = 0; r < rows.size(); ++r) {
    for (int X = x0; X <= x1; ++X) {
      const int32_t U = wrap(int64_t{rows[r].rowU} + rows[r].colU[X - x0]);
      const int32_t V = wrap(int64_t{rows[r].rowV} + rows[r].colV[X - x0]);
      uint8_t* px = &expect[(r * W + X) * 3];
      const uint8_t before[3] = {px[0], px[1], px[2]};
      ref::samplePixel(0, rgbx.data(), side, mask.data(), U, V, px);
      if (px[0] == before[0] && px[1] == before[1] && px[2] == before[2]) continue;
      const int ix = U >> 10, iy = V >> 10;
      (ix >= 3 && ix + 4 < side && iy >= 3 && iy + 4 < side ? interior : border)++;
    }
  }
  ASSERT_GT(interior, 100);
  ASSERT_GT(border, 100);

  const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
  ASSERT_FALSE(targets.empty());
  struct Unforce {
    ~Unforce() { hwy::SetSupportedTargetsForTest(0); }
  } unforce;
  for (int64_t t : targets) {
    SCOPED_TRACE(hwy::TargetName(t));
    hwy::SetSupportedTargetsForTest(t);
    std::vector<uint8_t> got = frame;
    for (size_t r = 0; r < rows.size(); ++r) {
      le::simd::pasteLanczos8Row(rgbx.data(), side, mask.data(), lanczos.data(), bilinear.data(),
                                 rows[r].colU.data(), rows[r].colV.data(), rows[r].rowU, rows[r].rowV, x0, x1,
                                 &got[r * W * 3]);
    }
    size_t bad = 0, first = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] != expect[i] && bad++ == 0) first = i;
    }
    EXPECT_EQ(bad, 0u) << "first at row " << first / (W * 3) << " column " << (first % (W * 3)) / 3 << ": "
                       << int(got[first]) << " != " << int(expect[first]);
  }
}

}  // namespace
