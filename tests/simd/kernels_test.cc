// Every kernel, forced onto each target this build compiled that the processor
// can run, against plain scalar references written here from the formulas.
// Results must match byte for byte on every target.
#include <sys/mman.h>
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <hwy/targets.h>
#include <hwy/tests/hwy_gtest.h>

#include "le/simd/gridsample.h"
#include "le/simd/simd.h"

namespace {

uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
float floatOf(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// ---- references -------------------------------------------------------------

// binary32 -> binary16, round to nearest even, by scaling in double (exact)
// and rounding with nearbyint.
uint16_t refToHalf(float x, bool nanToInf = false) {
  const uint32_t b = bitsOf(x);
  const uint16_t sign = (b >> 31) ? 0x8000 : 0;
  if (std::isnan(x)) return nanToInf ? (sign | 0x7c00) : (sign | 0x7c00 | 0x200 | ((b & 0x7fffff) >> 13));
  const double a = std::fabs(static_cast<double>(x));
  if (a < 0x1p-14) return sign | static_cast<uint16_t>(std::nearbyint(a * 0x1p24));  // 1024 is the first normal
  if (std::isinf(x) || a >= 65520.0) return sign | 0x7c00;
  int ex;
  std::frexp(a, &ex);  // a = f * 2^ex, f in [0.5, 1)
  int e = ex - 1;
  double m = std::nearbyint(std::ldexp(a, 10 - e));  // in [1024, 2048]
  if (m == 2048.0) {
    m = 1024.0;
    ++e;
  }
  if (e + 15 >= 31) return sign | 0x7c00;
  return sign | static_cast<uint16_t>(((e + 15) << 10) | (static_cast<int>(m) - 1024));
}

// binary16 -> binary32 bits, exact; NaN payload moved up 13 bits.
uint32_t refFromHalf(uint16_t h) {
  const uint32_t sign = (h & 0x8000u) << 16;
  const int e = (h >> 10) & 0x1f;
  const int m = h & 0x3ff;
  if (e == 31) return sign | 0x7f800000u | (static_cast<uint32_t>(m) << 13);
  const double v = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
  return sign | bitsOf(static_cast<float>(v));
}

float refH(float x) { return floatOf(refFromHalf(refToHalf(x))); }
float refHalfValue(uint16_t h) { return floatOf(refFromHalf(h)); }

float refDistance(const uint16_t* a, const uint16_t* b, size_t n, size_t i) {
  float t[3];
  for (size_t c = 0; c < 3; ++c) t[c] = refH(std::fabs(refHalfValue(a[c * n + i]) - refHalfValue(b[c * n + i])));
  const float s = t[0] + t[1] + t[2];
  return refH(s / 3.0f);
}

// ---- fixtures ---------------------------------------------------------------

// A buffer whose last byte sits just before an unreadable page, so that any
// read past the end faults.
class Guarded {
 public:
  explicit Guarded(size_t size) : size_(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    span_ = (size + page - 1) / page * page + page;
    base_ = static_cast<uint8_t*>(mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + span_ - page, page, PROT_NONE);
    data_ = base_ + span_ - page - size;
  }
  ~Guarded() { munmap(base_, span_); }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  uint8_t* data() { return data_; }

 private:
  size_t size_, span_;
  uint8_t* base_;
  uint8_t* data_;
};

// Floats that exercise every branch of the rounding: each half value, the
// midpoints to its neighbours and one binary32 step either side, specials.
std::vector<float> halfBoundaryFloats() {
  std::vector<float> v;
  for (uint32_t h = 0; h < 0x7c00; ++h) {
    const float lo = refHalfValue(static_cast<uint16_t>(h));
    const float hi = h + 1 == 0x7c00 ? 65536.0f : refHalfValue(static_cast<uint16_t>(h + 1));
    const float mid = (lo + hi) / 2;  // exact: 12 significant bits
    for (float x : {lo, mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1e9f)}) {
      v.push_back(x);
      v.push_back(-x);
    }
  }
  std::mt19937 rng(7);
  for (int i = 0; i < (1 << 18); ++i) v.push_back(floatOf(rng()));
  return v;
}

const std::vector<uint32_t>& specialFloatBits() {
  static const std::vector<uint32_t> s = {
      0x00000000, 0x80000000, 0x3f800000, 0xbf800000, 0x477ff000,  // 65520
      0x477fe000,                                                  // 65504
      0x477fefff, 0x47800000, 0x7f7fffff, 0x7f800000, 0xff800000, 0x7fc00000, 0xffc00000,
      0x7f800001, 0x7fbfffff, 0x7fe00000, 0xffffffff, 0x33000000,  // 2^-25: tie to 0
      0x33000001, 0xb3000001, 0x33400000, 0x33c00000, 0x387fc000, 0x387fe000, 0x387ff000,
      0x387fffff, 0x38800000, 0x00000001, 0x807fffff, 0x3eaaaaab, 0x3f000000, 0x3f7ff000,
      0x3f801000, 0x3f803000, 0x38000000, 0x37ffffff, 0x33800000,
  };
  return s;
}

// ---- per-target suite -------------------------------------------------------

class Kernels : public hwy::TestWithParamTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(Kernels);

TEST_P(Kernels, TargetNamesTheForcedTarget) {
  le::simd::f32ToF16(nullptr, nullptr, 0);  // dispatch once, as callers do
  EXPECT_STREQ(le::simd::target(), hwy::TargetName(GetParam()));
  // Every target of this suite is one the kernels were compiled for.
  EXPECT_STREQ(le::simd::dispatchTarget(), hwy::TargetName(GetParam()));
}

TEST_P(Kernels, F32ToF16) {
  // Documented cases.
  struct Case {
    float x;
    uint16_t want;
  } cases[] = {{65520.0f, 0x7c00}, {65504.0f, 0x7bff}, {0x1p-25f, 0x0000}, {floatOf(0x7fc00000), 0x7e00},
               {-0x1p-24f, 0x8001}, {1.0f, 0x3c00}};
  for (const auto& c : cases) {
    uint16_t got = 0xdead;
    le::simd::f32ToF16(&c.x, &got, 1);
    EXPECT_EQ(got, c.want) << std::hexfloat << c.x;
  }

  // Every rounding branch, whole array (vector body) and then every length
  // up to a few vectors over the specials (tails).
  const auto xs = halfBoundaryFloats();
  std::vector<uint16_t> got(xs.size() + 1, 0xdead);
  le::simd::f32ToF16(xs.data(), got.data(), xs.size());
  size_t bad = 0;
  for (size_t i = 0; i < xs.size(); ++i) {
    if (got[i] != refToHalf(xs[i]) && bad++ < 8)
      ADD_FAILURE() << std::hex << "0x" << bitsOf(xs[i]) << " -> 0x" << got[i] << " want 0x" << refToHalf(xs[i]);
  }
  EXPECT_EQ(got.back(), 0xdead);

  std::vector<float> sp;
  for (uint32_t b : specialFloatBits()) sp.push_back(floatOf(b));
  for (size_t len = 0; len <= sp.size(); ++len) {
    std::vector<uint16_t> out(len + 1, 0xbeef);
    le::simd::f32ToF16(sp.data(), out.data(), len);
    for (size_t i = 0; i < len; ++i)
      ASSERT_EQ(out[i], refToHalf(sp[i])) << std::hex << "len " << len << " bits 0x" << bitsOf(sp[i]);
    EXPECT_EQ(out[len], 0xbeef);
  }
}

TEST_P(Kernels, F16ToF32Exhaustive) {
  std::vector<uint16_t> all(65536);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
  std::vector<float> out(all.size());
  for (size_t skip : {0, 1, 5}) {  // vector body and tails at different phases
    std::fill(out.begin(), out.end(), 0.0f);
    le::simd::f16ToF32(all.data() + skip, out.data(), all.size() - skip);
    for (size_t i = 0; i + skip < all.size(); ++i)
      ASSERT_EQ(bitsOf(out[i]), refFromHalf(all[i + skip])) << std::hex << "half 0x" << all[i + skip];
  }
  uint16_t one = 0x0001;
  float f;
  le::simd::f16ToF32(&one, &f, 1);
  EXPECT_EQ(f, 0x1p-24f);
}

TEST_P(Kernels, Rgb8ToPlanarF16) {
  const uint8_t px[3] = {255, 0, 128};
  uint16_t planes[3];
  le::simd::rgb8ToPlanarF16(px, planes, 1, 1);
  EXPECT_EQ(planes[0], 0x3c00);
  EXPECT_EQ(planes[1], 0x0000);
  EXPECT_EQ(planes[2], 0x3804);

  for (size_t n : {1, 3, 7, 16, 17, 100, 771}) {
    const size_t stride = n + 5;
    Guarded src(3 * n);
    for (size_t i = 0; i < 3 * n; ++i) src.data()[i] = static_cast<uint8_t>(i * 37 + i / 3);
    std::vector<uint16_t> dst(3 * stride, 0xbeef);
    le::simd::rgb8ToPlanarF16(src.data(), dst.data(), stride, n);
    for (size_t c = 0; c < 3; ++c) {
      for (size_t i = 0; i < stride; ++i) {
        const uint16_t want = i < n ? refToHalf(static_cast<float>(src.data()[3 * i + c]) / 255.0f) : 0xbeef;
        ASSERT_EQ(dst[c * stride + i], want) << "n " << n << " plane " << c << " pixel " << i;
      }
    }
  }
}

void refYuvRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int step, uint8_t* rgb) {
  auto clamp = [](int32_t x) { return static_cast<uint8_t>(std::min(255, std::max(0, x))); };
  for (int x = 0; x < width; ++x) {
    const int k = (x / 2) * step;
    const int32_t C = 298 * (y[x] - 16) + 128, D = u[k] - 128, E = v[k] - 128;
    rgb[3 * x + 0] = clamp((C + 409 * E) >> 8);
    rgb[3 * x + 1] = clamp((C - 100 * D - 208 * E) >> 8);
    rgb[3 * x + 2] = clamp((C + 516 * D) >> 8);
  }
}

TEST_P(Kernels, Yuv420RowToRgb24) {
  // Black and white of limited range.
  const uint8_t ys[2] = {16, 235}, uv[2] = {128, 128};
  uint8_t rgb[6];
  le::simd::yuv420RowToRgb24(ys, uv, uv + 1, 2, 2, rgb);
  EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 6), (std::vector<uint8_t>{0, 0, 0, 255, 255, 255}));

  std::mt19937 rng(3);
  const uint8_t extremes[] = {0, 1, 16, 17, 127, 128, 129, 235, 236, 254, 255};
  for (int step : {1, 2, 3}) {
    for (int width : {1, 2, 3, 5, 8, 15, 16, 17, 31, 33, 64, 67, 1281}) {
      // Exactly the bytes the row uses, each buffer ending at an unreadable page.
      const int chroma = ((width - 1) / 2) * step + 1;
      Guarded y(width), u(chroma), v(chroma), uv(chroma + 1);
      auto pick = [&] { return static_cast<uint8_t>((rng() & 1) ? extremes[rng() % 11] : rng()); };
      for (int i = 0; i < width; ++i) y.data()[i] = pick();
      for (int i = 0; i < chroma; ++i) u.data()[i] = pick(), v.data()[i] = pick();
      for (int i = 0; i <= chroma; ++i) uv.data()[i] = pick();
      auto check = [&](const uint8_t* up, const uint8_t* vp, const char* what) {
        std::vector<uint8_t> got(3 * width + 3, 0xaa), want(3 * width + 3, 0xaa);
        le::simd::yuv420RowToRgb24(y.data(), up, vp, width, step, got.data());
        refYuvRow(y.data(), up, vp, width, step, want.data());
        EXPECT_EQ(got, want) << what << " step " << step << " width " << width;
      };
      check(u.data(), v.data(), "separate planes");
      if (step == 2) check(uv.data(), uv.data() + 1, "interleaved UV");
    }
  }
}

struct ConvShape {
  int batch, cin, h, w, cout;
};

void refConv(const std::vector<float>& in, const ConvShape& s, const std::vector<float>& wt,
             const std::vector<float>& bias, std::vector<float>& out, int begin, int end) {
  for (int j = begin; j < end; ++j) {
    const int n = j / s.cout, co = j % s.cout;
    for (int y = 0; y < s.h; ++y) {
      for (int x = 0; x < s.w; ++x) {
        float acc = 0.0f;
        for (int ky = 0; ky < 3; ++ky) {
          for (int kx = 0; kx < 3; ++kx) {
            const int yy = y + ky - 1, xx = x + kx - 1;
            if (yy < 0 || yy >= s.h || xx < 0 || xx >= s.w) continue;
            for (int ci = 0; ci < s.cin; ++ci) {
              const float p = wt[((co * s.cin + ci) * 3 + ky) * 3 + kx];
              const float q = in[((n * s.cin + ci) * s.h + yy) * s.w + xx];
              acc = acc + p * q;
            }
          }
        }
        out[(j * s.h + y) * s.w + x] = acc + bias[co];
      }
    }
  }
}

TEST_P(Kernels, Conv3x3Range) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> val(-2.0f, 2.0f);
  const ConvShape shapes[] = {{1, 1, 1, 1, 1}, {1, 3, 1, 1, 2},  {2, 3, 5, 7, 4},    {1, 2, 3, 1, 2}, {1, 1, 1, 9, 1},
                              {1, 4, 9, 37, 3}, {1, 2, 4, 70, 2}, {1, 1, 2, 135, 1}, {3, 5, 6, 18, 2},
                              {2, 7, 3, 64, 2}};
  for (const auto& s : shapes) {
    std::vector<float> in(static_cast<size_t>(s.batch) * s.cin * s.h * s.w), wt(s.cout * s.cin * 9), bias(s.cout);
    for (auto& x : in) x = val(rng);
    for (auto& x : wt) x = val(rng);
    for (auto& x : bias) x = val(rng);
    const int planes = s.batch * s.cout;
    const size_t outSize = static_cast<size_t>(planes) * s.h * s.w;
    // All planes in one call, then a middle range that must leave the rest alone.
    for (auto [begin, end] : {std::pair{0, planes}, std::pair{planes / 3, planes - planes / 3}}) {
      std::vector<float> got(outSize, -7.0f), want(outSize, -7.0f);
      le::simd::conv3x3Range(in.data(), s.batch, s.cin, s.h, s.w, wt.data(), bias.data(), s.cout, got.data(), begin,
                             end);
      refConv(in, s, wt, bias, want, begin, end);
      ASSERT_EQ(0, std::memcmp(got.data(), want.data(), outSize * sizeof(float)))
          << "shape " << s.batch << "x" << s.cin << "x" << s.h << "x" << s.w << " cout " << s.cout << " planes ["
          << begin << "," << end << ")";
    }
  }

  // A 1x1 image sees only the centre tap: the others are skipped, so even
  // infinite outer weights leave the result finite.
  const float inf = std::numeric_limits<float>::infinity();
  const float one = 3.0f, bias = 0.5f;
  float wt[9] = {inf, inf, inf, inf, 2.0f, inf, inf, inf, inf};
  float out = 0.0f;
  le::simd::conv3x3Range(&one, 1, 1, 1, 1, wt, &bias, 1, &out, 0, 1);
  EXPECT_EQ(out, 6.5f);

  float untouched = -1.0f;
  le::simd::conv3x3Range(&one, 1, 1, 1, 1, wt, &bias, 1, &untouched, 0, 0);
  EXPECT_EQ(untouched, -1.0f);
}

// Bilinear sampling with border padding, straight from the formula: the
// taps of the floor of the position, clamped, weights from the unclamped
// fractions, accumulated in the operator's order.
void refGridSample(const std::vector<float>& X, const std::vector<float>& grid, std::vector<float>& Y, int C, int H,
                   int W) {
  auto taps = [](float fl, int n, int& a, int& b) {
    if (!(fl >= 0.0f)) a = b = 0;
    else if (fl >= float(n - 1)) a = b = n - 1;
    else a = int(fl), b = a + 1;
  };
  const size_t plane = size_t(H) * W;
  for (size_t i = 0; i < plane; ++i) {
    const float ix = (grid[2 * i] + 1.0f) * 0.5f * float(W) - 0.5f;
    const float iy = (grid[2 * i + 1] + 1.0f) * 0.5f * float(H) - 0.5f;
    const float fx = ix - std::floor(ix), fy = iy - std::floor(iy);
    int xa, xb, ya, yb;
    taps(std::floor(ix), W, xa, xb);
    taps(std::floor(iy), H, ya, yb);
    for (int c = 0; c < C; ++c) {
      const float* P = X.data() + c * plane;
      float v = (1.0f - fx) * (1.0f - fy) * P[ya * W + xa] + fx * (1.0f - fy) * P[ya * W + xb];
      v += fy * (1.0f - fx) * P[yb * W + xa];
      v += fx * fy * P[yb * W + xb];
      Y[c * plane + i] = v;
    }
  }
}

TEST_P(Kernels, GridSampleBand) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> val(-3.0f, 3.0f), pos(-1.3f, 1.3f);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // Widths below, at and past a run and a vector; specials at the edges of the
  // range and beyond it in every lane position.
  const int shapes[][3] = {{1, 1, 1}, {2, 3, 5}, {12, 17, 67}, {3, 2, 130}, {1, 40, 16}};
  const float specials[] = {-1.0f, 1.0f, 0.0f, -1.0f - 1e-7f, 1.0f + 1e-7f, inf, -inf, nan, 1e30f, -1e30f};
  for (const auto& sh : shapes) {
    const int C = sh[0], H = sh[1], W = sh[2];
    const size_t plane = size_t(H) * W;
    std::vector<float> X(C * plane), grid(2 * plane);
    for (auto& v : X) v = val(rng);
    for (size_t i = 0; i < grid.size(); ++i)
      grid[i] = i % 7 == 3 ? specials[(i / 7) % (sizeof specials / sizeof *specials)] : pos(rng);
    std::vector<float> want(C * plane), got(C * plane, -9.0f);
    refGridSample(X, grid, want, C, H, W);
    le::simd::gridSampleBand(X.data(), grid.data(), got.data(), C, H, W, 0, H);
    // Bits, except that a NaN may carry either operand's payload.
    auto same = [](float a, float b) { return bitsOf(a) == bitsOf(b) || (std::isnan(a) && std::isnan(b)); };
    for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same(got[i], want[i])) << C << "x" << H << "x" << W << " @" << i;
    // A band writes its rows only, clipped to the image.
    std::vector<float> band(C * plane, -9.0f);
    le::simd::gridSampleBand(X.data(), grid.data(), band.data(), C, H, W, H / 2, H + 5);
    for (int c = 0; c < C; ++c)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const size_t i = c * plane + size_t(y) * W + x;
          ASSERT_TRUE(same(band[i], y >= H / 2 ? want[i] : -9.0f)) << c << "," << y << "," << x;
        }
  }
}

TEST_P(Kernels, RetrieveTerms) {
  std::mt19937 rng(5);
  for (size_t n : {1, 2, 7, 16, 33, 1003}) {
    std::vector<uint16_t> a(3 * n), b(3 * n), wh(n);
    std::vector<float> w(n);
    for (size_t i = 0; i < 3 * n; ++i) {
      a[i] = refToHalf(std::ldexp(static_cast<float>(rng() % 2048), -static_cast<int>(rng() % 12)));
      b[i] = rng() & 0x7bff;  // any finite half, either sign
    }
    for (size_t i = 0; i < n; ++i) {
      w[i] = (i % 5 == 0) ? 0.0f : static_cast<float>(rng() % 1000) / 997.0f;
      wh[i] = refToHalf(w[i]);
    }
    // Under a zero weight, infinities and NaN must not reach the sum.
    if (n > 5) {
      a[5] = 0x7c00;
      b[n + 5] = 0xfc00;
      a[2 * n + 5] = 0x7e01;
    }
    for (auto [begin, end] : {std::pair<size_t, size_t>{0, n}, {n / 4, n - n / 3}, {n / 2, n / 2}}) {
      float want = 0.0f;
      for (size_t i = begin; i < end; ++i)
        if (w[i] != 0.0f) want = want + w[i] * refDistance(a.data(), b.data(), n, i);
      const float got = le::simd::retrieveTermExactRange(a.data(), b.data(), w.data(), n, begin, end);
      EXPECT_EQ(bitsOf(got), bitsOf(want)) << "n " << n << " [" << begin << "," << end << ") " << got << " vs " << want;
      if (begin == end) {
        EXPECT_EQ(bitsOf(got), 0u);
      }
      if (begin == 0 && end == n) {
        EXPECT_EQ(bitsOf(le::simd::retrieveTermExact(a.data(), b.data(), w.data(), n)), bitsOf(want));
      }
    }
    if (n > 5) {  // pooled has no zero-weight skip: move the non-finite pixel out of the way
      a[5] = a[n + 5] = a[2 * n + 5] = b[n + 5] = 0x3c00;
    }
    float want = 0.0f;
    for (size_t i = 0; i < n; ++i) want = want + refH(refHalfValue(wh[i]) * refDistance(a.data(), b.data(), n, i));
    const float got = le::simd::retrieveTermPooled(a.data(), b.data(), wh.data(), n);
    EXPECT_EQ(bitsOf(got), bitsOf(want)) << "pooled n " << n << " " << got << " vs " << want;
  }
}

#if defined(__x86_64__) || defined(__aarch64__)
// Flush-to-zero (and, on x86, denormals-are-zero) with rounding toward zero
// for the scope's lifetime.
class HostileFloatModes {
 public:
#if defined(__x86_64__)
  HostileFloatModes() : saved_(_mm_getcsr()) { _mm_setcsr((saved_ & ~0x6000u) | 0x8040u | 0x6000u); }
  ~HostileFloatModes() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
#else
  HostileFloatModes() {
    asm volatile("mrs %0, fpcr" : "=r"(saved_)::"memory");
    const uint64_t fz = 1u << 24, roundTowardZero = 3u << 22;
    asm volatile("msr fpcr, %0" ::"r"(saved_ | fz | roundTowardZero) : "memory");
  }
  ~HostileFloatModes() { asm volatile("msr fpcr, %0" ::"r"(saved_) : "memory"); }

 private:
  uint64_t saved_;
#endif
};

// Hosts and inference runtimes may switch on flush-to-zero, denormals-are-zero
// or another rounding mode; the half conversions must not notice.
TEST_P(Kernels, HalfConversionsIgnoreFloatingPointModes) {
  const auto xs = halfBoundaryFloats();
  std::vector<uint16_t> want(xs.size());
  for (size_t i = 0; i < xs.size(); ++i) want[i] = refToHalf(xs[i]);
  std::vector<uint16_t> halves(65536);
  for (size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<uint16_t>(i);

  std::vector<uint16_t> got(xs.size());
  std::vector<float> wide(halves.size());
  volatile float third;
  {
    HostileFloatModes modes;
    le::simd::f32ToF16(xs.data(), got.data(), xs.size());
    le::simd::f16ToF32(halves.data(), wide.data(), halves.size());
    volatile float three = 3.0f;
    third = 1.0f / three;
  }

  ASSERT_EQ(bitsOf(third), 0x3eaaaaaau) << "rounding mode did not take effect";
  EXPECT_EQ(got, want);
  for (size_t i = 0; i < halves.size(); ++i) ASSERT_EQ(bitsOf(wide[i]), refFromHalf(halves[i])) << std::hex << i;
}
#endif

// ---- target-independent -----------------------------------------------------

// Left to itself the library names the best target of the processor it runs
// on. The emulated runs say which processor that is (LE_EXPECT_TARGET); on real
// hardware there is nothing independent to compare with.
TEST(Target, NamesTheBestTargetOfTheProcessor) {
  const char* want = std::getenv("LE_EXPECT_TARGET");
  if (!want) GTEST_SKIP() << "LE_EXPECT_TARGET not set";
  hwy::SetSupportedTargetsForTest(0);
  EXPECT_STREQ(le::simd::target(), want);
}

// The reference itself, against the compiler's own binary16 conversion (GCC
// has no _Float16 in C++ on Arm before version 13; __fp16 is the same format).
#if defined(__aarch64__)
using CompilerHalf = __fp16;
#else
using CompilerHalf = _Float16;
#endif

TEST(HalfReference, AgreesWithCompilerFloat16) {
  for (float x : halfBoundaryFloats()) {
    if (std::isnan(x)) continue;
    const CompilerHalf h = static_cast<CompilerHalf>(x);
    uint16_t hb;
    std::memcpy(&hb, &h, 2);
    ASSERT_EQ(refToHalf(x), hb) << std::hexfloat << x;
    ASSERT_EQ(refFromHalf(hb), bitsOf(static_cast<float>(h)));
  }
}

TEST(ScalarHalf, NanBecomesInfinityAndRoundingMatches) {
  EXPECT_EQ(le::f32ToF16(floatOf(0x7fc00000)), 0x7c00);
  EXPECT_EQ(le::f32ToF16(floatOf(0xffc00001)), 0xfc00);
  for (uint32_t b : specialFloatBits()) EXPECT_EQ(le::f32ToF16(floatOf(b)), refToHalf(floatOf(b), true)) << std::hex << b;
  for (float x : halfBoundaryFloats()) ASSERT_EQ(le::f32ToF16(x), refToHalf(x, true)) << std::hexfloat << x;
}

TEST(ScalarHalf, HalfToFloatExhaustiveFromAlignedAndUnalignedBytes) {
  for (size_t offset : {0, 1}) {
    std::vector<uint8_t> bytes(2 + 2 * 65536);
    uint8_t* at = bytes.data() + (reinterpret_cast<uintptr_t>(bytes.data()) % 2 == offset % 2 ? 0 : 1);
    for (uint32_t h = 0; h < 65536; ++h) {
      const uint16_t v = static_cast<uint16_t>(h);
      std::memcpy(at + 2 * h, &v, 2);
    }
    std::vector<float> out(65536);
    le::halfToFloat(at, out.data(), out.size());
    for (uint32_t h = 0; h < 65536; ++h)
      ASSERT_EQ(bitsOf(out[h]), refFromHalf(static_cast<uint16_t>(h))) << std::hex << h << " offset " << offset;
  }
}

}  // namespace
