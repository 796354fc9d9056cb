// The director's mouth compose mask ("pi") rebuilt on the CPU: a feathered lip
// ellipse and a smaller teeth-gate ellipse fitted to the lip keypoints, with the
// parameters the bundle's manifest states in its "unified" block. The teeth
// borrow places its donor window where the graph composes, so this must match
// the graph's own mask, not merely look like it.
//
//   UnifiedPi pi = UnifiedPi::fromManifestJson(manifestText, 512);
//   std::vector<uint8_t> mask(512 * 512);
//   int dy, dx;
//   if (pi.piU8AndShift(kp, cCanon, mask.data(), dy, dx)) ...
//
// Keypoint frames are 21 rows of (x, y, z) floats in the normalised crop frame:
// -1 and +1 are the canvas edges, x to the right, y downwards; z is not used.
// Load-time checks throw std::runtime_error; the per-frame calls never fail and
// tolerate non-finite keypoints (they give empty masks, never NaN bytes).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace le::tessera {

// Ellipse centre, radii (normalised units) and feather scale k = 256 sqrt(rx ry).
struct EllParams {
  float cx = 0, cy = 0, rx = 0, ry = 0, k = 0;
};

// Half-open pixel box: columns x0 .. x1 - 1, rows y0 .. y1 - 1.
struct Box {
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  bool operator==(const Box&) const = default;
};

// The overlap of two boxes; empty (but ordered) when they do not meet.
Box intersect(const Box& a, const Box& b);

// The smoothstep u^2 (3 - 2u) of the feathers.
inline float smoothstep01(float u) { return u * u * (3.0f - 2.0f * u); }

// A mask value as a byte: 0 for v <= 0 (and for NaN), else min(v, 1) * 255
// rounded to nearest with ties to even.
uint8_t maskByte(float v);

// Rows per keypoint frame and floats per frame.
inline constexpr int kKpRows = 21;
inline constexpr int kKpFloats = 63;

// One of the three lip geometries reference banks were historically built with.
struct CorpusGeometry {
  const char* name;
  float pad_x, pad_y, down;
};
inline constexpr CorpusGeometry kCorpusGeometries[3] = {
    {"v1", 0.05f, 0.08f, 0.015f}, {"v2", 0.10f, 0.08f, 0.074f}, {"v3", 0.14f, 0.08f, 0.074f}};

struct UnifiedPi {
  int32_t canvas = 0;
  std::string mode;
  bool corner_recovery = false;
  float prop_gate_scale = 0;
  std::vector<int32_t> lip_idx;
  float pad_x = 0, pad_y = 0, down = 0;
  std::vector<float> gx, gy;  // pixel centres in normalised units, per column / row

  // The geometry of the manifest's "unified" block for an engine composing on
  // `canvas` pixels a side.
  static UnifiedPi fromManifestJson(std::string_view text, int canvas);
  // The same, with the lip geometry replaced by the corpus geometry whose
  // canonical centroid over `frames` (the bundle's own source keypoints,
  // frameCount frames) lies within 8 px of the bank's cCanon (x, y) and
  // clearly nearest; `note`, when given, receives its name.
  static UnifiedPi corpusFromManifestJson(std::string_view text, int canvas, const float* frames, int frameCount,
                                          const double cCanon[2], std::string* note = nullptr);

  // One feathered ellipse over the whole canvas (canvas^2 floats, row-major).
  void ellMask(const float* kp, float padX, float padY, float minX, float minY, float scale, float downShift,
               float* out) const;
  void lipMask(const float* kp, float* out) const;
  void propTeethGate(const float* kp, float* out) const;  // gate ellipse times the gate weight

  EllParams lipParams(const float* kp) const;
  EllParams gateParams(const float* kp, float& gate) const;

  Box ellBox(const EllParams& p) const;  // always within the canvas
  Box supportBox(const float* kp) const;

  // The 8-bit pi mask over the whole canvas; the Boxed form evaluates only the
  // support box and clears the rest (the same bytes).
  void piU8(const float* kp, uint8_t* out) const;
  void piU8Boxed(const float* kp, uint8_t* out) const;
  // Pi limited by a float mask (canvas^2): min(limit, pi) inside the support
  // box intersected with `box` where limit > 0; 0 everywhere else.
  void piU8ShrunkBy(const float* kp, const float* limit, const Box& box, uint8_t* out) const;

  // Mean column (x) and row (y) of the pixels >= 128; false when there are none.
  bool piU8Centroid(const uint8_t* mask, double& x, double& y) const;
  bool piU8Centroid(const uint8_t* mask, const Box& box, double& x, double& y) const;
  // piU8Boxed into out, and the pi centroid's shift against canon (x, y),
  // rounded half to even; false (dy, dx untouched) when the mask is empty.
  bool piU8AndShift(const float* kp, const double canon[2], uint8_t* out, int& dy, int& dx) const;

  // Mean of the per-frame pi centroids over the frames whose mask is not empty.
  void canonicalCentroid(const float* frames, int frameCount, double& x, double& y) const;

 private:
  // Lip-row statistics: centre and largest absolute offsets.
  struct LipStats {
    float cx, cy, ax, ay;
  };
  LipStats stats(const float* kp) const;
  void fillEll(const EllParams& p, float* out) const;
  // max(lip, g gate) at one pixel
  float piValue(const EllParams& lip, const EllParams& gate, float g, int i, int j) const;
  Box clipToCanvas(const Box& b) const;
  // piU8Centroid of piU8(kp), evaluated in the support box only (the mask is
  // zero outside it) and without a mask buffer.
  bool piCentroid(const float* kp, double& x, double& y) const;
};

}  // namespace le::tessera
