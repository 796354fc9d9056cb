// The head cubic, student blend, source-cone and warp-block rewrites over
// arbitrary bytes: malformed input may only raise the wire errors, never crash
// or read outside the buffer; a refused rewrite leaves the bytes as they were,
// and an applied one finds nothing left to do when run again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/wire_errors.h"
#include "le/graph/head_cubic.h"
#include "le/graph/onnx_wire.h"
#include "le/graph/source_cone.h"
#include "le/graph/student_blend.h"
#include "le/graph/warp_director.h"

namespace {

using Bytes = std::vector<uint8_t>;
using le::fuzz::onlyWireErrors;

void check(bool ok) {
  if (!ok) std::abort();
}

// Runs rewrite on a copy: untouched when it refuses, idle when run again.
template <class Rewrite>
void appliesOnce(const Bytes& bytes, Rewrite&& rewrite) {
  Bytes m = bytes;
  if (rewrite(m) == 0) {
    check(m == bytes);
    return;
  }
  Bytes again = m;
  check(rewrite(again) == 0 && again == m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes bytes(data, data + size);
  const le::GsSlice model(bytes.data(), bytes.size());
  onlyWireErrors([&] { appliesOnce(bytes, [](Bytes& m) { return size_t(le::rewriteHeadCubicResize(m)); }); });
  onlyWireErrors([&] { appliesOnce(bytes, [](Bytes& m) { return le::normaliseStudentBlend(m); }); });
  onlyWireErrors([&] {
    appliesOnce(bytes, [](Bytes& m) {
      std::string reason;
      const size_t removed = le::rewriteWarpBlockToCustomOp(m, reason);
      check(removed > 0 || !reason.empty());
      return removed;
    });
  });
  onlyWireErrors([&] {
    std::string boundary;
    if (le::findSourceConeBoundary(model, boundary) != 1) return;
    Bytes prep, perFrame;
    std::string reason;
    const int64_t dims[4] = {1, -1, 0, 7};
    const bool a = le::buildSourceConePrep(model, boundary, prep, reason);
    const bool b = le::buildSourceConePerFrame(model, boundary, dims, 4, perFrame, reason);
    check(a || prep.empty());
    check(b || perFrame.empty());
    // What they write reads back as a graph.
    std::vector<le::GsNodeInfo> nodes;
    std::unordered_set<std::string> inits, inputs;
    if (a) le::gsReadGraph(le::gsGraphOf(le::GsSlice(prep)), nodes, inits, inputs);
    if (b) le::gsReadGraph(le::gsGraphOf(le::GsSlice(perFrame)), nodes, inits, inputs);
  });
  return 0;
}
