// GridSampleFast: ONNX GridSample restricted to mode bilinear, padding_mode
// border and align_corners 0 (the only case the director graphs use), as a
// custom operator of the "com.vantoral" domain, plus the load-time rewrite that
// turns qualifying standard GridSample nodes into it.
//
// Node: op type "GridSampleFast", domain "com.vantoral", no attributes; inputs
// X float [N, C, H, W] and grid float [N, H, W, 2] of (x, y) in [-1, 1];
// output Y float [N, C, H, W]. The grid must have X's N, H and W.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include <onnxruntime_c_api.h>

#include "le/base/export.h"
#include "le/graph/onnx_wire.h"

namespace le {

// One sample, all rows: X is C planes of H x W, grid H x W x 2, Y like X.
// A plane (H x W) must stay below 2^31 values, as the operator checks.
LE_EXPORT void gridsample_fast(const float* X, const float* grid, float* Y, int C, int H, int W);
// Rows max(y0, 0) .. min(y1, H) - 1 of one sample.
LE_EXPORT void gridsample_fast_band(const float* X, const float* grid, float* Y, int C, int H, int W, int y0, int y1);

// A standard GridSample (op type "GridSample", domain absent, empty or "ai.onnx")
// with explicit "mode" "bilinear" or "linear", explicit "padding_mode" "border",
// and "align_corners" absent, without an integer or 0. node is a NodeProto.
LE_EXPORT bool gsIsRewritableGridSample(GsSlice node);
// Rewrites every qualifying node into GridSampleFast (attributes dropped, all
// other fields kept) and imports "com.vantoral" version 1 once. Returns the
// count; the buffer is replaced only when it is non-zero.
LE_EXPORT size_t rewriteGridSampleToFast(std::vector<uint8_t>& model);
// True when a node of the graph is GridSampleFast of "com.vantoral".
LE_EXPORT bool graphHasBakedGridSampleFast(GsSlice model);

// The operator's kernel (see custom_op.h); bands of kBandRows rows run on the
// runtime's intra-op threads.
struct GridSampleFastKernel {
  static constexpr const char* kName = "GridSampleFast";
  static constexpr ONNXTensorElementDataType kInputs[] = {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                          ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT};
  static constexpr ONNXTensorElementDataType kOutputs[] = {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT};
  static constexpr int kBandRows = 16;

  explicit GridSampleFastKernel(const OrtKernelInfo*) {}
  void compute(OrtKernelContext* ctx);
  static void inferShape(OrtShapeInferContext* ctx);
};

}  // namespace le
