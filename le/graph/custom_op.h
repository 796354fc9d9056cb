// One ONNX Runtime custom-operator descriptor per kernel struct.
//
// A kernel struct K supplies:
//   static constexpr const char* kName;                       op type in its domain
//   static constexpr ONNXTensorElementDataType kInputs[], kOutputs[];
//   explicit K(const OrtKernelInfo* info);                     reads attributes once
//   void compute(OrtKernelContext* ctx);                       may throw
//   static void inferShape(OrtShapeInferContext* ctx);         optional
// customOp<K>() is the process-wide descriptor to add to a domain. Exceptions
// never cross into the runtime: they come back to it as statuses carrying
// their message, and the runtime reports them from Run.
#pragma once
#include <climits>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "le/base/ort.h"

namespace le {

template <class K>
struct CustomOpOf : OrtCustomOp {
  CustomOpOf() : OrtCustomOp{} {
    version = ORT_API_VERSION;
    GetName = [](const OrtCustomOp*) { return K::kName; };
    // Null selects the CPU execution provider.
    GetExecutionProviderType = [](const OrtCustomOp*) -> const char* { return nullptr; };
    GetInputTypeCount = [](const OrtCustomOp*) { return std::size(K::kInputs); };
    GetInputType = [](const OrtCustomOp*, size_t i) { return K::kInputs[i]; };
    GetOutputTypeCount = [](const OrtCustomOp*) { return std::size(K::kOutputs); };
    GetOutputType = [](const OrtCustomOp*, size_t i) { return K::kOutputs[i]; };
    GetInputCharacteristic = [](const OrtCustomOp*, size_t) { return INPUT_OUTPUT_REQUIRED; };
    GetOutputCharacteristic = [](const OrtCustomOp*, size_t) { return INPUT_OUTPUT_REQUIRED; };
    GetInputMemoryType = [](const OrtCustomOp*, size_t) { return OrtMemTypeDefault; };
    GetVariadicInputMinArity = [](const OrtCustomOp*) { return 1; };
    GetVariadicInputHomogeneity = [](const OrtCustomOp*) { return 1; };
    GetVariadicOutputMinArity = [](const OrtCustomOp*) { return 1; };
    GetVariadicOutputHomogeneity = [](const OrtCustomOp*) { return 1; };
    CreateKernelV2 = [](const OrtCustomOp*, const OrtApi*, const OrtKernelInfo* info, void** kernel) {
      return ort::statusOf([&] { *kernel = new K(info); });
    };
    KernelComputeV2 = [](void* kernel, OrtKernelContext* ctx) {
      return ort::statusOf([&] { static_cast<K*>(kernel)->compute(ctx); });
    };
    KernelDestroy = [](void* kernel) { delete static_cast<K*>(kernel); };
    if constexpr (requires(OrtShapeInferContext* c) { K::inferShape(c); }) {
      InferOutputShapeFn = [](const OrtCustomOp*, OrtShapeInferContext* ctx) {
        return ort::statusOf([&] { K::inferShape(ctx); });
      };
    }
    GetStartVersion = [](const OrtCustomOp*) { return 1; };
    GetEndVersion = [](const OrtCustomOp*) { return INT_MAX; };
  }
};

// The descriptor lives for the whole process (trivially destructible, so no
// session can outlive it at exit).
template <class K>
const OrtCustomOp* customOp() {
  static const CustomOpOf<K> op;
  return &op;
}

// Kernel-side accessors.
const OrtValue* kernelInput(OrtKernelContext* ctx, size_t i);
OrtValue* kernelOutput(OrtKernelContext* ctx, size_t i, const std::vector<int64_t>& shape);
const float* floatData(const OrtValue* v);
float* floatData(OrtValue* v);
// Output `out` of the shape inference takes input `in`'s type and shape.
void inferSameShape(OrtShapeInferContext* ctx, size_t in, size_t out);
// "[1,3,64,64]"
std::string shapeText(const std::vector<int64_t>& shape);

}  // namespace le
