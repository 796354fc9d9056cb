#include "le/graph/gridsample_fast.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "le/base/ort.h"
#include "le/graph/custom_domain.h"
#include "le/graph/custom_op.h"

namespace le {
namespace {

// Tap indices from the floor of the sample position (as a float, so that any
// position, however far outside, is safe): left of 0 both taps are the first
// index, from n - 1 on both are the last.
inline void taps(float fl, int n, int& a, int& b) {
  if (!(fl >= 0.0f)) {
    a = b = 0;
  } else if (fl >= float(n - 1)) {
    a = b = n - 1;
  } else {
    a = int(fl);
    b = a + 1;
  }
}

struct Band {
  const float* X;
  const float* grid;
  float* Y;
  int C, H, W;
};

void runBand(void* user, size_t task) {
  const Band& b = *static_cast<const Band*>(user);
  const int y0 = int(task) * GridSampleFastKernel::kBandRows;
  gridsample_fast_band(b.X, b.grid, b.Y, b.C, b.H, b.W, y0, y0 + GridSampleFastKernel::kBandRows);
}

bool isGridSampleFastNode(GsSlice node) {
  return gsFirstStr(node, 4) == GridSampleFastKernel::kName && gsFirstStr(node, 7) == kVantoralDomain;
}

}  // namespace

void gridsample_fast_band(const float* X, const float* grid, float* Y, int C, int H, int W, int y0, int y1) {
  const int r0 = std::max(y0, 0), r1 = std::min(y1, H);
  if (C <= 0 || W <= 0 || r0 >= r1) return;
  const size_t plane = size_t(H) * size_t(W);
  const float fW = float(W), fH = float(H);
  // Positions and weights of a run of pixels are worked out once, then every
  // channel gathers its four taps for the run and writes it contiguously.
  constexpr int kRun = 64;
  size_t o00[kRun], o01[kRun], o10[kRun], o11[kRun];
  float w00[kRun], w01[kRun], w10[kRun], w11[kRun];
  for (int y = r0; y < r1; ++y) {
    const size_t row = size_t(y) * size_t(W);
    const float* g = grid + 2 * row;
    for (int xs = 0; xs < W; xs += kRun) {
      const int n = std::min(kRun, W - xs);
      for (int j = 0; j < n; ++j) {
        const float gx = g[2 * (xs + j)], gy = g[2 * (xs + j) + 1];
        const float ix = (gx + 1.0f) * 0.5f * fW - 0.5f;
        const float iy = (gy + 1.0f) * 0.5f * fH - 0.5f;
        const float flx = std::floor(ix), fly = std::floor(iy);
        const float fx = ix - flx, fy = iy - fly;  // before clamping
        int xa, xb, ya, yb;
        taps(flx, W, xa, xb);
        taps(fly, H, ya, yb);
        o00[j] = size_t(ya) * W + xa;
        o01[j] = size_t(ya) * W + xb;
        o10[j] = size_t(yb) * W + xa;
        o11[j] = size_t(yb) * W + xb;
        w00[j] = (1.0f - fx) * (1.0f - fy);
        w01[j] = fx * (1.0f - fy);
        w10[j] = fy * (1.0f - fx);
        w11[j] = fx * fy;
      }
      for (int c = 0; c < C; ++c) {
        const float* P = X + size_t(c) * plane;
        float* out = Y + size_t(c) * plane + row + xs;
        for (int j = 0; j < n; ++j) {
          float v = w00[j] * P[o00[j]] + w01[j] * P[o01[j]];
          v += w10[j] * P[o10[j]];
          v += w11[j] * P[o11[j]];
          out[j] = v;
        }
      }
    }
  }
}

void gridsample_fast(const float* X, const float* grid, float* Y, int C, int H, int W) {
  gridsample_fast_band(X, grid, Y, C, H, W, 0, H);
}

void GridSampleFastKernel::compute(OrtKernelContext* ctx) {
  const OrtValue* xv = kernelInput(ctx, 0);
  const OrtValue* gv = kernelInput(ctx, 1);
  const std::vector<int64_t> xs = ort::shapeOf(xv), gs = ort::shapeOf(gv);
  // The sampling reads grid at X's own size; any other grid would be read out of bounds.
  if (xs.size() != 4 || gs.size() != 4 || gs[0] != xs[0] || gs[1] != xs[2] || gs[2] != xs[3] || gs[3] != 2)
    throw std::runtime_error("com.vantoral::GridSampleFast: X is " + shapeText(xs) + " and grid is " + shapeText(gs) +
                             "; this kernel needs X [N,C,H,W] and grid [N,H,W,2] of the same N, H and W");
  for (int64_t d : xs)
    if (d > INT_MAX)
      throw std::runtime_error("com.vantoral::GridSampleFast: X " + shapeText(xs) + " is too large for this kernel");
  float* Y = floatData(kernelOutput(ctx, 0, xs));
  const int64_t N = xs[0];
  const int C = int(xs[1]), H = int(xs[2]), W = int(xs[3]);
  if (N == 0 || C == 0 || H == 0 || W == 0) return;
  const float* X = floatData(xv);
  const float* grid = floatData(gv);
  const size_t xStride = size_t(C) * H * W, gStride = size_t(H) * W * 2;
  const size_t tasks = (size_t(H) + kBandRows - 1) / kBandRows;
  for (int64_t n = 0; n < N; ++n) {
    Band band{X + n * xStride, grid + n * gStride, Y + n * xStride, C, H, W};
    ort::check(ort::api()->KernelContext_ParallelFor(ctx, runBand, tasks, 0, &band));
  }
}

void GridSampleFastKernel::inferShape(OrtShapeInferContext* ctx) { inferSameShape(ctx, 0, 0); }

bool gsIsRewritableGridSample(GsSlice node) {
  if (gsFirstStr(node, 4) != "GridSample") return false;
  const std::string domain = gsFirstStr(node, 7);
  if (!domain.empty() && domain != "ai.onnx") return false;
  std::string s;
  GsSlice a = gsAttr(node, "mode");
  if (a.empty() || !gsAttrStr(a, s) || (s != "bilinear" && s != "linear")) return false;
  a = gsAttr(node, "padding_mode");
  if (a.empty() || !gsAttrStr(a, s) || s != "border") return false;
  a = gsAttr(node, "align_corners");
  int64_t v = 0;
  if (!a.empty() && gsAttrInt(a, v) && v != 0) return false;
  return true;
}

size_t rewriteGridSampleToFast(std::vector<uint8_t>& model) {
  const GsSlice m(model);
  const bool imported = gsHasOpsetImport(m, kVantoralDomain);
  size_t count = 0;
  gsForEachNode(m, [&](GsSlice node) {
    count += gsIsRewritableGridSample(node);
    return true;
  });
  if (count == 0) return 0;
  std::vector<uint8_t> out;
  gsEditGraphs(m, out, [](GsSlice graph, std::vector<uint8_t>& g) {
    GsReader r(graph);
    GsField nf;
    while (r.next(nf)) {
      if (nf.number == 1 && nf.wire == 2 && gsIsRewritableGridSample(nf.payload))
        gsPutRetypedNode(g, nf.payload, GridSampleFastKernel::kName, kVantoralDomain, false);
      else
        gsPutRaw(g, nf.raw);
    }
  });
  if (!imported) gsPutOpsetImport(out, kVantoralDomain, 1);
  model.swap(out);
  return count;
}

bool graphHasBakedGridSampleFast(GsSlice model) {
  bool baked = false;
  gsForEachNode(model, [&](GsSlice node) { return !(baked = isGridSampleFastNode(node)); });
  return baked;
}

}  // namespace le
