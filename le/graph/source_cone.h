// The source cone: the part of the director graph that depends only on the
// warp prior "P_rgb". It ends at the boundary, the output of the single Concat
// that reads "P_rgb". Cut off into a prep graph of its own, it runs once per
// source frame; the per-frame graph takes the boundary as an input instead.
//
// All of these refuse by return value with a reason and leave their outputs
// alone; malformed model bytes throw the wire errors.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "le/base/export.h"
#include "le/graph/onnx_wire.h"

namespace le {

inline constexpr const char* kPrgb = "P_rgb";

// The number of "Concat" nodes listing "P_rgb" among their inputs; when it is
// 1, boundary receives that node's first output.
LE_EXPORT size_t findSourceConeBoundary(GsSlice model, std::string& boundary);

// Marks (cone[k] = 1, one byte per node) the nodes the boundary depends on,
// walking back from its producer. "P_rgb", initializers and values of Constant
// nodes are leaves; reading any other graph input, a value nobody produces,
// "P_rgb" from outside the cone, or a cone value other than the boundary from
// outside the cone refuses with the reason.
LE_EXPORT bool gsSourceCone(const std::vector<GsNodeInfo>& nodes, const std::string& boundary,
                            const std::unordered_set<std::string>& initializers,
                            const std::unordered_set<std::string>& inputs, std::vector<uint8_t>& cone,
                            std::string& reason);

struct GsGraphView;
// gsSourceCone over a read graph, also refusing a cone value other than the
// boundary that is a graph output ("cone value '" + value + "' escapes to the
// graph outputs"): cutting the cone off would leave it without a producer.
bool gsGraphCone(const GsGraphView& g, const std::string& boundary, std::vector<uint8_t>& cone, std::string& reason);

// The graph computing the boundary from "P_rgb": the cone's nodes and every
// Constant node, input "P_rgb" only, one output named like the boundary with
// four symbolic dimensions.
LE_EXPORT bool buildSourceConePrep(GsSlice model, const std::string& boundary, std::vector<uint8_t>& prep,
                                   std::string& reason);

// The graph without the cone: "P_rgb" no longer an input, the boundary one
// instead with the n dimensions given (positive ones static, others symbolic).
LE_EXPORT bool buildSourceConePerFrame(GsSlice model, const std::string& boundary, const int64_t* dims, size_t n,
                                       std::vector<uint8_t>& perFrame, std::string& reason);

}  // namespace le
