#include "le/graph/custom_op.h"

namespace le {

const OrtValue* kernelInput(OrtKernelContext* ctx, size_t i) {
  const OrtValue* v = nullptr;
  ort::check(ort::api()->KernelContext_GetInput(ctx, i, &v));
  return v;
}

OrtValue* kernelOutput(OrtKernelContext* ctx, size_t i, const std::vector<int64_t>& shape) {
  OrtValue* v = nullptr;
  ort::check(ort::api()->KernelContext_GetOutput(ctx, i, shape.data(), shape.size(), &v));
  return v;
}

const float* floatData(const OrtValue* v) {
  const void* p = nullptr;
  ort::check(ort::api()->GetTensorData(v, &p));
  return static_cast<const float*>(p);
}

float* floatData(OrtValue* v) {
  void* p = nullptr;
  ort::check(ort::api()->GetTensorMutableData(v, &p));
  return static_cast<float*>(p);
}

void inferSameShape(OrtShapeInferContext* ctx, size_t in, size_t out) {
  const OrtApi* a = ort::api();
  OrtTensorTypeAndShapeInfo* info = nullptr;  // owned by the context
  ort::check(a->ShapeInferContext_GetInputTypeShape(ctx, in, &info));
  ort::check(a->ShapeInferContext_SetOutputTypeShape(ctx, out, info));
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? "," : "") + std::to_string(shape[i]);
  return s + "]";
}

}  // namespace le
