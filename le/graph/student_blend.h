// Older student models compute their pooled-feature blend "/s2/blend" as a
// MatMul; it is normalised to Gemm at load time (the same product of two 2-D
// operands), because some compilers of the CoreML GPU path abort on it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "le/base/export.h"
#include "le/graph/onnx_wire.h"

namespace le {

// A NodeProto named exactly "/s2/blend", op type "MatMul" in the standard
// domain, with exactly 2 inputs and no attributes.
LE_EXPORT bool gsIsStudentBlendMatMul(GsSlice node);
// Re-types every qualifying node to "Gemm" (every other field kept verbatim).
// Returns the count; 0 leaves the model alone.
LE_EXPORT size_t normaliseStudentBlend(std::vector<uint8_t>& model);

}  // namespace le
