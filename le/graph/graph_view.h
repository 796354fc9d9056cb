// A graph read once and indexed by value name, for the rewrites that walk it
// backwards from a value (who produces it) or forwards (who reads it).
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "le/graph/onnx_wire.h"

namespace le {

struct GsGraphView {
  static constexpr size_t npos = size_t(-1);

  GsSlice graph;  // the GraphProto bytes the views below point into
  std::vector<GsNodeInfo> nodes;
  std::unordered_set<std::string> initializers, inputs, outputs;

  explicit GsGraphView(GsSlice graph);

  // The first node writing value, or npos. The empty name (an omitted
  // optional input) has no producer.
  size_t producerOf(const std::string& value) const;
  // The nodes reading value, each once, in graph order.
  const std::vector<size_t>& readersOf(const std::string& value) const;
  // The TensorProto of a constant value: an initializer of that name, or the
  // value of the Constant node producing it; empty otherwise.
  GsSlice constantTensor(const std::string& value) const;

 private:
  std::unordered_map<std::string, size_t> producer_;
  std::unordered_map<std::string, std::vector<size_t>> readers_;
};

// The TensorProto of the first initializer named `name` in a GraphProto; empty when none.
GsSlice gsInitializer(GsSlice graph, const std::string& name);

// Rebuilds the model (gsEditGraphs) handing each node of a graph, with its
// position, to `node`, which writes what takes its place (nothing drops it);
// every other graph field is copied raw unless `dropField` says otherwise, and
// `append` writes after the graph's last field.
void gsRewriteNodes(GsSlice model, std::vector<uint8_t>& out,
                    const std::function<void(size_t k, const GsField& node, std::vector<uint8_t>& graphBuf)>& node,
                    const std::function<bool(const GsField& field)>& dropField = {},
                    const std::function<void(std::vector<uint8_t>& graphBuf)>& append = {});

// NodeProto {inputs, output, name, op_type, domain} appended as GraphProto field 1.
void gsPutDomainNode(std::vector<uint8_t>& graphBuf, const std::string& opType, const std::string& domain,
                     const std::vector<std::string>& inputs, const std::string& output, const std::string& name);

}  // namespace le
