#include "le/paste/paste.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

#include "le/base/log.h"
#include "le/paste/blur.h"
#include "le/paste/pixel.h"
#include "le/pool/pool.h"
#include "le/simd/simd.h"
#include "le/usage/counters.h"

namespace le {

namespace {

constexpr int kMaxSide = 1024;
constexpr int kGrain = 64;
constexpr double kFixedOne = 1024.0;  // 1 << paste::kFracBits
constexpr int32_t kHalfPhase = 16;    // half of a 1/32 step, in fixed point

std::string fmtFloat(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
  return buf;
}

// Reflect-101 index into [0, side): -1 -> 1, side -> side - 2 (the edge
// sample is not repeated). Valid for |v| < 2*side - 1.
inline int reflect101(int v, int side) {
  v = std::abs(v);
  return v >= side ? 2 * (side - 1) - v : v;
}

// Rounds to nearest (ties to even) and reduces modulo 2^32. The caller keeps
// |v| below 2^52, where a double still holds the exact integer.
inline int32_t fixedTerm(double v) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(std::nearbyint(v))));
}

// An integer switch, parsed as strtol does; false when unset.
bool envLong(const char* name, long* out) {
  const char* s = std::getenv(name);
  if (!s) return false;
  *out = std::strtol(s, nullptr, 10);
  return true;
}

// The inner loop works on 32-bit positions with 10 fractional bits. A
// transform that shrinks the crop to about a pixel or less maps the paste box
// onto crop positions beyond that range (or makes the row and column terms
// too large to hold exactly); such a paste covers nothing visible and is
// skipped like a singular one instead of producing wrapped positions.
struct InverseMap {
  double eInv, dInvNeg, ub, va, uBase, vBase;
  bool fitsFixedPoint(double e, double inv, int x0, int x1, int y0, int y1) const {
    const double termLimit = 0x1p52, posLimit = 0x1p30;
    for (int X : {x0, x1}) {
      if (!(std::fabs(X * e * inv * kFixedOne) < termLimit)) return false;
      if (!(std::fabs(X * dInvNeg * kFixedOne) < termLimit)) return false;
    }
    for (int Y : {y0, y1}) {
      if (!(std::fabs((Y * ub + uBase) * kFixedOne) < termLimit)) return false;
      if (!(std::fabs((Y * va + vBase) * kFixedOne) < termLimit)) return false;
      for (int X : {x0, x1}) {
        if (!(std::fabs((X * eInv + Y * ub + uBase) * kFixedOne) < posLimit)) return false;
        if (!(std::fabs((X * dInvNeg + Y * va + vBase) * kFixedOne) < posLimit)) return false;
      }
    }
    return true;
  }
};

std::once_flag gLogOnce;

}  // namespace

Paste::Paste(std::vector<uint8_t> mask, int side, const Unsharp& unsharp)
    : side_(side), ksize_(unsharp.ksize), padded_(0), amount_(unsharp.amount), resampler_(0), mask_(std::move(mask)) {
  if (static_cast<int64_t>(mask_.size()) != static_cast<int64_t>(side) * side) {
    throw std::runtime_error("paste: mask size");
  }
  if (ksize_ % 2 == 0) throw std::runtime_error("paste: ksize must be odd");
  // Mirrored padding reaches half a kernel into the crop; a Gaussian needs a width.
  if (ksize_ < 1 || static_cast<int64_t>(ksize_) > 2 * static_cast<int64_t>(side) - 1) {
    throw std::runtime_error("paste: ksize must be between 1 and 2*side-1 (ksize=" + std::to_string(ksize_) +
                             ", side=" + std::to_string(side) + ")");
  }
  if (!(unsharp.sigma > 0.0f)) {
    throw std::runtime_error("paste: sigma must be > 0 (sigma=" + fmtFloat(unsharp.sigma) + ")");
  }
  // A non-finite strength turns every sharpened value into NaN, which no
  // clamp brings back to a byte.
  if (!std::isfinite(unsharp.amount)) {
    throw std::runtime_error("paste: amount must be finite (amount=" + fmtFloat(unsharp.amount) + ")");
  }

  long v = 0;
  if (envLong("LE_PASTE_FAST", &v)) resampler_ = (v == 1 || v == 2) ? static_cast<int>(v) : 0;
  if (envLong("LE_PASTE_KSIZE", &v) && v >= 3 && v % 2 == 1 && v <= ksize_) ksize_ = static_cast<int>(v);
  padded_ = side_ + ksize_ - 1;

  // Gaussian: in double, normalised to sum 1, stored as float.
  {
    const double half = (ksize_ - 1) / 2.0;
    const double sigma = unsharp.sigma;
    std::vector<double> raw(static_cast<size_t>(ksize_));
    double sum = 0.0;
    for (int i = 0; i < ksize_; ++i) {
      const double x = i - half;
      raw[i] = std::exp(-(x * x) / (2.0 * sigma * sigma));
      sum += raw[i];
    }
    gauss_.resize(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) gauss_[i] = static_cast<float>(raw[i] / sum);
  }

  // Lanczos a = 4: sinc(x)*sinc(x/4) at x = t + 3 - k. The eight sines share
  // one angle up to multiples of pi/4, so one sin/cos pair serves all taps.
  lanczos_.assign(paste::kPhases * 8, 0.0f);
  {
    const double r = std::sqrt(2.0) / 2.0;
    const double A[8] = {1, -r, 0, r, -1, r, 0, -r};
    const double B[8] = {0, -r, 1, -r, 0, r, -1, r};
    for (int p = 0; p < paste::kPhases; ++p) {
      float* w = &lanczos_[8 * p];
      const double t = p / static_cast<double>(paste::kPhases);
      if (t < 1e-7) {
        w[3] = 1.0f;
        continue;
      }
      const double th0 = -(t + 3.0) * M_PI / 4.0;
      const double s0 = std::sin(th0), c0 = std::cos(th0);
      double raw[8], sum = 0.0;
      for (int k = 0; k < 8; ++k) {
        const double y = (t + 3.0 - k) * M_PI / 4.0;
        raw[k] = (A[k] * s0 + B[k] * c0) / (y * y);
        sum += raw[k];
      }
      for (int k = 0; k < 8; ++k) w[k] = static_cast<float>(raw[k] / sum);
    }
  }

  bilinear_.resize(paste::kPhases * 2);
  bicubic_.resize(paste::kPhases * 4);
  for (int p = 0; p < paste::kPhases; ++p) {
    const float t = static_cast<float>(p) / paste::kPhases;
    bilinear_[2 * p] = 1.0f - t;
    bilinear_[2 * p + 1] = t;
    // Keys cubic, A = -0.75.
    const double x = p / static_cast<double>(paste::kPhases);
    const float w0 = static_cast<float>(((-0.75 * (x + 1) + 3.75) * (x + 1) - 6) * (x + 1) + 3);
    const float w1 = static_cast<float>((1.25 * x - 2.25) * x * x + 1);
    const double y = 1 - x;
    const float w2 = static_cast<float>((1.25 * y - 2.25) * y * y + 1);
    float* w = &bicubic_[4 * p];
    w[0] = w0;
    w[1] = w1;
    w[2] = w2;
    w[3] = 1.0f - w0 - w1 - w2;
  }

  const size_t n = static_cast<size_t>(side_) * side_;
  const size_t pn = static_cast<size_t>(padded_) * padded_;
  for (auto& pl : planes_) pl.assign(n, 0.0f);
  pad_.assign(pn, 0.0f);
  blur_.assign(pn, 0.0f);
  rgbx_.assign(4 * n, 0.0f);
}

Paste::~Paste() = default;

void Paste::composite(const float* crop, float scale, const float* M, uint8_t* rgb, int W, int H) {
  usage::add(usage::Counter::framesPasted);  // a frame without a placement goes out as the driver's
  for (int i = 0; i < 6; ++i) {
    if (!std::isfinite(M[i])) return;  // no placement to speak of
  }
  const double a = M[0], b = M[1], c = M[2], d = M[3], e = M[4], f = M[5];
  const double det = a * e - b * d;
  if (det == 0.0) return;

  // Paste box: the crop square widened by the Lanczos support, in the frame.
  double minX = 1e30, maxX = -1e30, minY = 1e30, maxY = -1e30;
  const double lo = -4.0, hi = side_ + 3.0;
  const double corners[4][2] = {{lo, lo}, {hi, lo}, {lo, hi}, {hi, hi}};
  for (const auto& q : corners) {
    const double X = a * q[0] + b * q[1] + c;
    const double Y = d * q[0] + e * q[1] + f;
    minX = std::min(minX, X);
    maxX = std::max(maxX, X);
    minY = std::min(minY, Y);
    maxY = std::max(maxY, Y);
  }
  const double bx0 = std::max(std::floor(minX), 0.0), bx1 = std::min(std::ceil(maxX), W - 1.0);
  const double by0 = std::max(std::floor(minY), 0.0), by1 = std::min(std::ceil(maxY), H - 1.0);
  if (bx0 > bx1 || by0 > by1) return;
  const int x0 = static_cast<int>(bx0), x1 = static_cast<int>(bx1);
  const int y0 = static_cast<int>(by0), y1 = static_cast<int>(by1);

  const double inv = 1.0 / det;
  InverseMap im;
  im.eInv = e * inv;
  im.dInvNeg = -d * inv;
  im.ub = -b * inv;
  im.va = a * inv;
  im.uBase = -(c * e * inv + f * (-b * inv));
  im.vBase = -(c * (-d * inv) + f * a * inv);
  if (!im.fitsFixedPoint(e, inv, x0, x1, y0, y1)) return;

  const size_t cols = static_cast<size_t>(x1 - x0) + 1;
  if (colU_.size() < cols) {
    colU_.resize(cols);
    colV_.resize(cols);
  }
  for (size_t i = 0; i < cols; ++i) {
    const double X = x0 + static_cast<double>(i);
    colU_[i] = fixedTerm(X * e * inv * kFixedOne);
    colV_[i] = fixedTerm(X * im.dInvNeg * kFixedOne);
  }

  std::call_once(gLogOnce, [&] {
    le::logf("[le-paste] executor=%s (side=%d, ksize=%d, threads=%d) \u2014 1080p composite\n", "cpu", side_, ksize_,
             pool::threads());
  });

  fillPlanes(crop, scale);
  for (auto& pl : planes_) unsharpPlane(pl);
  compositeTail(rgb, W, x0, x1, y0, y1, im.ub, im.va, im.uBase, im.vBase);
}

void Paste::fillPlanes(const float* crop, float scale) {
  const size_t n = static_cast<size_t>(side_) * side_;
  for (int c = 0; c < 3; ++c) {
    const float* src = crop + c * n;
    float* dst = planes_[c].data();
    for (size_t i = 0; i < n; ++i) dst[i] = src[i] * scale;
  }
}

void Paste::unsharpPlane(std::vector<float>& plane) {
  if (plane.size() != static_cast<size_t>(side_) * side_) throw std::runtime_error("paste: plane size");
  const int side = side_, half = ksize_ / 2, P = padded_, K = ksize_;
  const size_t Pz = static_cast<size_t>(P);
  const float* src = plane.data();
  float* pad = pad_.data();
  float* blur = blur_.data();
  const float* g = gauss_.data();

  pool::parallelRange(Pz, kGrain, [&](size_t r0, size_t r1) {
    for (size_t r = r0; r < r1; ++r) {
      const float* srow = src + static_cast<size_t>(reflect101(static_cast<int>(r) - half, side)) * side;
      float* drow = pad + r * Pz;
      // Mirrored margins either side of a straight copy of the row.
      for (int j = 0; j < half; ++j) drow[j] = srow[reflect101(j - half, side)];
      std::copy(srow, srow + side, drow + half);
      for (int j = half + side; j < P; ++j) drow[j] = srow[reflect101(j - half, side)];
    }
  });

  // Horizontal pass over the flattened padded plane, tap by tap in order;
  // positions whose window wraps into the next row are never read.
  const size_t total = Pz * Pz - static_cast<size_t>(K - 1);
  std::fill(blur + total, blur + Pz * Pz, 0.0f);
  pool::parallelRange(total, kGrain, [&](size_t i0, size_t i1) {
    paste::gaussSum(pad + i0, 1, g, K, blur + i0, i1 - i0);
  });

  // The vertical pass keeps one output row of blur on the stack.
  if (side > kMaxSide) throw std::runtime_error("paste: side > 1024");

  const float gain = 1.0f + amount_, amount = amount_;
  float* out = plane.data();
  pool::parallelRange(static_cast<size_t>(side), kGrain, [&](size_t y0, size_t y1) {
    float acc[kMaxSide];
    for (size_t y = y0; y < y1; ++y) {
      paste::gaussSum(blur + y * Pz, Pz, g, K, acc, static_cast<size_t>(side));
      // A NaN (from a NaN or infinite crop value) becomes 0, so nothing
      // downstream converts a NaN to a byte.
      paste::unsharpCombine(out + y * side, acc, gain, amount, static_cast<size_t>(side));
    }
  });
}

void Paste::compositeTail(uint8_t* rgb, int W, int x0, int x1, int y0, int y1, double ub, double va,
                          double uBase, double vBase) {
  if (resampler_ == 0) {
    compositeLanczos(rgb, W, x0, x1, y0, y1, ub, va, uBase, vBase);
  } else {
    compositeScalar(rgb, W, x0, x1, y0, y1, ub, va, uBase, vBase);
  }
}

namespace {
// Per-row fixed-point terms; the +16 makes the phase the nearest of 32.
inline int32_t rowTerm(int Y, double slope, double base) {
  return paste::wrapAdd(fixedTerm((Y * slope + base) * kFixedOne), kHalfPhase);
}
}  // namespace

void Paste::compositeLanczos(uint8_t* rgb, int W, int x0, int x1, int y0, int y1, double ub, double va,
                             double uBase, double vBase) {
  const size_t side = static_cast<size_t>(side_);
  float* rgbx = rgbx_.data();
  pool::parallelRange(side, kGrain, [&](size_t r0, size_t r1) {
    for (size_t i = r0 * side; i < r1 * side; ++i) {
      rgbx[4 * i + 0] = planes_[0][i];
      rgbx[4 * i + 1] = planes_[1][i];
      rgbx[4 * i + 2] = planes_[2][i];
      rgbx[4 * i + 3] = 0.0f;
    }
  });
  const size_t rowBytes = static_cast<size_t>(W) * 3;
  pool::parallelRange(static_cast<size_t>(y1 - y0) + 1, kGrain, [&](size_t r0, size_t r1) {
    for (size_t r = r0; r < r1; ++r) {
      const int Y = y0 + static_cast<int>(r);
      simd::pasteLanczos8Row(rgbx, side_, mask_.data(), lanczos_.data(), bilinear_.data(), colU_.data(),
                             colV_.data(), rowTerm(Y, ub, uBase), rowTerm(Y, va, vBase), x0, x1,
                             rgb + static_cast<size_t>(Y) * rowBytes);
    }
  });
}

void Paste::compositeScalar(uint8_t* rgb, int W, int x0, int x1, int y0, int y1, double ub, double va,
                            double uBase, double vBase) {
  const int side = side_;
  const size_t rowBytes = static_cast<size_t>(W) * 3;
  const bool cubic = resampler_ == 1;

  // Bicubic over taps ix-1 .. ix+2, out-of-crop taps dropped.
  auto bicubicAt = [&](const float* img, paste::Tap tx, paste::Tap ty) {
    const float* wx = &bicubic_[4 * tx.p];
    const float* wy = &bicubic_[4 * ty.p];
    float s = 0.0f;
    for (int k = 0; k < 4; ++k) {
      const int yy = ty.i - 1 + k;
      if (yy < 0 || yy >= side) continue;
      float rs = 0.0f;
      for (int j = 0; j < 4; ++j) {
        const int xx = tx.i - 1 + j;
        if (xx < 0 || xx >= side) continue;
        rs = rs + wx[j] * img[static_cast<size_t>(yy) * side + xx];
      }
      s = s + wy[k] * rs;
    }
    return s;
  };

  pool::parallelRange(static_cast<size_t>(y1 - y0) + 1, kGrain, [&](size_t r0, size_t r1) {
    for (size_t r = r0; r < r1; ++r) {
      const int Y = y0 + static_cast<int>(r);
      const int32_t rowU = rowTerm(Y, ub, uBase), rowV = rowTerm(Y, va, vBase);
      uint8_t* row = rgb + static_cast<size_t>(Y) * rowBytes;
      for (int X = x0; X <= x1; ++X) {
        const paste::Tap tx = paste::tapOf(paste::wrapAdd(rowU, colU_[X - x0]));
        const paste::Tap ty = paste::tapOf(paste::wrapAdd(rowV, colV_[X - x0]));
        if (!paste::nearCrop(tx, ty, side)) continue;
        const float alpha = paste::opacity(mask_.data(), side, tx, ty, bilinear_.data());
        if (!(alpha > 0.0f)) continue;
        uint8_t* out = row + static_cast<size_t>(X) * 3;
        for (int c = 0; c < 3; ++c) {
          const float* img = planes_[c].data();
          const float s = cubic ? bicubicAt(img, tx, ty)
                                : paste::bilinearAt(img, side, tx.i, ty.i, &bilinear_[2 * tx.p], &bilinear_[2 * ty.p]);
          out[c] = paste::blendByte(out[c], s, alpha);
        }
      }
    }
  });
}

}  // namespace le
