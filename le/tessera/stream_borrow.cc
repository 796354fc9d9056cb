/*
 * Feeds live crops to a TeethPass: each crop becomes an RGB byte frame, gets a delivered mask and
 * shift from the lip contour or the pi, and is pushed with a running frame index. The constructor
 * checks that the stamp and pi agree on one square canvas and sizes the frame and mask buffers
 * once. Because results arrive one push late, the static writers take the returned window and lay
 * it back into whichever crop it belongs to, as a delta over the rendered values.
 */
#include "le/tessera/stream_borrow.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "le/base/log.h"
#include "le/pool/pool.h"

namespace le::tessera {

namespace {

// Approximately 1/255, turning a window byte back into the [0, 1] range.
constexpr float kInv255 = 0.003921569f;

[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

// The result must be the stamp's window, and the window must lie on the frame.
void checkWindow(int side, const FrameResult& r, const GeometryStamp& s) {
  // A window of window_w x window_h RGB24 pixels, three bytes each.
  const size_t want = static_cast<size_t>(s.window_w) * static_cast<size_t>(s.window_h) * 3;
  if (r.pixels.size() != want)
    fail("teeth stream: window " + std::to_string(r.pixels.size()) + " bytes does not match the stamp window " +
         std::to_string(s.window_h) + "x" + std::to_string(s.window_w) + " — refusing to write back");
  // Sums run in 64 bits, so a window near INT32_MAX is refused instead of wrapping onto the frame.
  if (s.window_x0 < 0 || s.window_y0 < 0 || int64_t{s.window_x0} + s.window_w > side ||
      int64_t{s.window_y0} + s.window_h > side)
    fail("teeth stream: the stamp window " + std::to_string(s.window_w) + "x" + std::to_string(s.window_h) + "+" +
         std::to_string(s.window_x0) + "+" + std::to_string(s.window_y0) + " does not lie on a " +
         std::to_string(side) + " crop — refusing to write back");
}

}  // namespace

// Example: 0.5 gives 127.5, which rounds to even, 128; 0.002 gives 0.51, hence 1; anything at or
// above 1 gives 255.
uint8_t quantizeUnit(float v) {
  if (!(v > 0.0f)) return 0;  // also NaN
  return static_cast<uint8_t>(std::nearbyint(std::min(v, 1.0f) * 255.0f));
}

StreamBorrow::StreamBorrow(const BankData& bank, const HeadWeights& weights, const ServeConfig& config,
                           const UnifiedPi& pi, std::string_view lipTemplate)
    : TeethPass(bank, weights, config), pi_(pi) {
  const GeometryStamp& s = stamp();
  // push and pushRgba treat every crop as canvas x canvas, which needs the stamp canvas to be
  // square.
  if (s.canvas_w != s.canvas_h)
    fail("teeth stream: non-square compose canvas " + std::to_string(s.canvas_w) + "x" + std::to_string(s.canvas_h) +
         " — vo_rove renders a square crop");
  if (pi_.canvas != s.canvas_w)
    fail("teeth stream: manifest pi canvas " + std::to_string(pi_.canvas) + " != bank compose canvas " +
         std::to_string(s.canvas_w) +
         " — refusing to compose a mouth on a canvas the stamp does not name");
  // Every buffer size and pixel count below derives from this one side length.
  canvas_ = s.canvas_w;
  cCanon_[0] = bank.c_canon[0];
  cCanon_[1] = bank.c_canon[1];
  // A non-empty template selects the lip contour for every frame of this borrow; otherwise
  // pushSynth falls back to the pi's own mask.
  if (!lipTemplate.empty()) {
    lip_ = std::make_unique<LipContour>(LipContour::fromTemplateJson(lipTemplate, canvas_));
    le::logf("[borrow] delivery mask: LIP CONTOUR (%d verts, feather %.1f px) — the ellipse is not reachable in "
             "this session\n",
             lip_->nv, static_cast<double>(lip_->feather_px));
  } else {
    le::logf("[borrow] !!! delivery mask: ELLIPSE — this bundle carries no %s, so it serves the over-covering "
             "elliptical mask the contour replaces. BACKFILL IT: models/lumarin-2/tools/bake_lip_templates.py\n",
             "lip_template.v1.json");
  }
  // Sized once here; each push overwrites all canvas^2 pixels, so a crop of any other size would
  // be read short or past its end.
  const size_t px = static_cast<size_t>(canvas_) * static_cast<size_t>(canvas_);
  frame_.assign(px * 3, 0);
  mask_.assign(px, 0);
}

bool StreamBorrow::push(const float* frame, const float* kp, FrameResult& out) {
  const size_t px = static_cast<size_t>(canvas_) * static_cast<size_t>(canvas_);
  const float *r = frame, *g = frame + px, *b = frame + 2 * px;
  // Each iteration writes only its own pixel's three bytes, so the ranges can run in parallel
  // without sharing writes.
  pool::parallelRange(px, 4096, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      frame_[i * 3] = quantizeUnit(r[i]);
      frame_[i * 3 + 1] = quantizeUnit(g[i]);
      frame_[i * 3 + 2] = quantizeUnit(b[i]);
    }
  });
  return pushSynth(kp, out);
}

bool StreamBorrow::pushRgba(const uint8_t* rgba, const float* kp, FrameResult& out) {
  const size_t px = static_cast<size_t>(canvas_) * static_cast<size_t>(canvas_);
  // Reads bytes 0..2 of each four and skips alpha.
  for (size_t i = 0; i < px; ++i) {
    frame_[i * 3] = rgba[i * 4];
    frame_[i * 3 + 1] = rgba[i * 4 + 1];
    frame_[i * 3 + 2] = rgba[i * 4 + 2];
  }
  return pushSynth(kp, out);
}

bool StreamBorrow::pushSynth(const float* kp, FrameResult& out) {
  int dy = 0, dx = 0;
  // When no mouth is found the shift pointer is null, so TeethPass gets no shift for this frame.
  const bool found = lip_ ? lip_->deliveredU8AndShift(kp, pi_, cCanon_, mask_.data(), dy, dx)
                          : pi_.piU8AndShift(kp, cCanon_, mask_.data(), dy, dx);
  const int shift[2] = {dy, dx};
  // Post-increment: the first push is frame 0 and each later push is the next index.
  return TeethPass::push(counter_++, frame_.data(), mask_.data(), found ? shift : nullptr, out);
}

void StreamBorrow::writeWindowDelta(float* frame, int side, const FrameResult& r, const GeometryStamp& s) {
  // Returns before checkWindow, so a skipped result never throws, even with a mismatched stamp.
  if (r.skipped) return;
  checkWindow(side, r, s);
  const size_t plane = static_cast<size_t>(side) * static_cast<size_t>(side);
  for (int ch = 0; ch < 3; ++ch)
    for (int y = 0; y < s.window_h; ++y)
      for (int x = 0; x < s.window_w; ++x) {
        float& f = frame[ch * plane + static_cast<size_t>(s.window_y0 + y) * side + s.window_x0 + x];
        // q is the byte the borrow saw for this pixel; w - q + f adds the window's change to the
        // rendered value, so if f is 0.5022 and the window byte equals q (128), f comes back
        // unchanged.
        const float q = static_cast<float>(quantizeUnit(f)) * kInv255;
        const float w = static_cast<float>(r.pixels[(static_cast<size_t>(y) * s.window_w + x) * 3 + ch]) * kInv255;
        f = std::clamp(w - q + f, 0.0f, 1.0f);
      }
}

void StreamBorrow::writeWindowDeltaRgba(uint8_t* rgba, int side, const FrameResult& r, const GeometryStamp& s) {
  const size_t px = static_cast<size_t>(side) * static_cast<size_t>(side);
  // Alpha is set before the skipped test, so even a skipped frame leaves fully opaque.
  for (size_t i = 0; i < px; ++i) rgba[i * 4 + 3] = 255;
  if (r.skipped) return;
  checkWindow(side, r, s);
  for (int y = 0; y < s.window_h; ++y)
    for (int x = 0; x < s.window_w; ++x) {
      uint8_t* p = rgba + ((static_cast<size_t>(s.window_y0 + y) * side) + s.window_x0 + x) * 4;
      for (int ch = 0; ch < 3; ++ch) {
        // Here f already lies on a byte, so q comes out near f and v lands near the window byte w.
        const float f = static_cast<float>(p[ch]) / 255.0f;
        const float q = static_cast<float>(quantizeUnit(f)) * kInv255;
        const float w = static_cast<float>(r.pixels[(static_cast<size_t>(y) * s.window_w + x) * 3 + ch]) * kInv255;
        const float v = w - q + f;
        // The result is clamped to 0..255 and rounded to nearest instead of being truncated.
        p[ch] = v <= 0.0f ? 0 : (v >= 1.0f ? 255 : static_cast<uint8_t>(std::nearbyint(v * 255.0f)));
      }
    }
}

}  // namespace le::tessera
