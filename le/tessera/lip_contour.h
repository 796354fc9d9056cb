// The bundle's lip template ("lip_template.v1.json"): a canonical lip polygon,
// deformed onto each frame's lip keypoints and rasterised with a soft edge that
// feathers OUTWARD from the lips. The compose ellipse over-covers the mouth;
// this mask follows the lips. The director binds the float raster as its
// compose alpha, and the teeth borrow limits its pi mask by it so that donor
// teeth never reach beyond the lips.
//
//   LipContour lip = LipContour::fromTemplateJson(manifest.lipTemplate, crop);
//   std::vector<float> alpha(crop * crop);
//   lip.contourF32Canvas(kpDriving, alpha.data());   // 1 inside, 0 beyond the feather
//
// The object keeps its scratch buffers between calls: one LipContour per
// thread. Template errors throw std::runtime_error at load; the per-frame calls
// never fail (an empty polygon, an off-canvas one or non-finite keypoints give
// an all-zero result).
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "le/tessera/compose_geometry.h"

namespace le::tessera {

struct LipContour {
  int32_t canvas = 0;
  float feather_px = 0;
  int32_t nv = 0;
  std::vector<double> u_canon;  // (u, v) per vertex
  std::vector<int32_t> lip_idx;
  std::vector<uint8_t> fill;
  std::vector<float> dist;
  std::vector<float> contour;  // canvas^2

  // The template text for an engine composing on `canvas` pixels a side.
  static LipContour fromTemplateJson(std::string_view text, int canvas);

  // The polygon on this frame: nv (x, y) pixel pairs.
  void polygon(const float* kp, std::vector<double>& out) const;
  // The polygon's extent plus the feather and a 2 px margin, within the canvas;
  // empty when the polygon is off the canvas or not finite.
  Box box(const std::vector<double>& poly) const;
  // Polygon fill (255 inside and on the outline, 0 elsewhere) into a
  // (x1 - x0) x (y1 - y0) byte raster.
  void fillScanline(const std::vector<double>& poly, const Box& box, uint8_t* out) const;
  // The soft contour of the polygon into a canvas^2 float raster; only the
  // box's pixels are written.
  void contourF32(const std::vector<double>& poly, const Box& box, float* out);
  // The whole canvas^2 raster: 1.0 inside the lips, falling smoothly to 0.0
  // over feather_px pixels outside them, 0.0 elsewhere.
  void contourF32Canvas(const float* kp, float* out);

  // The pi mask limited by the contour (canvas^2 bytes). `pi` must compose on
  // the same canvas.
  void deliveredU8(const float* kp, const UnifiedPi& pi, uint8_t* out);
  // Limits `mask` (canvas^2 bytes) by the contour inside `box`, clearing the
  // box where the contour does not reach; true when a pixel stays non-zero.
  bool shrinkU8InPlace(const float* kp, const Box& region, uint8_t* mask);
  // The pi mask limited by the contour, zero outside pi's support box, and the
  // shift of the (unlimited) pi centroid against canon (x, y). True when the pi
  // mask has a centroid and the limited mask is not empty.
  bool deliveredU8AndShift(const float* kp, const UnifiedPi& pi, const double canon[2], uint8_t* out, int& dy,
                           int& dx);

 private:
  std::vector<double> poly_;
};

}  // namespace le::tessera
