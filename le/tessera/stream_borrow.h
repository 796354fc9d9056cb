// The teeth pass on live rendering: whole rendered crops and their keypoints
// go in, each frame's delivered mouth mask and shift are built here (the
// compose pi, limited by the lip contour when the bundle has a lip template),
// and the composed teeth window is written back into the crop one frame late.
//
//   StreamBorrow b(bank, weights, config, pi, manifest.lipTemplate);
//   FrameResult r;
//   if (b.push(crop, kp, r))                                 // r is the previous crop's
//     StreamBorrow::writeWindowDelta(prevCrop, side, r, b.stamp());
//   ...
//   if (b.flush(r)) StreamBorrow::writeWindowDelta(lastCrop, side, r, b.stamp());
//
// Crops are canvas x canvas, either three float planes (R, G, B in [0, 1]) or
// packed RGBA bytes. One thread drives a borrow at a time.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "le/tessera/compose_geometry.h"
#include "le/tessera/lip_contour.h"
#include "le/tessera/teeth_pass.h"

namespace le::tessera {

class StreamBorrow : public TeethPass {
 public:
  // Refuses a non-square stamp canvas and a pi that composes on another
  // canvas; logs which delivery mask (lip contour or ellipse) it serves.
  StreamBorrow(const BankData& bank, const HeadWeights& weights, const ServeConfig& config, const UnifiedPi& pi,
               std::string_view lipTemplate);

  // A float-planar crop (3 x canvas^2) and its 21 x 3 keypoints.
  bool push(const float* frame, const float* kp, FrameResult& out);
  // A packed RGBA crop (canvas^2 x 4); alpha is not looked at.
  bool pushRgba(const uint8_t* rgba, const float* kp, FrameResult& out);
  // Pushes the crop already in the frame buffer.
  bool pushSynth(const float* kp, FrameResult& out);
  bool flush(FrameResult& out) { return TeethPass::flush(out); }

  // Writes a result's window into a side x side float-planar crop, keeping the
  // rendered value's sub-byte detail wherever the window byte equals the
  // rendered byte. Nothing for a skipped result.
  static void writeWindowDelta(float* frame, int side, const FrameResult& r, const GeometryStamp& s);
  // The same on packed RGBA bytes; every alpha becomes 255 first, skipped or not.
  static void writeWindowDeltaRgba(uint8_t* rgba, int side, const FrameResult& r, const GeometryStamp& s);

  bool hostSplit(void* out) const { return false; }
  const char* backend() const { return "cpu"; }

  int canvas() const { return canvas_; }
  bool hasLipContour() const { return lip_ != nullptr; }
  const UnifiedPi& pi() const { return pi_; }
  // The canvas^2 byte buffers of the latest push (crop as RGB, delivered mask).
  const std::vector<uint8_t>& frameBuffer() const { return frame_; }
  const std::vector<uint8_t>& maskBuffer() const { return mask_; }

 private:
  UnifiedPi pi_;
  std::unique_ptr<LipContour> lip_;
  double cCanon_[2] = {0, 0};
  int canvas_ = 0;
  int counter_ = 0;
  std::vector<uint8_t> frame_, mask_;
};

// A rendered value in [0, 1] as the byte the borrow sees: 0 at or below 0,
// else min(v, 1) * 255 rounded to nearest, ties to even.
uint8_t quantizeUnit(float v);

}  // namespace le::tessera
