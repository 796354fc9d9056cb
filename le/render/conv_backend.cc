/*
 * Decides whether a model file's graph is the single fused m4b director topology that the NEON
 * kernels are written for, and turns any other graph away with a reason. refusalReason reads the
 * file, pulls out the float32 initializers by name and shape, and checks each of the fixed named
 * tensors and its bias. It then finds the unnamed pre weight, grid32 and basis tensors by shape
 * alone, linking the pre bias through the Conv node that reads the pre weight. graphSupported and
 * create are both built on refusalReason. In this build create throws on every path, and built()
 * reports false.
 */
#include "le/render/conv_backend.h"

#include <map>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "le/graph/onnx_wire.h"
#include "le/render/model_file.h"

namespace le {
namespace {

using Dims = std::vector<int64_t>;

// The named tensors of the fused m4b topology, with the exact shapes the
// kernels are written for. Every ".weight" also needs its ".bias" of the
// output-channel count.
struct Named {
  const char* name;
  Dims dims;
};
const std::vector<Named>& namedTensors() {
  static const std::vector<Named> t = {
      {"s.e0.conv.weight", {96, 96, 3, 3}},     {"s.e1.conv.weight", {144, 96, 3, 3}},
      {"s.e2.conv.weight", {192, 144, 3, 3}},   {"s.d1.conv.weight", {144, 336, 3, 3}},
      {"s.d0.conv.weight", {96, 240, 3, 3}},    {"s.ref.conv.weight", {48, 96, 3, 3}},
      {"s.mask.weight", {22, 48, 3, 3}},        {"s.occ.weight", {1, 48, 3, 3}},
      {"s.wmlp.0.weight", {128, 255}},          {"s.corr.0.conv.weight", {24, 7, 3, 3}},
      {"s.corr.1.conv.weight", {24, 24, 3, 3}}, {"s.corr.2.weight", {12, 24, 3, 3}},
      {"s.tile.0.conv.weight", {32, 7, 3, 3}},  {"s.tile.1.conv.weight", {32, 32, 3, 3}},
      {"s.tile.2.conv.weight", {32, 32, 3, 3}}, {"s.tile.3.weight", {3, 32, 3, 3}},
      {"s.grid64", {64, 64, 2}},                {"s.feather", {1, 1, 256, 208}},
      {"s.wmlp.2.weight", {64, 128}},
  };
  return t;
}

std::string dimsText(const Dims& d) {
  std::string s = "(";
  // Example: {96,96,3,3} gives "(96,96,3,3)", and an empty Dims gives "()".
  for (size_t i = 0; i < d.size(); ++i) s += (i ? "," : "") + std::to_string(d[i]);
  return s + ")";
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The float32 initializers of the graph by name; other element types are left
// out, so a tensor of the right shape but the wrong type reads as absent.
std::map<std::string, Dims> floatInitializers(GsSlice graph) {
  std::map<std::string, Dims> out;
  GsReader r(graph);
  GsField f;
  while (r.next(f)) {
    // In the ONNX graph message, field 5 with length-delimited wire type is an initializer tensor.
    if (f.number != 5 || f.wire != 2) continue;
    GsReader t(f.payload);
    GsField tf;
    int64_t type = 0;
    // Tensor field 2 is the element type; if it repeats, the last value wins. Type 1 is float32.
    while (t.next(tf))
      if (tf.number == 2 && tf.wire == 0) type = int64_t(tf.varint);
    if (type != 1) continue;
    Dims dims;
    hcTensorDims(f.payload, dims);
    // Field 8 is the tensor name. A repeated name keeps the dims of the last such tensor.
    out[gsFirstStr(f.payload, 8)] = std::move(dims);
  }
  return out;
}

// The one initializer with this shape; empty when there is none or several.
std::string uniqueByShape(const std::map<std::string, Dims>& inits, const Dims& dims) {
  std::string found;
  int count = 0;
  for (const auto& [name, d] : inits)
    if (d == dims) found = name, ++count;
  return count == 1 ? found : std::string();
}

}  // namespace

std::string ConvBackend::refusalReason(const std::string& modelPath) {
  const std::vector<uint8_t> model = readModelFile(modelPath);
  std::vector<uint8_t> merged;
  const GsSlice graph = gsGraphOf(gsMergedGraphs(GsSlice(model), merged));
  if (graph.empty()) return "no graph";
  const auto inits = floatInitializers(graph);

  for (const Named& t : namedTensors()) {
    auto it = inits.find(t.name);
    // A float tensor with this name but other dims fails here exactly as a missing one does.
    if (it == inits.end() || it->second != t.dims)
      return std::string(t.name) + " " + dimsText(t.dims) + " absent or wrong shape";
    const std::string name = t.name;
    if (endsWith(name, ".weight")) {
      // The six letters of "weight" are dropped and "bias" is added, so "s.e0.conv.weight" becomes
      // "s.e0.conv.bias", which must have dims {96}, the first weight dim.
      const std::string bias = name.substr(0, name.size() - 6) + "bias";
      const Dims want{t.dims[0]};
      auto b = inits.find(bias);
      if (b == inits.end() || b->second != want) return bias + " " + dimsText(want) + " absent or wrong shape";
    }
  }

  const std::string pre = uniqueByShape(inits, {96, 85, 1, 1});
  if (pre.empty()) return "pre weight (96,85,1,1) absent or ambiguous";
  // The pre convolution's bias has the shape of many others; it is the one
  // the convolution reading the pre weight takes.
  std::vector<GsNodeInfo> nodes;
  std::unordered_set<std::string> initNames, inputNames;
  gsReadGraph(graph, nodes, initNames, inputNames);
  bool preBias = false;
  for (const GsNodeInfo& n : nodes) {
    // Only the first Conv node whose second input is the pre weight decides the result; later
    // matches are never looked at.
    if (n.opType != "Conv" || n.inputs.size() < 3 || n.inputs[1] != pre) continue;
    auto b = inits.find(n.inputs[2]);
    preBias = b != inits.end() && b->second == Dims{96};
    break;
  }
  if (!preBias) return "pre bias (96) absent";
  // grid32 and basis only need to be present exactly once; their names are not used after this.
  if (uniqueByShape(inits, {1, 1, 32, 32, 2}).empty()) return "grid32 (1,1,32,32,2) absent or ambiguous";
  if (uniqueByShape(inits, {64, 196608}).empty()) return "basis (64,196608) absent or ambiguous";
  return "";
}

bool ConvBackend::graphSupported(const std::string& modelPath) {
  try {
    // Errors from reading or parsing become false here, but only those derived from
    // std::exception.
    return refusalReason(modelPath).empty();
  } catch (const std::exception&) {
    return false;
  }
}

bool ConvBackend::built() { return false; }

std::unique_ptr<ConvBackend> ConvBackend::create(const std::string& modelPath, int threads) {
  const std::string reason = refusalReason(modelPath);
  if (!reason.empty())
    throw std::runtime_error("le_conv: this graph is not the fused m4b topology this kernel implements (" + reason +
                             ") — use ORT for it");
  // Reached only for an accepted graph, which makes the error point to the ORT CPU EP rather than
  // to ORT in general.
  throw std::runtime_error("le_conv: the fp16 NEON backend is not built on this platform (" + modelPath +
                           " is a fused m4b graph); use the default ep (\"\", the ORT CPU EP) for it");
}

}  // namespace le
