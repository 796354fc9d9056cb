// WarpDirector: the director's whole warp block (the 12-channel curvature
// cone of "P_rgb", one bilinear GridSample of it and the Slice / Mul / Sub /
// Add recombination) as one operator of the "com.vantoral" domain, and the
// load-time rewrite that puts it in the block's place.
//
// Node: op type "WarpDirector", domain "com.vantoral", name "le_warp_director",
// no attributes; inputs src float [N, 3, H, W] and grid float [N, H, W, 2] of
// normalised (x, y); output float [N, 3, H, W].
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <onnxruntime_c_api.h>

#include "le/base/export.h"
#include "le/graph/onnx_wire.h"

namespace le {

// One sample, all rows: src 3 planes of H x W, grid H x W x 2, out like src.
LE_EXPORT void warpDirector(const float* src, const float* grid, float* out, int W, int H);
// Rows max(y0, 0) .. min(y1, H) - 1 of one sample, all 3 channels.
LE_EXPORT void warpDirectorBand(const float* src, const float* grid, float* out, int W, int H, int y0, int y1);

// The block's three values: the cone's tip (the output of the single Concat
// reading "P_rgb"), the grid of the fused GridSample, and the one value that
// leaves the recombination.
struct WarpBlock {
  std::string boundary;
  std::string grid;
  std::string exit;
};

// False with the reason when the graph carries no such block.
LE_EXPORT bool findWarpBlock(GsSlice model, WarpBlock* block, std::string& reason);
// Replaces the block by one WarpDirector node (and imports "com.vantoral" 1).
// Returns the number of nodes removed; 0 leaves the model untouched and sets
// the reason. Malformed bytes throw the wire errors.
LE_EXPORT size_t rewriteWarpBlockToCustomOp(std::vector<uint8_t>& model, std::string& reason);

// The operator's kernel (see custom_op.h); bands of kBandRows rows run on the
// runtime's intra-op threads.
struct WarpKernel {
  static constexpr const char* kName = "WarpDirector";
  static constexpr ONNXTensorElementDataType kInputs[] = {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                          ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT};
  static constexpr ONNXTensorElementDataType kOutputs[] = {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT};
  static constexpr int kBandRows = 16;

  explicit WarpKernel(const OrtKernelInfo*) {}
  void compute(OrtKernelContext* ctx);
  static void inferShape(OrtShapeInferContext* ctx);

  // The (W, H) of the last run (0 before any).
  std::atomic<int64_t> lastW{0}, lastH{0};
};

}  // namespace le
