// The paste compositor: sharpens a rendered face crop with an unsharp mask and
// resamples it through the inverse of a paste transform into a full RGB frame,
// blending through the bundle's soft paste mask.
//
//   le::Paste paste(std::move(maskBytes), 512, manifest.unsharp);
//   paste.composite(crop, 255.0f, M, frame, W, H);   // once per video frame
//
// One object per rendering context, reused for every frame: all weight tables
// are built once here and all scratch buffers live in the object.
//
// Environment, read by the constructor:
//   LE_PASTE_FAST   0 Lanczos-8 (default), 1 bicubic, 2 bilinear; anything
//                   else selects Lanczos.
//   LE_PASTE_KSIZE  an odd Gaussian size >= 3 that replaces a larger ksize
//                   (it can only shrink the kernel); anything else is ignored.
//
// Threading: composite is not re-entrant (it writes the object's scratch);
// callers serialise calls on one object. Inside a call the work is spread over
// the calling thread's worker pool.
#pragma once
#include <cstdint>
#include <vector>

#include "le/paste/unsharp.h"

namespace le {

class Paste {
 public:
  // Takes ownership of the mask (side x side opacity bytes, row-major).
  // Throws std::runtime_error: "paste: mask size" when the mask is not
  // side*side bytes; "paste: ksize must be odd"; and, refused because the
  // blur cannot be built from them, a ksize outside 1 .. 2*side-1 (the
  // mirrored padding needs half a kernel inside the crop) or a sigma that is
  // not > 0.
  Paste(std::vector<uint8_t> mask, int side, const Unsharp& unsharp);
  ~Paste();
  Paste(const Paste&) = delete;
  Paste& operator=(const Paste&) = delete;

  // Composites the crop (3 planes of side x side floats, R, G, B, each value
  // multiplied by `scale`) into the W x H packed RGB frame in place, through
  // the 2x3 paste transform M (crop pixel -> frame position). A singular or
  // degenerate transform, or a crop that lands outside the frame, leaves the
  // frame untouched. Throws "paste: side > 1024" for larger crops, before any
  // frame byte is written. rgb must hold W*H*3 bytes.
  void composite(const float* crop, float scale, const float* M, uint8_t* rgb, int W, int H);

  // The steps of composite, exposed for their own checks.
  // Planes 0..2 = crop planes times scale.
  void fillPlanes(const float* crop, float scale);
  // Unsharp mask of one side x side plane in place, clamped to [0, 255].
  void unsharpPlane(std::vector<float>& plane);
  // Resamples the sharpened planes into frame rows y0..y1, columns x0..x1.
  // The column terms must already hold the paste box's columns; ub, va, uBase
  // and vBase give the per-row terms of the inverse map.
  void compositeTail(uint8_t* rgb, int W, int x0, int x1, int y0, int y1, double ub, double va, double uBase,
                     double vBase);

  int side() const { return side_; }
  int ksize() const { return ksize_; }         // effective, after LE_PASTE_KSIZE
  int resampler() const { return resampler_; }  // 0 Lanczos, 1 bicubic, 2 bilinear
  std::vector<float>& plane(int c) { return planes_[c]; }

 private:
  int side_;
  int ksize_;
  int padded_;
  float amount_;
  int resampler_;
  std::vector<uint8_t> mask_;
  std::vector<float> gauss_;
  std::vector<float> lanczos_;   // 32 phases x 8 taps
  std::vector<float> bilinear_;  // 32 phases x 2 weights
  std::vector<float> bicubic_;   // 32 phases x 4 taps
  std::vector<float> planes_[3];
  std::vector<float> pad_;
  std::vector<float> blur_;
  std::vector<float> rgbx_;  // side*side pixels of R, G, B, 0
  std::vector<int32_t> colU_;
  std::vector<int32_t> colV_;

  void compositeLanczos(uint8_t* rgb, int W, int x0, int x1, int y0, int y1, double ub, double va,
                        double uBase, double vBase);
  void compositeScalar(uint8_t* rgb, int W, int x0, int x1, int y0, int y1, double ub, double va,
                       double uBase, double vBase);
};

}  // namespace le
