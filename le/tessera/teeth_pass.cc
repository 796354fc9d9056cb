/*
 * Replaces the mouth window of streamed frames with a blend of donor mouths taken from a stored
 * bank, emitting each frame one call late. The constructor checks the bank, weights and stamp,
 * rounds each donor's centre offset and builds a quarter-resolution half-float index of every
 * donor's canonical window. push copies a frame, derives its shift and picks donors: a coarse
 * score against the index for all donors, then an exact score for the best kshort. It then emits
 * the previously pushed frame, using the new selection as look-ahead. emit fixes the donor set
 * against the previous frame's sticky list, runs the blend head and composes the window, and flush
 * emits the last pending frame; previous weights, sticky donors and the last emitted index carry
 * over between calls, so results depend on push order.
 */
#include "le/tessera/teeth_pass.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "le/pool/pool.h"
#include "le/simd/half_bits.h"
#include "le/simd/simd.h"
#include "le/tessera/json.h"
#include "le/usage/counters.h"

namespace le::tessera {

using json::JVal;
using simd::bits::roundToHalf;

namespace {

[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

// A count of the config: truncated to int, and only values the pass can act
// on (a K of 0 would leave a frame with no donor to blend).
int configCount(const JVal& block, const char* blockName, const char* key, int least) {
  const JVal& v = block.req(key);
  const std::string path = std::string(blockName) + "." + key;
  if (!v.isNumber()) fail("teeth: tessera_head.v1 config " + path + " is not a number");
  // The range test is negated so a NaN fails it too. Values are cut toward zero, so 3.9 with least
  // 1 gives 3, while 0.9 truncates to 0 and is refused; the bounds keep the int cast in range.
  if (!(v.num > -2147483649.0 && v.num < 2147483648.0) || std::trunc(v.num) < least)
    fail("teeth: tessera_head.v1 config " + path + " is not a usable count (at least " + std::to_string(least) +
         ")");
  return static_cast<int>(v.num);
}

// Decimal text of a size that may not fit 64 bits.
std::string decimal(unsigned __int128 v) {
  std::string s;
  // Digits come out least significant first and are inserted at the front; the do-while makes 0
  // print as "0".
  do {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v);
  return s;
}

int64_t clampI64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

// ------------------------------------------------------------------ config

ServeConfig ServeConfig::fromHeadMemberJson(std::string_view text) {
  json::JParser parser(text);
  const JVal doc = parser.val();
  const JVal* retrieval = doc.find("retrieval");
  const JVal* temporal = doc.find("temporal");
  if (!retrieval || !temporal || !retrieval->isObject() || !temporal->isObject())
    fail("teeth: tessera_head.v1 config lacks the retrieval/temporal blocks of the v1 schema — refusing to serve "
         "defaults (W3-01)");
  ServeConfig c;
  // kshort, cut and K need at least 1, while hysteresis and lookahead may be 0. The remaining
  // fields keep their declared defaults, since this reader never sets them.
  c.kshort = configCount(*retrieval, "retrieval", "kshort", 1);
  const JVal& tol = retrieval->req("aperture_tol");
  if (!tol.isNumber()) fail("teeth: tessera_head.v1 config retrieval.aperture_tol is not a number");
  // Taken as is, with no range check; retrieveSelect multiplies it by the best donor's aperture.
  c.aperture_tol = tol.num;
  c.cut = configCount(*retrieval, "retrieval", "cut", 1);
  c.K = configCount(*retrieval, "retrieval", "K", 1);
  c.hysteresis = configCount(*temporal, "temporal", "hysteresis", 0);
  c.lookahead = configCount(*temporal, "temporal", "lookahead", 0);
  // The decode block is optional; only when it holds envelope_clamp_255 must that value be a
  // number within 1e-6 of 12.
  if (const JVal* decode = doc.find("decode"); decode && decode->isObject()) {
    const JVal* env = decode->find("envelope_clamp_255");
    // A value that is not even a number cannot be the envelope of record either.
    if (env && !(env->isNumber() && std::fabs(env->num - 12.0) <= 1e-6))
      fail("teeth: member envelope_clamp_255 != the envelope of record (12/255) — the envelope is a gated "
           "quantity");
  }
  return c;
}

// ------------------------------------------------------------ building blocks

namespace pass_detail {

const float* dTable() {
  // Built on the first call as a function-local static, which C++ initialises once even when first
  // calls race. Each byte is rounded to half precision of v/255, and the difference is rounded to
  // half again before its absolute value is taken.
  static const std::vector<float> table = [] {
    std::vector<float> t(256 * 256);
    float h[256];
    for (int v = 0; v < 256; ++v) h[v] = roundToHalf(static_cast<float>(v) / 255.0f);
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; ++b) t[a * 256 + b] = std::fabs(roundToHalf(h[b] - h[a]));
    return t;
  }();
  return table.data();
}

std::vector<int> stableArgsort(const std::vector<float>& v) {
  std::vector<int> idx(v.size());
  std::iota(idx.begin(), idx.end(), 0);
  // NaN sorts last (and equal to NaN), keeping the order strict and weak.
  std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) {
    const float x = v[a], y = v[b];
    // NaN is never less than anything, and any non-NaN value is less than NaN; stable_sort keeps
    // equal values, several NaNs included, in index order.
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x < y;
  });
  return idx;
}

void avgPool(const float* in, int c, int h, int w, int f, float* out) {
  // Integer division drops trailing rows or columns that do not fill a whole f x f block; e.g.
  // h=10, f=4 gives 2 output rows covering input rows 0..7.
  const int ho = h / f, wo = w / f;
  const float recip = 1.0f / static_cast<float>(f * f);
  for (int ch = 0; ch < c; ++ch) {
    const float* src = in + static_cast<size_t>(ch) * h * w;
    float* dst = out + static_cast<size_t>(ch) * ho * wo;
    for (int oy = 0; oy < ho; ++oy)
      for (int ox = 0; ox < wo; ++ox) {
        float s = 0.0f;
        for (int dy = 0; dy < f; ++dy)
          for (int dx = 0; dx < f; ++dx) s = s + src[static_cast<size_t>(oy * f + dy) * w + ox * f + dx];
        dst[static_cast<size_t>(oy) * wo + ox] = s * recip;
      }
  }
}

namespace {
struct Taps {
  std::vector<int> i0, i1;
  std::vector<float> f;
};
Taps upTaps(int n) {
  Taps t;
  for (int i = 0; i < 2 * n; ++i) {
    // Source coordinate of output sample i under half-pixel centres, clamped at 0 on the low edge;
    // i1 is clamped to n-1 on the high edge. For n=4: i=0 gives s=0, i=1 gives 0.25 between 0 and
    // 1, i=7 gives 3.25 with i0=i1=3, so edges replicate.
    const float s = std::max((static_cast<float>(i) + 0.5f) * 0.5f - 0.5f, 0.0f);
    const int i0 = static_cast<int>(std::floor(s));
    t.i0.push_back(i0);
    t.i1.push_back(std::min(i0 + 1, n - 1));
    t.f.push_back(s - static_cast<float>(i0));
  }
  return t;
}
}  // namespace

void upsample2(const float* in, int h, int w, float* out) {
  const Taps tx = upTaps(w), ty = upTaps(h);
  const int W = 2 * w;
  std::vector<float> tmp(static_cast<size_t>(h) * W);
  // Separable: each row is first interpolated to width 2w into tmp, then tmp's rows are
  // interpolated to height 2h.
  for (int y = 0; y < h; ++y)
    for (int j = 0; j < W; ++j) {
      const float* row = in + static_cast<size_t>(y) * w;
      tmp[static_cast<size_t>(y) * W + j] = (1.0f - tx.f[j]) * row[tx.i0[j]] + tx.f[j] * row[tx.i1[j]];
    }
  for (int i = 0; i < 2 * h; ++i)
    for (int j = 0; j < W; ++j)
      out[static_cast<size_t>(i) * W + j] = (1.0f - ty.f[i]) * tmp[static_cast<size_t>(ty.i0[i]) * W + j] +
                                            ty.f[i] * tmp[static_cast<size_t>(ty.i1[i]) * W + j];
}

uint8_t composeByte(float v) {
  if (!(v > 0.0f)) return 0;  // also NaN: never a garbage byte
  // Values above 1 saturate to 255. Under the default rounding mode, 0.5 gives 127.5, which rounds
  // to even, 128.
  const float q = std::nearbyint(std::min(v, 1.0f) * 255.0f);
  return static_cast<uint8_t>(std::min(q, 255.0f));
}

}  // namespace pass_detail

using namespace pass_detail;

// ------------------------------------------------------------- construction

TeethPass::TeethPass(const BankData& bank, const HeadWeights& weights, const ServeConfig& config)
    : stamp_(bank.stamp), cfg_(config), w_(weights), n_(bank.n_donors) {
  // validate runs before any stamp field is read. The window must divide by 4 so the
  // quarter-resolution index and half-resolution head grids tile it exactly.
  stamp_.validate();
  H_ = stamp_.window_h;
  W_ = stamp_.window_w;
  if (H_ % 4 != 0 || W_ % 4 != 0)
    fail("teeth: window " + std::to_string(W_) + "x" + std::to_string(H_) +
         " is not a multiple of 4 — the quarter-resolution index and the half-resolution head would not cover it");
  H4_ = H_ / 4;
  W4_ = W_ / 4;
  H2_ = H_ / 2;
  W2_ = W_ / 2;
  storedH_ = stamp_.bandH();
  storedW_ = stamp_.bandW();

  // Computed in 128 bits so n * stored_h * stored_w * 3 cannot wrap before the comparison; a
  // negative n counts as 0 here and is refused by the next check.
  const unsigned __int128 expected = static_cast<unsigned __int128>(n_ < 0 ? 0 : n_) *
                                     static_cast<uint64_t>(storedH_) * static_cast<uint64_t>(storedW_) * 3u;
  if (bank.bands.size() != expected)
    fail("teeth: reference track is " + std::to_string(bank.bands.size()) + " bytes, the stamp requires " +
         decimal(expected) +
         " (n * stored_h * stored_w * 3) — a decoder that delivered a different pixel format would land here");
  // Sidecars must hold one aperture and one (x, y) centre per donor, and at least one donor must
  // exist for retrieval to have a best donor.
  if (n_ < 0 || bank.aperture.size() != static_cast<size_t>(n_) ||
      bank.cent.size() != 2 * static_cast<size_t>(n_))
    fail("teeth: bank sidecar arrays disagree with n_donors");
  if (n_ < 1) fail("teeth: bank has n_donors=" + std::to_string(n_) + " — there is no donor to retrieve");
  // Exact element counts of the three 3x3 convolutions 7->16, 16->16 and 16->1, matching the
  // shapes headForward passes to conv.
  if (w_.cand0_w.size() != 16 * 7 * 9 || w_.cand0_b.size() != 16 || w_.cand2_w.size() != 16 * 16 * 9 ||
      w_.cand2_b.size() != 16 || w_.cand4_w.size() != 16 * 9 || w_.cand4_b.size() != 1)
    fail("teeth: blend head weights are not the cand tensors of BlendHead(16) (7 -> 16 -> 16 -> 1, 3x3)");

  // The pass keeps its own copies of the bank arrays, so the BankData need not outlive
  // construction.
  bands_ = bank.bands;
  aperture_ = bank.aperture;
  cCanon_ = bank.c_canon;
  dy_.resize(n_);
  dx_.resize(n_);
  for (int d = 0; d < n_; ++d) {
    const double ox = bank.cent[2 * d] - cCanon_[0], oy = bank.cent[2 * d + 1] - cCanon_[1];
    // The offset only ever picks a position within +-pad of the stored band,
    // so a far-off centre is clamped; a non-finite one is not a centre at all.
    if (!std::isfinite(ox) || !std::isfinite(oy))
      fail("teeth: bank sidecar cent[" + std::to_string(d) + "] is not a finite point");
    // Offsets are rounded to whole pixels and clamped to +-1e9 so the int cast is defined; srcRow
    // and srcCol clamp them again against the pad.
    dx_[d] = static_cast<int>(std::clamp(std::nearbyint(ox), -1e9, 1e9));
    dy_[d] = static_cast<int>(std::clamp(std::nearbyint(oy), -1e9, 1e9));
  }
  // 1 inside the band rectangle [band_r0, band_r1) x [band_c0, band_c1), 0 elsewhere; emit starts
  // its blend mask from this.
  bandMask_.assign(static_cast<size_t>(H_) * W_, 0);
  for (int r = stamp_.band_r0; r < stamp_.band_r1; ++r)
    for (int c = stamp_.band_c0; c < stamp_.band_c1; ++c) bandMask_[static_cast<size_t>(r) * W_ + c] = 1;
  // Runs last because it reads bands_, dy_ and dx_ through canonicalWindowF16.
  buildIndex();
}

TeethPass::~TeethPass() = default;

int64_t TeethPass::srcRow(int d, int sy, int r) const {
  const int64_t pad = stamp_.pad;
  // The donor offset minus the frame shift is moved into [0, 2*pad] by adding pad and clamping,
  // and the stored-band origin term is then subtracted. E.g. pad=8, dy=3, sy=1 gives off=10, so
  // row r reads stored row r + 10 - (8 + band_r0 - shift_margin).
  const int64_t off = clampI64(pad + dy_[d] - sy, 0, 2 * pad);
  return off + r - (pad + stamp_.band_r0 - stamp_.shift_margin);
}

int64_t TeethPass::srcCol(int d, int sx, int c) const {
  const int64_t pad = stamp_.pad;
  // Same mapping as srcRow, along columns with dx and band_c0.
  const int64_t off = clampI64(pad + dx_[d] - sx, 0, 2 * pad);
  return off + c - (pad + stamp_.band_c0 - stamp_.shift_margin);
}

void TeethPass::gatherWindowsU8(const std::vector<int>& donors, int sy, int sx, uint8_t* out) const {
  const size_t win = static_cast<size_t>(H_) * W_ * 3;
  // Parallel over donors; worker j writes only slot j of out, window_h x window_w x 3 bytes per
  // donor, so no two workers write the same bytes.
  pool::parallelRange(donors.size(), 1, [&](size_t b, size_t e) {
    for (size_t j = b; j < e; ++j) {
      const int d = donors[j];
      uint8_t* dst = out + j * win;
      const uint8_t* band = bands_.data() + static_cast<size_t>(d) * storedH_ * storedW_ * 3;
      for (int r = 0; r < H_; ++r) {
        const int64_t sr = srcRow(d, sy, r);
        uint8_t* row = dst + static_cast<size_t>(r) * W_ * 3;
        for (int c = 0; c < W_; ++c) {
          const int64_t sc = srcCol(d, sx, c);
          if (sr >= 0 && sr < storedH_ && sc >= 0 && sc < storedW_) {
            const uint8_t* px = band + (static_cast<size_t>(sr) * storedW_ + sc) * 3;
            row[c * 3] = px[0];
            row[c * 3 + 1] = px[1];
            row[c * 3 + 2] = px[2];
          } else {
            // Positions outside the stored band read as black.
            row[c * 3] = row[c * 3 + 1] = row[c * 3 + 2] = 0;
          }
        }
      }
    }
  });
}

void TeethPass::canonicalWindowF16(int d, uint16_t* out) const {
  std::vector<uint8_t> win(static_cast<size_t>(H_) * W_ * 3);
  const std::vector<int> one{d};
  // The canonical window is the donor at zero frame shift; its RGB bytes are then converted into
  // three half-float planes.
  gatherWindowsU8(one, 0, 0, win.data());
  simd::rgb8ToPlanarF16(win.data(), out, static_cast<size_t>(H_) * W_, static_cast<size_t>(H_) * W_);
}

void TeethPass::buildIndex() {
  const size_t hw = static_cast<size_t>(H_) * W_, q = static_cast<size_t>(H4_) * W4_;
  index_.assign(static_cast<size_t>(n_) * 3 * q, 0);
  // Each worker allocates its own scratch, and each donor writes only its own 3 x q slice of
  // index_, so the parallel fill shares nothing writable.
  pool::parallelRange(n_, 1, [&](size_t b, size_t e) {
    std::vector<uint16_t> halves(3 * hw);
    std::vector<float> wide(3 * hw), pooled(3 * q);
    for (size_t d = b; d < e; ++d) {
      canonicalWindowF16(static_cast<int>(d), halves.data());
      simd::f16ToF32(halves.data(), wide.data(), 3 * hw);
      // Half floats are widened, averaged over 4x4 blocks and narrowed back, giving one
      // quarter-resolution half window per donor.
      avgPool(wide.data(), 3, H_, W_, 4, pooled.data());
      simd::f32ToF16(pooled.data(), index_.data() + d * 3 * q, 3 * q);
    }
  });
}

// ---------------------------------------------------------------- per frame

bool TeethPass::deriveShift(const uint8_t* mask, const int* shift, int& sy, int& sx, std::string& reason) const {
  const int64_t pad = stamp_.pad;
  // A caller's shift is (dy, dx) and must lie within +-pad on both axes; it bypasses the mask
  // centroid entirely.
  if (shift) {
    if (std::llabs(shift[0]) > pad || std::llabs(shift[1]) > pad) {
      reason = "shift-out-of-range";
      return false;
    }
    sy = shift[0];
    sx = shift[1];
    return true;
  }
  const int64_t cw = stamp_.canvas_w, chh = stamp_.canvas_h;
  double sumY = 0, sumX = 0;
  int64_t count = 0;
  for (int64_t y = 0; y < chh; ++y) {
    const uint8_t* row = mask + y * cw;
    for (int64_t x = 0; x < cw; ++x)
      if (row[x] >= 128) {
        sumY += static_cast<double>(y);
        sumX += static_cast<double>(x);
        ++count;
      }
  }
  // An empty mask has no centroid, so the frame is skipped instead of dividing by zero.
  if (count == 0) {
    reason = "empty-pi";
    return false;
  }
  // cCanon_ is stored x then y, so index 1 pairs with the row sum. E.g. a mean row of 105.4 with
  // canonical y 100 gives sy = 5.
  const double ry = std::nearbyint(sumY / static_cast<double>(count) - cCanon_[1]);
  const double rx = std::nearbyint(sumX / static_cast<double>(count) - cCanon_[0]);
  // Written as not-within so that a NaN offset is refused too.
  if (!(std::fabs(ry) <= static_cast<double>(pad)) || !(std::fabs(rx) <= static_cast<double>(pad))) {
    reason = "shift-out-of-range";
    return false;
  }
  sy = static_cast<int>(ry);
  sx = static_cast<int>(rx);
  return true;
}

float TeethPass::exactTermFromBand(int d, const uint8_t* frameWin, const float* weight, int r0, int r1) const {
  const float* T = dTable();
  const uint8_t* band = bands_.data() + static_cast<size_t>(d) * storedH_ * storedW_ * 3;
  static const uint8_t kBlack[3] = {0, 0, 0};
  float sum = 0.0f;
  for (int r = r0; r < r1; ++r) {
    // Donor pixels are read at zero frame shift, i.e. at the donor's own clamped offset, while
    // frameWin holds the frame's window at its shifted origin.
    const int64_t sr = srcRow(d, 0, r);
    const bool rowIn = sr >= 0 && sr < storedH_;
    for (int c = 0; c < W_; ++c) {
      const size_t p = static_cast<size_t>(r) * W_ + c;
      const float w = weight[p];
      // Zero-weight pixels would add nothing, so they are skipped before any band lookup.
      if (w == 0.0f) continue;
      const int64_t sc = srcCol(d, 0, c);
      const uint8_t* dp =
          rowIn && sc >= 0 && sc < storedW_ ? band + (static_cast<size_t>(sr) * storedW_ + sc) * 3 : kBlack;
      const uint8_t* fp = frameWin + p * 3;
      // T is indexed frame byte first, donor byte second; the three channel differences are
      // averaged and rounded to half, and donor pixels outside the band compare as black.
      const float t = roundToHalf((T[fp[0] * 256 + dp[0]] + T[fp[1] * 256 + dp[1]] + T[fp[2] * 256 + dp[2]]) / 3.0f);
      sum = sum + w * t;
    }
  }
  return sum;
}

std::vector<int> TeethPass::retrieveSelect(const std::vector<int>& order, const std::vector<float>& exact) const {
  // The shortlist is the first m donors of the coarse order, re-sorted by exact score; order2
  // indexes that shortlist, so order[order2[j]] is a donor id.
  const int m = std::min(cfg_.kshort, n_);
  std::vector<float> sub(m);
  for (int j = 0; j < m; ++j) sub[j] = exact[order[j]];
  const std::vector<int> order2 = stableArgsort(sub);
  const int best = order[order2[0]];
  const double a = aperture_[best];
  // Tolerance is relative to the best donor's aperture, floored at 1e-6 so a zero aperture still
  // gives a positive tolerance. E.g. tol 0.1 and best aperture 20 keep donors with apertures in
  // [18, 22].
  const double tol = cfg_.aperture_tol * std::max(a, 1e-6);
  std::vector<int> kept;
  const int walk = std::min(m, cfg_.cut);
  // Only the first min(m, cut) exact-ranked donors are tried, and the walk stops once K are kept.
  for (int j = 0; j < walk && static_cast<int>(kept.size()) < cfg_.K; ++j) {
    const int d = order[order2[j]];
    if (std::fabs(aperture_[d] - a) <= tol) kept.push_back(d);
  }
  // If the tolerance keeps nothing the best donor is returned anyway, and the list is padded up to
  // K by repeating its last entry, e.g. K=3 with {7} kept gives {7, 7, 7}.
  if (kept.empty()) kept.push_back(best);
  while (static_cast<int>(kept.size()) < cfg_.K) kept.push_back(kept.back());
  return kept;
}

std::vector<int> TeethPass::retrieve(const uint8_t* frame, const uint8_t* mask, int sy, int sx) {
  const int64_t cw = stamp_.canvas_w, chh = stamp_.canvas_h;
  const size_t hw = static_cast<size_t>(H_) * W_, q = static_cast<size_t>(H4_) * W4_;
  // The frame window starts at the stamp's window origin plus the derived shift.
  const int64_t oy = int64_t{stamp_.window_y0} + sy, ox = int64_t{stamp_.window_x0} + sx;

  // The window at the mouth's shifted origin. A shift may carry it past the
  // canvas edge; pixels out there are black and unmasked, so they weigh 0.
  std::vector<uint8_t> fwin(hw * 3, 0);
  std::vector<float> fw(3 * hw), weight(hw);
  std::vector<uint8_t> on(hw, 0);
  int64_t teeth = 0;
  for (int r = 0; r < H_; ++r) {
    const int64_t y = oy + r;
    for (int c = 0; c < W_; ++c) {
      const int64_t x = ox + c;
      const size_t p = static_cast<size_t>(r) * W_ + c;
      uint8_t m = 0;
      if (y >= 0 && y < chh && x >= 0 && x < cw) {
        const uint8_t* px = frame + (y * cw + x) * 3;
        fwin[p * 3] = px[0];
        fwin[p * 3 + 1] = px[1];
        fwin[p * 3 + 2] = px[2];
        m = mask[y * cw + x];
      }
      const int R = fwin[p * 3], G = fwin[p * 3 + 1], B = fwin[p * 3 + 2];
      for (int ch = 0; ch < 3; ++ch) fw[ch * hw + p] = static_cast<float>(fwin[p * 3 + ch]) / 255.0f;
      // A byte of 128 or more counts as on (128/255 exceeds 0.5; 127/255 does not).
      on[p] = m / 255.0 > 0.5;
      const double luma = 0.299 * R + 0.587 * G + 0.114 * B;
      // A teeth pixel is on, at least luma_min in Rec. 601 luma, and has green within red_diff_max
      // of red.
      const bool isTeeth = on[p] && luma >= cfg_.luma_min && std::abs(G - R) < cfg_.red_diff_max;
      weight[p] = isTeeth ? 1.0f : 0.0f;
      teeth += isTeeth;
    }
  }
  // With too few teeth pixels every on pixel weighs 1 instead, so the score still covers the
  // mouth.
  if (teeth < cfg_.min_weight)
    for (size_t p = 0; p < hw; ++p) weight[p] = on[p] ? 1.0f : 0.0f;
  // Each pixel keeps the larger of its new weight and weight_decay times its previous weight, so
  // with 0.6 a pixel weighted 1 last time weighs at least 0.6 now. push calls retrieve only for
  // frames that pass deriveShift, so skipped frames leave prevWeight_ alone.
  if (!prevWeight_.empty())
    for (size_t p = 0; p < hw; ++p)
      weight[p] = std::max(weight[p], static_cast<float>(cfg_.weight_decay * prevWeight_[p]));
  prevWeight_ = weight;

  float norm = 0.0f;
  for (size_t p = 0; p < hw; ++p) norm = norm + weight[p];
  // The weight sum normalises the exact score; the floor of 1 stops a nearly empty weight map from
  // inflating it.
  if (norm < 1.0f) norm = 1.0f;
  // [r0, r1) runs from the first to the last row with any nonzero weight, and the break moves on
  // to the next row once one is found. A window with no weight is scored in full.
  int r0 = -1, r1 = 0;
  for (int r = 0; r < H_; ++r)
    for (int c = 0; c < W_; ++c)
      if (weight[static_cast<size_t>(r) * W_ + c] != 0.0f) {
        if (r0 < 0) r0 = r;
        r1 = r + 1;
        break;
      }
  if (r0 < 0) {
    r0 = 0;
    r1 = H_;
  }

  std::vector<float> pooled(3 * q);
  std::vector<uint16_t> query(3 * q), pw(q);
  avgPool(fw.data(), 3, H_, W_, 4, pooled.data());
  simd::f32ToF16(pooled.data(), query.data(), 3 * q);
  avgPool(weight.data(), 1, H_, W_, 4, pooled.data());
  simd::f32ToF16(pooled.data(), pw.data(), q);
  // The pooled weights are rounded to half and read back, so pooledSum adds exactly the weights
  // retrieveTermPooled receives; its floor of 1e-4 avoids dividing by zero.
  simd::f16ToF32(pw.data(), pooled.data(), q);
  float pooledSum = 0.0f;
  for (size_t i = 0; i < q; ++i) pooledSum = pooledSum + pooled[i];
  pooledSum = std::max(pooledSum, 0.0001f);

  std::vector<float> coarse(n_);
  pool::parallelRange(n_, 1, [&](size_t b, size_t e) {
    // Every donor gets a coarse score from its index slice, and each worker writes distinct
    // entries of coarse.
    for (size_t d = b; d < e; ++d)
      coarse[d] = roundToHalf(simd::retrieveTermPooled(index_.data() + d * 3 * q, query.data(), pw.data(), q)) /
                  pooledSum;
  });
  const std::vector<int> order = stableArgsort(coarse);
  const int m = std::min(cfg_.kshort, n_);
  std::vector<float> exact(n_, 0.0f);
  // Only the m coarse-best donors get the full-resolution exact score; the rest stay 0, and
  // retrieveSelect never reads them.
  pool::parallelRange(m, 1, [&](size_t b, size_t e) {
    for (size_t j = b; j < e; ++j) {
      const int d = order[j];
      exact[d] = exactTermFromBand(d, fwin.data(), weight.data(), r0, r1) / norm;
    }
  });
  std::vector<int> selection = retrieveSelect(order, exact);
  // By push order, this trace belongs to the newest frame, not to the frame emitted in the same
  // call.
  lastRetrieval_.sy = sy;
  lastRetrieval_.sx = sx;
  lastRetrieval_.coarse = std::move(coarse);
  lastRetrieval_.exact = std::move(exact);
  lastRetrieval_.selection = selection;
  return selection;
}

// ------------------------------------------------------------ blend and emit

void TeethPass::headForward(const std::vector<float>& donors, int k, const float* frameWin,
                            const std::vector<uint8_t>& M, std::vector<float>& weights,
                            std::vector<float>& blend) const {
  const size_t hw = static_cast<size_t>(H_) * W_, p2 = static_cast<size_t>(H2_) * W2_;
  // Each donor gets a 7-channel half-resolution input: its pooled RGB, the pooled frame RGB, and
  // their mean absolute channel difference.
  std::vector<float> fp(3 * p2), in(static_cast<size_t>(k) * 7 * p2);
  avgPool(frameWin, 3, H_, W_, 2, fp.data());
  pool::parallelRange(k, 1, [&](size_t b, size_t e) {
    for (size_t j = b; j < e; ++j) {
      float* x = in.data() + j * 7 * p2;
      avgPool(donors.data() + j * 3 * hw, 3, H_, W_, 2, x);
      std::copy(fp.begin(), fp.end(), x + 3 * p2);
      for (size_t i = 0; i < p2; ++i)
        x[6 * p2 + i] = (std::fabs(x[i] - fp[i]) + std::fabs(x[p2 + i] - fp[p2 + i]) +
                         std::fabs(x[2 * p2 + i] - fp[2 * p2 + i])) /
                        3.0f;
    }
  });
  // Runs one 3x3 layer for all k donors, parallel over output planes [b, e) of k*cout. The ReLU
  // touches only those planes' p2 values, so workers never overlap.
  auto conv = [&](const std::vector<float>& src, int cin, const std::vector<float>& wt, const std::vector<float>& bias,
                  int cout, bool relu) {
    std::vector<float> out(static_cast<size_t>(k) * cout * p2);
    pool::parallelRange(static_cast<size_t>(k) * cout, 1, [&](size_t b, size_t e) {
      simd::conv3x3Range(src.data(), k, cin, H2_, W2_, wt.data(), bias.data(), cout, out.data(),
                         static_cast<int>(b), static_cast<int>(e));
      if (relu)
        for (size_t i = b * p2; i < e * p2; ++i) out[i] = out[i] > 0.0f ? out[i] : 0.0f;
    });
    return out;
  };
  const std::vector<float> h1 = conv(in, 7, w_.cand0_w, w_.cand0_b, 16, true);
  const std::vector<float> h2 = conv(h1, 16, w_.cand2_w, w_.cand2_b, 16, true);
  // Two 16-channel ReLU layers, then one logit plane per donor at half resolution, which is
  // upsampled to full size.
  const std::vector<float> logits = conv(h2, 16, w_.cand4_w, w_.cand4_b, 1, false);

  std::vector<float> up(static_cast<size_t>(k) * hw);
  pool::parallelRange(k, 1, [&](size_t b, size_t e) {
    for (size_t j = b; j < e; ++j) upsample2(logits.data() + j * p2, H2_, W2_, up.data() + j * hw);
  });

  weights.assign(static_cast<size_t>(k + 1) * hw, 0.0f);  // plane k, the synth weight, stays 0
  blend.resize(3 * hw);
  // Per pixel, a softmax over the k donor logits with the maximum subtracted first so exp cannot
  // overflow; e.g. logits 2 and 0 give weights of about 0.88 and 0.12.
  pool::parallelRange(hw, 1024, [&](size_t b, size_t e) {
    for (size_t p = b; p < e; ++p) {
      float mx = -1e30f;
      for (int j = 0; j < k; ++j) mx = std::max(mx, up[j * hw + p]);
      float sum = 0.0f;
      for (int j = 0; j < k; ++j) {
        const float ej = std::exp(up[j * hw + p] - mx);
        weights[j * hw + p] = ej;
        sum = sum + ej;
      }
      for (int j = 0; j < k; ++j) weights[j * hw + p] = weights[j * hw + p] / sum;
      for (int ch = 0; ch < 3; ++ch) {
        // Outside M the blend is the frame itself, so composing there returns the frame value
        // whatever the alpha.
        if (!M[p]) {
          blend[ch * hw + p] = frameWin[ch * hw + p];
          continue;
        }
        float acc = 0.0f;
        for (int j = 0; j < k; ++j) acc = acc + weights[j * hw + p] * donors[(static_cast<size_t>(j) * 3 + ch) * hw + p];
        blend[ch * hw + p] = acc;
      }
    }
  });
}

void TeethPass::emit(const Pending& p, const std::vector<int>* next, FrameResult& out) {
  // Reset first so that a skipped result carries nothing from an earlier call.
  out = FrameResult{};
  if (!p.ok) {
    out.skipped = true;
    out.reason = p.reason;
    le::usage::add(le::usage::Counter::teethFramesSkipped);
    return;
  }
  const size_t K = static_cast<size_t>(cfg_.K);
  const std::vector<int> cur(p.selection.begin(), p.selection.begin() + std::min(K, p.selection.size()));
  std::vector<int> nxt;
  // Look-ahead takes the first lookahead donors of the next frame's selection; with none, nxt is
  // empty and L is all of cur.
  if (next && cfg_.use_lookahead)
    nxt.assign(next->begin(), next->begin() + std::min(static_cast<size_t>(cfg_.lookahead), next->size()));
  auto has = [](const std::vector<int>& v, int d) { return std::find(v.begin(), v.end(), d) != v.end(); };
  std::vector<int> L;
  for (int d : cur)
    if (!has(nxt, d)) L.push_back(d);
  std::vector<int> S;
  // Sticky donors apply only when the last emitted frame is exactly index - 1. A skipped frame
  // leaves sticky_ and prevEmitted_ untouched, so the next frame sees a gap and starts over from
  // look-ahead donors, then L.
  if (sticky_.empty() || prevEmitted_ != int64_t{p.index} - 1) {
    S = nxt;
    S.insert(S.end(), L.begin(), L.end());
  } else {
    // Sticky donors come first, then look-ahead and leftover current donors not already sticky,
    // and the set is cut to K. E.g. K=3, sticky {4}, nxt {4, 9}, cur {9, 2, 2}: L = {2, 2}, S =
    // {4, 9, 2, 2}, cut to {4, 9, 2}.
    S = sticky_;
    for (int d : nxt)
      if (!has(sticky_, d)) S.push_back(d);
    for (int d : L)
      if (!has(sticky_, d)) S.push_back(d);
  }
  if (S.size() > K) S.resize(K);
  const int k = static_cast<int>(S.size());

  const size_t hw = static_cast<size_t>(H_) * W_;
  const int64_t cw = stamp_.canvas_w;
  std::vector<uint8_t> gathered(static_cast<size_t>(k) * hw * 3);
  // Donors are gathered at this frame's shift and turned into three float planes in [0, 1] per
  // donor.
  gatherWindowsU8(S, p.sy, p.sx, gathered.data());
  std::vector<float> donors(static_cast<size_t>(k) * 3 * hw);
  for (int j = 0; j < k; ++j)
    for (size_t i = 0; i < hw; ++i)
      for (int ch = 0; ch < 3; ++ch)
        donors[(static_cast<size_t>(j) * 3 + ch) * hw + i] =
            static_cast<float>(gathered[(static_cast<size_t>(j) * hw + i) * 3 + ch]) / 255.0f;
  std::vector<float> fwin(3 * hw);
  std::vector<uint8_t> alphaByte(hw);
  for (int r = 0; r < H_; ++r)
    for (int c = 0; c < W_; ++c) {
      const size_t i = static_cast<size_t>(r) * W_ + c;
      // The composed window is read at the stamp's window origin, without the shift retrieve used;
      // alpha is the raw mask byte.
      const int64_t at = (int64_t{stamp_.window_y0} + r) * cw + stamp_.window_x0 + c;
      for (int ch = 0; ch < 3; ++ch) fwin[ch * hw + i] = static_cast<float>(p.frame[at * 3 + ch]) / 255.0f;
      alphaByte[i] = p.mask[at];
    }

  // The band always blends; above it, the mask may reach up to the lip line
  // wherever every donor of the set has stored pixels to show there.
  std::vector<uint8_t> M = bandMask_;
  // Rows above the band join M only within band columns, where the mask is nonzero and
  // srcRow/srcCol fall inside the stored band for every donor in S.
  for (int r = 0; r < stamp_.band_r0; ++r)
    for (int c = stamp_.band_c0; c < stamp_.band_c1; ++c) {
      const size_t i = static_cast<size_t>(r) * W_ + c;
      if (!alphaByte[i]) continue;
      bool inside = true;
      for (int d : S) {
        const int64_t sr = srcRow(d, p.sy, r), sc = srcCol(d, p.sx, c);
        inside = inside && sr >= 0 && sr < storedH_ && sc >= 0 && sc < storedW_;
      }
      if (inside) M[i] = 1;
    }

  std::vector<float> weights, blend;
  headForward(donors, k, fwin.data(), M, weights, blend);

  out.pixels.resize(hw * 3);
  for (size_t i = 0; i < hw; ++i) {
    // Alpha 0 keeps the frame and 255 takes the blend; a mask byte of 128 mixes about half of
    // each.
    const float a = static_cast<float>(alphaByte[i]) / 255.0f;
    for (int ch = 0; ch < 3; ++ch)
      out.pixels[i * 3 + ch] = composeByte((1.0f - a) * fwin[ch * hw + i] + a * blend[ch * hw + i]);
  }
  out.donors = k;

  // Usage is each donor's total softmax weight over the window. The stable descending sort breaks
  // ties by position in S, and the top min(hysteresis, k) donors become the sticky list for frame
  // index + 1.
  std::vector<float> usage(k, 0.0f);
  for (int j = 0; j < k; ++j) {
    float s = 0.0f;
    for (size_t i = 0; i < hw; ++i) s = s + weights[j * hw + i];
    usage[j] = s;
  }
  std::vector<int> byUsage(k);
  std::iota(byUsage.begin(), byUsage.end(), 0);
  std::stable_sort(byUsage.begin(), byUsage.end(), [&](int a, int b) { return usage[a] > usage[b]; });
  sticky_.clear();
  for (int j = 0; j < std::min(cfg_.hysteresis, k); ++j) sticky_.push_back(S[byUsage[j]]);
  prevEmitted_ = p.index;

  // Statistics cover only pixels in M and read plane k, which headForward leaves at 0; with no M
  // pixels, mean and max are 0.
  double sum = 0;
  float mx = 0;
  int64_t count = 0;
  bool first = true;
  for (size_t i = 0; i < hw; ++i) {
    if (!M[i]) continue;
    const float v = weights[static_cast<size_t>(k) * hw + i];
    sum += v;
    mx = first ? v : std::max(mx, v);
    first = false;
    ++count;
  }
  out.synth_mean = count ? static_cast<float>(sum / static_cast<double>(count)) : 0.0f;
  out.synth_max = mx;
  ++synth_.frames;
  synth_.pixels += count;
  synth_.sumMeans += out.synth_mean;
  // The first emitted frame sets the running max outright; later frames keep the larger value.
  synth_.max = synth_.frames == 1 ? mx : std::max(synth_.max, mx);

  lastEmit_.frameIndex = p.index;
  lastEmit_.donors = S;
  lastEmit_.usage = usage;
  lastEmit_.sticky = sticky_;
  le::usage::add(le::usage::Counter::teethFramesApplied);
}

bool TeethPass::push(int frameIndex, const uint8_t* frame, const uint8_t* mask, const int* shift, FrameResult& out) {
  const size_t canvas = static_cast<size_t>(stamp_.canvas_w) * static_cast<size_t>(stamp_.canvas_h);
  // Frame and mask are copied so that emitting one call later does not read the caller's buffers.
  auto p = std::make_unique<Pending>();
  p->index = frameIndex;
  p->frame.assign(frame, frame + canvas * 3);
  p->mask.assign(mask, mask + canvas);
  p->ok = deriveShift(mask, shift, p->sy, p->sx, p->reason);
  // The new frame is retrieved before the pending one is emitted, and only when a shift was
  // derived.
  if (p->ok) p->selection = retrieve(frame, mask, p->sy, p->sx);
  bool produced = false;
  if (pending_) {
    // The new frame's selection serves as look-ahead for the pending frame, unless the new frame
    // was itself skipped.
    emit(*pending_, p->ok ? &p->selection : nullptr, out);
    produced = true;
  }
  pending_ = std::move(p);
  return produced;
}

bool TeethPass::flush(FrameResult& out) {
  // Emits with no look-ahead and clears pending_, so a second flush returns false.
  if (!pending_) return false;
  emit(*pending_, nullptr, out);
  pending_.reset();
  return true;
}

}  // namespace le::tessera
