// Int8ConvVNNI: a convolution whose weights are stored as signed bytes, in the
// process-wide custom-operator domain "com.vantoral.int8". No rewrite inserts
// it; director graphs carry it already, so every session that may load one
// registers the domain.
//
// Node: op type "Int8ConvVNNI", domain "com.vantoral.int8"; inputs X float
// [N, C, H, W], Wq int8 [M, C / group, kH, kW], scale float [M] (per output
// channel), bias float [M]; output Y float [N, M, OH, OW]. Integer attributes
// "strides" [1, 1], "pads" [0, 0, 0, 0] (top, left, bottom, right),
// "dilations" [1, 1] and "group" 1 by default.
//
// Every run quantises X to unsigned bytes with a scale and zero point taken
// from X's own range (which always holds 0), sums byte times weight in
// integers over the taps inside the image, and dequantises per channel:
//   Y = float(acc - zp * wsum) * (x_scale * scale[m]) + bias[m].
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <onnxruntime_c_api.h>

#include "le/base/export.h"

namespace le {

inline constexpr const char* kInt8Domain = "com.vantoral.int8";

// Adds the "com.vantoral.int8" domain (one object per process, shared by all
// sessions) to the options; a second call on the same options does nothing.
// Failures of the runtime throw its exception.
LE_EXPORT void registerInt8ConvVNNI(OrtSessionOptions* options);

// Taps per output (C / group * kH * kW) beyond which an int32 sum of byte
// times weight could overflow: 255 * 128 * taps must stay below 2^31.
inline constexpr int64_t kInt8MaxTaps = 2147483647 / (255 * 128);

// Weights repacked for 4-byte dot products, with the per-channel weight sums
// of the zero-point correction.
struct Int8Packed;

// The operator's kernel (see custom_op.h). Output rows run on the worker pool.
struct Int8ConvVNNIKernel {
  static constexpr const char* kName = "Int8ConvVNNI";
  static constexpr ONNXTensorElementDataType kInputs[] = {
      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT};
  static constexpr ONNXTensorElementDataType kOutputs[] = {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT};

  explicit Int8ConvVNNIKernel(const OrtKernelInfo* info);
  ~Int8ConvVNNIKernel();
  void compute(OrtKernelContext* ctx);
  // Y [N, M, OH, OW] from X, Wq and the attributes, with whatever of them is
  // known; nothing when X or Wq is not known to be 4-dimensional.
  static void inferShape(OrtShapeInferContext* ctx);

  int64_t strides[2] = {1, 1};
  int64_t pads[4] = {0, 0, 0, 0};
  int64_t dilations[2] = {1, 1};
  int64_t group = 1;

 private:
  std::once_flag packOnce_;
  std::unique_ptr<const Int8Packed> packed_;
};

}  // namespace le
