/*
 * Re-types the MatMul named /s2/blend to Gemm in place. normaliseStudentBlend counts matches first
 * and rebuilds only when there is at least one, copying every other node as its raw bytes through
 * gsRewriteNodes.
 */
#include "le/graph/student_blend.h"

#include <string>

#include "le/graph/graph_view.h"

namespace le {

bool gsIsStudentBlendMatMul(GsSlice node) {
  std::string name, op, domain;
  size_t inputs = 0;
  bool named = false, typed = false, domained = false;
  GsReader r(node);
  GsField f;
  while (r.next(f)) {
    // Field 5 is an attribute; a single one is enough to reject the node.
    if (f.number == 5) return false;  // an attribute
    if (f.wire != 2) continue;
    if (f.number == 1) ++inputs;
    if (f.number == 3 && !named) name = f.payload.str(), named = true;
    if (f.number == 4 && !typed) op = f.payload.str(), typed = true;
    if (f.number == 7 && !domained) domain = f.payload.str(), domained = true;
  }
  return name == "/s2/blend" && op == "MatMul" && (domain.empty() || domain == "ai.onnx") && inputs == 2;
}

size_t normaliseStudentBlend(std::vector<uint8_t>& model) {
  const GsSlice m(model);
  size_t count = 0;
  gsForEachNode(m, [&](GsSlice node) {
    count += gsIsStudentBlendMatMul(node);
    return true;
  });
  // With no match, the model is returned without a rebuild.
  if (count == 0) return 0;
  std::vector<uint8_t> out;
  gsRewriteNodes(m, out, [](size_t, const GsField& f, std::vector<uint8_t>& gb) {
    if (gsIsStudentBlendMatMul(f.payload))
      gsPutRetypedNode(gb, f.payload, "Gemm", "", true);
    else
      gsPutRaw(gb, f.raw);
  });
  // out replaces model only after the rewrite completes.
  model.swap(out);
  return count;
}

}  // namespace le
