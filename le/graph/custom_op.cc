/*
 * Thin wrappers over the ONNX Runtime C API for custom kernels, each routing the returned status
 * through ort::check so that any failure becomes a throw. At run time they fetch a kernel's inputs
 * and outputs and their float buffers. During shape inference, inferInputDims reads an input's
 * sizes and symbolic names, inferDeclareOutput turns such a list into a float output type, and
 * inferSameShape chains the two.
 */
#include "le/graph/custom_op.h"

#include <atomic>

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

// The pointer is cast to float without reading the tensor's element type, so callers must only
// pass float tensors.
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

std::vector<InferDim> inferInputDims(OrtShapeInferContext* ctx, size_t in) {
  const OrtApi* a = ort::api();
  OrtTensorTypeAndShapeInfo* info = nullptr;  // owned by the context
  ort::check(a->ShapeInferContext_GetInputTypeShape(ctx, in, &info));
  const std::vector<int64_t> sizes = ort::shapeOf(info);
  std::vector<const char*> names(sizes.size(), nullptr);
  // A rank-0 input has no dimensions to name, so the call is skipped.
  if (!names.empty()) ort::check(a->GetSymbolicDimensions(info, names.data(), names.size()));
  std::vector<InferDim> dims(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Every negative size becomes -1. A name is kept only for such unknown dimensions, and only
    // when the runtime supplies one.
    dims[i].size = sizes[i] < 0 ? -1 : sizes[i];
    if (dims[i].size < 0 && names[i]) dims[i].name = names[i];
  }
  return dims;
}

void inferDeclareOutput(OrtShapeInferContext* ctx, size_t out, const std::vector<InferDim>& dims) {
  // The runtime writes an unnamed unknown dimension as the size -1, which is
  // no shape at all; a fresh name says "unknown" and equals nothing else.
  static std::atomic<uint64_t> fresh{0};
  const OrtApi* a = ort::api();
  OrtTensorTypeAndShapeInfo* raw = nullptr;
  ort::check(a->CreateTensorTypeAndShapeInfo(&raw));
  const ort::TensorTypeAndShapeInfo info(raw);
  std::vector<int64_t> sizes;
  std::vector<std::string> names;
  for (const InferDim& d : dims) {
    sizes.push_back(d.size < 0 ? -1 : d.size);
    // For dims {1, unknown "N", unknown unnamed} this gives sizes {1, -1, -1} and names {"", "N",
    // "le_dim0"}. The next unnamed dimension anywhere in the process becomes le_dim1.
    names.push_back(d.size >= 0 ? std::string() : !d.name.empty() ? d.name : "le_dim" + std::to_string(fresh++));
  }
  std::vector<const char*> cnames;
  for (const auto& n : names) cnames.push_back(n.c_str());
  // The output is declared float whatever the input's element type.
  ort::check(a->SetTensorElementType(raw, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
  ort::check(a->SetDimensions(raw, sizes.data(), sizes.size()));
  if (!cnames.empty()) ort::check(a->SetSymbolicDimensions(raw, cnames.data(), cnames.size()));
  ort::check(a->ShapeInferContext_SetOutputTypeShape(ctx, out, raw));
}

void inferSameShape(OrtShapeInferContext* ctx, size_t in, size_t out, size_t rank) {
  const std::vector<InferDim> dims = inferInputDims(ctx, in);
  // On a rank mismatch no output shape is declared, and the runtime is left with none.
  if (dims.size() == rank) inferDeclareOutput(ctx, out, dims);
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string s = "[";
  // {1, 3, 224, 224} becomes "[1,3,224,224]", and an empty shape becomes "[]".
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? "," : "") + std::to_string(shape[i]);
  return s + "]";
}

}  // namespace le
