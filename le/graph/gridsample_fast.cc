/*
 * Runs the GridSampleFast custom operator and performs the rewrite that introduces it. compute
 * checks that X and grid agree and allocates Y with X's shape. For each sample it splits the rows
 * into bands of kBandRows, and the runtime's ParallelFor runs them through runBand into
 * simd::gridSampleBand. rewriteGridSampleToFast first counts qualifying nodes and leaves the model
 * untouched when there are none. Otherwise it copies every graph field by field, retypes the
 * qualifying nodes and adds the domain import if it is missing.
 */
#include "le/graph/gridsample_fast.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "le/base/ort.h"
#include "le/graph/custom_domain.h"
#include "le/graph/custom_op.h"
#include "le/simd/gridsample.h"

namespace le {
namespace {

// One sample's pointers and sizes, read by every band task of a single ParallelFor call.
struct Band {
  const float* X;
  const float* grid;
  float* Y;
  int C, H, W;
};

void runBand(void* user, size_t task) {
  const Band& b = *static_cast<const Band*>(user);
  // Task t covers rows 16t to 16t + 15; with H = 40, task 2 asks for rows 32 to 47, and the band
  // function stops at row 39 because it stops at H.
  const int y0 = int(task) * GridSampleFastKernel::kBandRows;
  gridsample_fast_band(b.X, b.grid, b.Y, b.C, b.H, b.W, y0, y0 + GridSampleFastKernel::kBandRows);
}

bool isGridSampleFastNode(GsSlice node) {
  // NodeProto field 4 is the op type and field 7 the domain.
  return gsFirstStr(node, 4) == GridSampleFastKernel::kName && gsFirstStr(node, 7) == kVantoralDomain;
}

}  // namespace

void gridsample_fast_band(const float* X, const float* grid, float* Y, int C, int H, int W, int y0, int y1) {
  simd::gridSampleBand(X, grid, Y, C, H, W, y0, y1);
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
  // The sampling kernel keeps tap offsets within a plane in 32 bits.
  for (int64_t d : xs)
    if (d > INT_MAX || xs[2] * xs[3] > INT_MAX)
      throw std::runtime_error("com.vantoral::GridSampleFast: X " + shapeText(xs) + " is too large for this kernel");
  // Y is allocated before the empty check, so an empty X still yields an empty Y of the same
  // shape.
  float* Y = floatData(kernelOutput(ctx, 0, xs));
  const int64_t N = xs[0];
  const int C = int(xs[1]), H = int(xs[2]), W = int(xs[3]);
  // A zero dimension leaves nothing to sample, and it also avoids a ParallelFor of zero tasks.
  if (N == 0 || C == 0 || H == 0 || W == 0) return;
  const float* X = floatData(xv);
  const float* grid = floatData(gv);
  // Per-sample strides; for C = 3 and H = W = 64, X and Y advance 12288 floats per sample and grid
  // advances 8192.
  const size_t xStride = size_t(C) * H * W, gStride = size_t(H) * W * 2;
  // Ceiling division: H = 40 gives 3 bands.
  const size_t tasks = (size_t(H) + kBandRows - 1) / kBandRows;
  for (int64_t n = 0; n < N; ++n) {
    Band band{X + n * xStride, grid + n * gStride, Y + n * xStride, C, H, W};
    // Samples run one after another; band lives on this stack frame for the whole ParallelFor
    // call.
    ort::check(ort::api()->KernelContext_ParallelFor(ctx, runBand, tasks, 0, &band));
  }
}

// The output takes X's shape only when X is known to have rank 4.
void GridSampleFastKernel::inferShape(OrtShapeInferContext* ctx) { inferSameShape(ctx, 0, 0, 4); }

bool gsIsRewritableGridSample(GsSlice node) {
  if (gsFirstStr(node, 4) != "GridSample") return false;
  const std::string domain = gsFirstStr(node, 7);
  // An empty domain and "ai.onnx" both name the standard operator set.
  if (!domain.empty() && domain != "ai.onnx") return false;
  std::string s;
  GsSlice a = gsAttr(node, "mode");
  // An absent mode rejects the node, just as a mode other than the two accepted names does.
  if (a.empty() || !gsAttrStr(a, s) || (s != "bilinear" && s != "linear")) return false;
  a = gsAttr(node, "padding_mode");
  // padding_mode must be present and exactly "border".
  if (a.empty() || !gsAttrStr(a, s) || s != "border") return false;
  a = gsAttr(node, "align_corners");
  int64_t v = 0;
  // Only a readable, non-zero align_corners rejects the node; an absent or unreadable one passes.
  if (!a.empty() && gsAttrInt(a, v) && v != 0) return false;
  return true;
}

size_t rewriteGridSampleToFast(std::vector<uint8_t>& model) {
  const GsSlice m(model);
  // The import is checked on the original model, so it is added at most once.
  const bool imported = gsHasOpsetImport(m, kVantoralDomain);
  size_t count = 0;
  gsForEachNode(m, [&](GsSlice node) {
    count += gsIsRewritableGridSample(node);
    return true;
  });
  // With nothing to rewrite, the model buffer is returned as it was.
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
  // The opset import is appended after the graphs are rewritten and only when it was not already
  // present.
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
