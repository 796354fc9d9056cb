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
// One dimension in shape inference: a size (>= 0), or unknown (size < 0)
// with the symbolic name it carries ("" when it has none).
struct InferDim {
  int64_t size = -1;
  std::string name;
};
// The declared dimensions of input `in`. The runtime reports an input of
// unknown rank as rank 0, so callers whose inputs have a fixed rank treat any
// other rank as "not known".
std::vector<InferDim> inferInputDims(OrtShapeInferContext* ctx, size_t in);
// Declares output `out` a float tensor of these dimensions; an unknown one
// without a name gets a name of its own, unlike any other.
void inferDeclareOutput(OrtShapeInferContext* ctx, size_t out, const std::vector<InferDim>& dims);
// Output `out` takes input `in`'s shape when that input is known to have
// `rank` dimensions; otherwise nothing is declared and the runtime leaves
// the shape open.
void inferSameShape(OrtShapeInferContext* ctx, size_t in, size_t out, size_t rank);
// "[1,3,64,64]"
std::string shapeText(const std::vector<int64_t>& shape);

}  // namespace le
