// Bilinear sampling of planar channels at a grid of normalised positions, the
// GridSampleFast operator's rows; dispatched per processor like the kernels
// of simd.h.
#pragma once

namespace le::simd {

// Rows [y0, y1) of bilinear sampling with border padding (align_corners 0):
// Y[c][y][x] = X[c] at grid[y][x], a normalised (x, y) pair, for C planes of
// H x W. H x W must stay below 2^31.
void gridSampleBand(const float* X, const float* grid, float* Y, int C, int H, int W, int y0, int y1);

}  // namespace le::simd
