// The ONNX wire reader, the rebuild and the GridSample rewrite over arbitrary
// bytes: malformed input may only raise the three wire errors, never crash or
// read outside the buffer, and a rebuild or rewrite must be stable when re-applied.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "fuzz/wire_errors.h"
#include "le/graph/gridsample_fast.h"
#include "le/graph/onnx_wire.h"

namespace {

using le::GsField;
using le::GsReader;
using le::GsSlice;

void check(bool ok) {
  if (!ok) std::abort();
}

// Reads every length-delimited payload as a nested message, a few levels deep.
void walk(GsSlice msg, int depth) {
  GsReader r(msg);
  GsField f;
  while (r.next(f)) {
    check(f.raw.data >= msg.data && f.raw.data + f.raw.size <= msg.data + msg.size);
    if (f.wire == 2 && depth < 4) {
      try {
        walk(f.payload, depth + 1);
      } catch (const std::runtime_error&) {
      }
    }
  }
}

void readEverything(GsSlice model) {
  const GsSlice graph = le::gsGraphOf(model);
  std::vector<le::GsNodeInfo> nodes;
  std::unordered_set<std::string> inits, inputs;
  le::gsReadGraph(graph, nodes, inits, inputs);
  for (const auto& n : nodes) {
    le::hcReadAttrs(n.body);
    le::gsIsRewritableGridSample(n.body);
    const GsSlice t = le::hcConstValue(n.body);
    std::vector<float> values;
    std::vector<int64_t> dims;
    le::hcTensorFloats(t, values);
    le::hcTensorDims(t, dims);
    le::hcPayload(n.body);
  }
  le::graphHasBakedGridSampleFast(model);
  le::gsHasOpsetImport(model, "com.vantoral");
}

void rebuildTwice(GsSlice model, const le::GsGraphEdit& edit) {
  std::vector<uint8_t> once, twice;
  le::gsRebuild(model, edit, once);
  le::gsRebuild(GsSlice(once), le::GsGraphEdit{}, twice);
  check(once == twice);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that any read past the end is caught by the sanitizer.
  std::vector<uint8_t> bytes(data, data + size);
  const GsSlice model(bytes.data(), bytes.size());
  le::fuzz::onlyWireErrors([&] { walk(model, 0); });
  le::fuzz::onlyWireErrors([&] { readEverything(model); });
  le::fuzz::onlyWireErrors([&] { rebuildTwice(model, le::GsGraphEdit{}); });
  le::fuzz::onlyWireErrors([&] {
    // An edit steered by the first bytes.
    le::GsGraphEdit e;
    const uint8_t k = size ? data[0] : 0;
    e.dropPrgbInput = k & 1;
    e.keepOnlyPrgbInput = k & 2;
    e.dropOutputs = k & 4;
    if (k & 8) {
      e.newValueName = "P_rgb";
      e.newValueDims = {1, -1, 0, int64_t(k)};
      e.newValueField = (k & 16) ? 12 : 11;
    }
    for (size_t i = 1; i < size && i < 17; ++i) e.drop.push_back(data[i] & 1);
    rebuildTwice(model, e);
  });
  le::fuzz::onlyWireErrors([&] {
    std::vector<uint8_t> m = bytes;
    if (le::rewriteGridSampleToFast(m) > 0) {
      check(le::graphHasBakedGridSampleFast(GsSlice(m)));
      std::vector<uint8_t> again = m;
      check(le::rewriteGridSampleToFast(again) == 0 && again == m);
    } else {
      check(m == bytes);
    }
  });
  return 0;
}
