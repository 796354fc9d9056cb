// A plain scalar paste written straight from the formulas, sharing no code
// with the library: the oracle that the compositor and its dispatched row
// kernel must match byte for byte.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

namespace le::test::ref {

// Weight tables, 32 phases each.
std::vector<float> lanczosTable();   // 32 x 8
std::vector<float> bilinearTable();  // 32 x 2
std::vector<float> bicubicTable();   // 32 x 4
std::vector<float> gaussTaps(int ksize, float sigma);

// Unsharp mask of one side x side plane (returns the new plane).
std::vector<float> unsharp(const std::vector<float>& plane, int side, int ksize, float sigma, float amount);

// One frame pixel given its fixed-point crop position (10 fractional bits,
// the +16 half-phase already added). crop is RGBX (4 floats per pixel) for
// Lanczos, planar for the other two. Leaves px untouched when skipped.
void samplePixel(int resampler, const float* crop, int side, const uint8_t* mask, int64_t U, int64_t V,
                 uint8_t* px);

// The whole paste: unsharp, inverse map, resampling and blend, visiting
// every frame pixel (no paste box).
struct Params {
  int side;
  int ksize;  // effective
  float sigma;
  float amount;
  int resampler;
};
void composite(const Params& p, const std::vector<uint8_t>& mask, const float* crop, float scale,
               const std::array<float, 6>& M, uint8_t* rgb, int W, int H);

}  // namespace le::test::ref
