/*
 * Scalar reference for the paste kernels, used by the tests as the byte-exact oracle. It builds
 * 32-phase weight tables for Lanczos (8 taps), bilinear (2) and bicubic (4), a Gaussian unsharp
 * mask with reflect-101 borders, and a per-pixel sampler working in fixed point with 10 fractional
 * bits. composite inverts the affine placement, scales and sharpens each crop plane, and repacks
 * them: interleaved 4-float pixels for resampler 0, planar otherwise. It then samples every frame
 * pixel through samplePixel, which blends into the frame bytes in place.
 */
#include "tests/paste/reference.h"

#include <algorithm>
#include <cmath>

namespace le::test::ref {

std::vector<float> lanczosTable() {
  // Row p holds the 8 weights for phase p / 32, taps k = 0..7, at a distance of ph + 3 - k from
  // the sample point.
  std::vector<float> t(32 * 8, 0.0f);
  const double r = std::sqrt(2.0) / 2.0;
  const double A[8] = {1, -r, 0, r, -1, r, 0, -r};
  const double B[8] = {0, -r, 1, -r, 0, r, -1, r};
  for (int p = 0; p < 32; ++p) {
    const double ph = p / 32.0;
    // Only p = 0 takes this branch. Its tap 3 sits at distance 0, where the formula below would
    // divide by zero, so the row is the identity.
    if (ph < 1e-7) {
      t[p * 8 + 3] = 1.0f;
      continue;
    }
    const double theta = -(ph + 3) * M_PI / 4;
    double raw[8];
    double sum = 0;
    for (int k = 0; k < 8; ++k) {
      const double y = (ph + 3 - k) * M_PI / 4;
      // Each raw weight combines sin(theta) and cos(theta) with per-tap coefficients from A and B,
      // divided by y squared. The table test checks the normalised row against sinc(x) * sinc(x /
      // 4).
      raw[k] = (A[k] * std::sin(theta) + B[k] * std::cos(theta)) / (y * y);
      sum += raw[k];
    }
    // Dividing by the sum makes every row add to 1, so a flat image resamples to itself.
    for (int k = 0; k < 8; ++k) t[p * 8 + k] = static_cast<float>(raw[k] / sum);
  }
  return t;
}

std::vector<float> bilinearTable() {
  std::vector<float> t(64);
  for (int p = 0; p < 32; ++p) {
    // Each pair is (1 - t, t) for t = p / 32.
    t[2 * p] = 1.0f - p / 32.0f;
    t[2 * p + 1] = p / 32.0f;
  }
  return t;
}

std::vector<float> bicubicTable() {
  std::vector<float> t(128);
  // The inner branch of cubic convolution with a = -0.75: (a + 2) x^3 - (a + 3) x^2 + 1.
  auto near = [](double x) { return (1.25 * x - 2.25) * x * x + 1; };
  for (int p = 0; p < 32; ++p) {
    const double x = p / 32.0;
    // The outer branch, taken at distance x + 1 for the tap one before the sample.
    const float w0 = static_cast<float>(((-0.75 * (x + 1) + 3.75) * (x + 1) - 6) * (x + 1) + 3);
    const float w1 = static_cast<float>(near(x));
    const float w2 = static_cast<float>(near(1 - x));
    t[4 * p] = w0;
    t[4 * p + 1] = w1;
    t[4 * p + 2] = w2;
    // The last tap takes the remainder, so the four weights sum to exactly 1 in float.
    t[4 * p + 3] = 1.0f - w0 - w1 - w2;
  }
  return t;
}

std::vector<float> gaussTaps(int ksize, float sigma) {
  std::vector<double> raw;
  double sum = 0;
  // Taps are centred on (ksize - 1) / 2. Normalising in double before the cast to float gives
  // weights that sum to 1.
  const double half = (ksize - 1) / 2.0;
  for (int i = 0; i < ksize; ++i) {
    raw.push_back(std::exp(-((i - half) * (i - half)) / (2.0 * sigma * sigma)));
    sum += raw.back();
  }
  std::vector<float> g;
  for (double v : raw) g.push_back(static_cast<float>(v / sum));
  return g;
}

std::vector<float> unsharp(const std::vector<float>& plane, int side, int ksize, float sigma, float amount) {
  const std::vector<float> g = gaussTaps(ksize, sigma);
  const int half = ksize / 2;
  // Reflect-101, one reflection only: -1 maps to 1 and side maps to side - 2. This holds while
  // half <= side - 1, which the constructor's limit ksize <= 2*side-1 keeps.
  auto mirror = [side](int i) {
    if (i < 0) i = -i;
    if (i >= side) i = 2 * (side - 1) - i;
    return i;
  };
  // Blur rows first (in the padded frame), then columns.
  const int P = side + ksize - 1;
  // Padded row r is image row r - half, mirrored. Column pass output y then reads padded rows
  // y..y+ksize-1, which are image rows y-half..y+half.
  std::vector<float> rows(static_cast<size_t>(P) * side);
  for (int r = 0; r < P; ++r) {
    for (int x = 0; x < side; ++x) {
      float acc = 0.0f;
      for (int k = 0; k < ksize; ++k) acc += g[k] * plane[mirror(r - half) * side + mirror(x + k - half)];
      rows[r * side + x] = acc;
    }
  }
  std::vector<float> out(plane.size());
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      float acc = 0.0f;
      for (int k = 0; k < ksize; ++k) acc += g[k] * rows[(y + k) * side + x];
      const float p = plane[y * side + x];
      // Sharpening is p + amount * (p - blur), clamped to 0..255. With amount 0 or ksize 1 it
      // reduces to a clamp of p.
      out[y * side + x] = std::clamp((1 + amount) * p - amount * acc, 0.0f, 255.0f);
    }
  }
  return out;
}

void samplePixel(int resampler, const float* crop, int side, const uint8_t* mask, int64_t U, int64_t V,
                 uint8_t* px) {
  static const std::vector<float> L = lanczosTable(), BL = bilinearTable(), BC = bicubicTable();
  // Arithmetic shifts floor toward minus infinity, so U = -496 gives ix = -1 rather than 0.
  const int64_t ix = U >> 10, iy = V >> 10;  // floor
  // Bits 5..9 of U select one of 32 phases, each 32 units of 1/1024 wide.
  const int fx = static_cast<int>((U >> 5) & 31), fy = static_cast<int>((V >> 5) & 31);
  // A pixel up to one crop pixel left of or above the crop still blends, because its neighbour at
  // ix + 1 or iy + 1 may lie inside.
  if (ix < -1 || ix >= side || iy < -1 || iy >= side) return;
  auto inside = [side](int64_t x, int64_t y) { return x >= 0 && x < side && y >= 0 && y < side; };
  // Mask samples outside the crop count as 0, so alpha fades to nothing across the border ring.
  auto m = [&](int64_t x, int64_t y) -> float { return inside(x, y) ? mask[y * side + x] : 0.0f; };
  const float wx0 = BL[2 * fx], wx1 = BL[2 * fx + 1], wy0 = BL[2 * fy], wy1 = BL[2 * fy + 1];
  const float level = (wx1 * m(ix + 1, iy + 1) + wx0 * m(ix, iy + 1)) * wy1 + (wx1 * m(ix + 1, iy) + wx0 * m(ix, iy)) * wy0;
  // Rounded to a whole mask level before scaling. Zero alpha leaves the pixel unchanged.
  const float alpha = std::rint(level) / 255.0f;
  if (alpha <= 0) return;

  for (int c = 0; c < 3; ++c) {
    const size_t plane = static_cast<size_t>(side) * side;
    auto value = [&](int64_t x, int64_t y) {
      // Resampler 0 reads interleaved 4-float pixels; the others read planar channels.
      return resampler == 0 ? crop[(y * side + x) * 4 + c] : crop[c * plane + y * side + x];
    };
    float s = 0;
    if (resampler == 2) {
      auto v = [&](int64_t x, int64_t y) { return inside(x, y) ? value(x, y) : 0.0f; };
      s = (wx1 * v(ix + 1, iy + 1) + wx0 * v(ix, iy + 1)) * wy1 + (wx1 * v(ix + 1, iy) + wx0 * v(ix, iy)) * wy0;
    } else {
      // Lanczos covers ix-3..ix+4 and bicubic ix-1..ix+2. Taps outside the crop are skipped, so
      // they add nothing.
      const int n = resampler == 0 ? 8 : 4, back = resampler == 0 ? 3 : 1;
      const float* wx = resampler == 0 ? &L[8 * fx] : &BC[4 * fx];
      const float* wy = resampler == 0 ? &L[8 * fy] : &BC[4 * fy];
      for (int k = 0; k < n; ++k) {
        float row = 0;
        bool any = false;
        for (int j = 0; j < n; ++j) {
          if (!inside(ix - back + j, iy - back + k)) continue;
          row += wx[j] * value(ix - back + j, iy - back + k);
          any = true;
        }
        if (any) s += wy[k] * row;
      }
    }
    const float o = std::clamp(px[c] * (1 - alpha) + s * alpha, 0.0f, 255.0f);
    // The blend is clamped and then truncated, never rounded.
    px[c] = static_cast<uint8_t>(std::trunc(o));
  }
}

void composite(const Params& p, const std::vector<uint8_t>& mask, const float* crop, float scale,
               const std::array<float, 6>& M, uint8_t* rgb, int W, int H) {
  const double a = M[0], b = M[1], c = M[2], d = M[3], e = M[4], f = M[5];
  const double det = a * e - b * d;
  // A singular transform has no inverse, so the frame is left as it was.
  if (det == 0) return;
  const double inv = 1 / det;
  const double ub = -b * inv, va = a * inv;
  // uBase and vBase are the inverse transform's translation: with the inverse matrix inv * {e, -b;
  // -d, a}, they equal minus that matrix applied to (c, f).
  const double uBase = -(c * e * inv + f * (-b * inv));
  const double vBase = -(c * (-d * inv) + f * a * inv);

  const int side = p.side;
  const size_t n = static_cast<size_t>(side) * side;
  std::vector<float> planes[3];
  for (int ch = 0; ch < 3; ++ch) {
    std::vector<float> pl(n);
    for (size_t i = 0; i < n; ++i) pl[i] = crop[ch * n + i] * scale;
    planes[ch] = unsharp(pl, side, p.ksize, p.sigma, p.amount);
  }
  std::vector<float> src;
  if (p.resampler == 0) {
    src.assign(4 * n, 0.0f);
    for (size_t i = 0; i < n; ++i)
      for (int ch = 0; ch < 3; ++ch) src[4 * i + ch] = planes[ch][i];
  } else {
    for (auto& pl : planes) src.insert(src.end(), pl.begin(), pl.end());
  }

  for (int Y = 0; Y < H; ++Y) {
    // The extra 16, half a phase step, makes the floor at >> 5 round to the nearest phase. For
    // example, u = 5.5 gives U = 5648, so ix = 5 and the phase is 16.
    const int64_t rowU = std::llrint((Y * ub + uBase) * 1024) + 16;
    const int64_t rowV = std::llrint((Y * va + vBase) * 1024) + 16;
    for (int X = 0; X < W; ++X) {
      // Column steps along X are e / det for U and -d / det for V, each rounded separately and
      // added to the row start.
      const int64_t U = rowU + std::llrint(X * e * inv * 1024);
      const int64_t V = rowV + std::llrint(X * (-d * inv) * 1024);
      samplePixel(p.resampler, src.data(), side, mask.data(), U, V, rgb + (static_cast<size_t>(Y) * W + X) * 3);
    }
  }
}

}  // namespace le::test::ref
