/*
 * Splits the director graph at the output of the one Concat that reads P_rgb. gsSourceCone walks
 * back from that boundary through a producer map to mark the nodes it depends on, and refuses when
 * cutting them off would strand a value; gsGraphCone adds the graph-output check. Both builders
 * first merge repeated graph fields so node positions match the read graph. They then state the
 * cut as a GsGraphEdit for gsRebuild: the prep graph keeps the cone and Constants, and the
 * per-frame graph drops the cone and takes the boundary as input. Refusals return false with a
 * reason and leave cone, prep and perFrame unwritten.
 */
#include "le/graph/source_cone.h"

#include <unordered_map>

#include "le/graph/graph_view.h"

namespace le {

bool gsGraphCone(const GsGraphView& g, const std::string& boundary, std::vector<uint8_t>& cone, std::string& reason) {
  if (!gsSourceCone(g.nodes, boundary, g.initializers, g.inputs, cone, reason)) return false;
  // A cone value the graph hands out would have nobody left to compute it.
  for (size_t k = 0; k < g.nodes.size(); ++k) {
    if (!cone[k]) continue;
    for (const auto& o : g.nodes[k].outputs)
      if (o != boundary && g.outputs.count(o)) {
        reason = "cone value '" + o + "' escapes to the graph outputs";
        return false;
      }
  }
  return true;
}

size_t findSourceConeBoundary(GsSlice model, std::string& boundary) {
  std::vector<uint8_t> merged;
  // model may now point into merged, so merged must live as long as model is read.
  model = gsMergedGraphs(model, merged);
  std::vector<GsNodeInfo> nodes;
  std::unordered_set<std::string> inits, inputs;
  gsReadGraph(gsGraphOf(model), nodes, inits, inputs);
  size_t count = 0;
  std::string first;
  for (const auto& n : nodes) {
    if (n.opType != "Concat") continue;
    bool reads = false;
    for (const auto& in : n.inputs) reads = reads || in == kPrgb;
    if (!reads) continue;
    if (count++ == 0 && !n.outputs.empty()) first = n.outputs[0];
  }
  if (count == 1) boundary = first;
  return count;
}

bool gsSourceCone(const std::vector<GsNodeInfo>& nodes, const std::string& boundary,
                  const std::unordered_set<std::string>& initializers, const std::unordered_set<std::string>& inputs,
                  std::vector<uint8_t>& cone, std::string& reason) {
  // emplace keeps the first node when two nodes name the same output.
  std::unordered_map<std::string, size_t> producer;
  for (size_t k = 0; k < nodes.size(); ++k)
    for (const auto& o : nodes[k].outputs)
      if (!o.empty()) producer.emplace(o, k);
  std::vector<uint8_t> in(nodes.size(), 0);
  // Pointers into boundary and the nodes' input lists avoid copying names; neither changes during
  // the walk.
  std::vector<const std::string*> todo{&boundary};
  while (!todo.empty()) {
    const std::string& v = *todo.back();
    todo.pop_back();
    if (v.empty() || v == kPrgb || initializers.count(v)) continue;
    const auto p = producer.find(v);
    // Constant values are leaves, so Constant nodes never join the cone; both builders keep them.
    if (p != producer.end() && nodes[p->second].opType == "Constant") continue;
    if (inputs.count(v)) {
      reason = "cone reads graph input '" + v + "'";
      return false;
    }
    if (p == producer.end()) {
      reason = "cone leaf '" + v + "' has no producer";
      return false;
    }
    // Already marked: this stops repeats and cycles.
    if (in[p->second]) continue;
    in[p->second] = 1;
    for (const auto& i : nodes[p->second].inputs) todo.push_back(&i);
  }
  // The per-frame graph loses the P_rgb input, so no kept node may read it.
  for (size_t k = 0; k < nodes.size(); ++k) {
    if (in[k]) continue;
    for (const auto& i : nodes[k].inputs)
      if (i == kPrgb) {
        reason = "P_rgb is also read outside the cone by " + nodes[k].opType;
        return false;
      }
  }
  // The boundary is exempt because the per-frame graph receives it as an input.
  std::unordered_set<std::string> made;
  for (size_t k = 0; k < nodes.size(); ++k)
    if (in[k])
      for (const auto& o : nodes[k].outputs)
        if (o != boundary && !o.empty()) made.insert(o);
  for (size_t k = 0; k < nodes.size(); ++k) {
    if (in[k]) continue;
    for (const auto& i : nodes[k].inputs)
      if (made.count(i)) {
        reason = "cone value '" + i + "' escapes to " + nodes[k].opType;
        return false;
      }
  }
  cone.swap(in);
  return true;
}

bool buildSourceConePrep(GsSlice model, const std::string& boundary, std::vector<uint8_t>& prep,
                         std::string& reason) {
  std::vector<uint8_t> merged;
  model = gsMergedGraphs(model, merged);
  const GsSlice graph = gsGraphOf(model);
  if (graph.empty()) {
    reason = "no graph";
    return false;
  }
  const GsGraphView g(graph);
  if (!g.inputs.count(kPrgb)) {
    reason = "no P_rgb input";
    return false;
  }
  std::vector<uint8_t> cone;
  if (!gsGraphCone(g, boundary, cone, reason)) return false;
  GsGraphEdit edit;
  // Everything but the cone and the Constant nodes is dropped; drop has one entry per merged node.
  edit.drop.assign(g.nodes.size(), 1);
  bool kept = false;
  for (size_t k = 0; k < g.nodes.size(); ++k) {
    kept = kept || cone[k];
    if (cone[k] || g.nodes[k].opType == "Constant") edit.drop[k] = 0;
  }
  // Constant nodes alone would leave the boundary without a producer.
  if (!kept) {
    reason = "empty cone";
    return false;
  }
  edit.keepOnlyPrgbInput = true;
  edit.dropOutputs = true;
  edit.newValueName = boundary;
  // Four zeros become the symbolic dimensions le_hoist_d0 to le_hoist_d3, and field 12 makes the
  // value a graph output.
  edit.newValueDims.assign(4, 0);
  edit.newValueField = 12;
  gsRebuild(model, edit, prep);
  return true;
}

bool buildSourceConePerFrame(GsSlice model, const std::string& boundary, const int64_t* dims, size_t n,
                             std::vector<uint8_t>& perFrame, std::string& reason) {
  std::vector<uint8_t> merged;
  model = gsMergedGraphs(model, merged);
  const GsSlice graph = gsGraphOf(model);
  if (graph.empty()) {
    reason = "no graph";
    return false;
  }
  const GsGraphView g(graph);
  std::vector<uint8_t> cone;
  if (!gsGraphCone(g, boundary, cone, reason)) return false;
  GsGraphEdit edit;
  // Dropping exactly the cone keeps its Constants, which other nodes may still read.
  edit.drop = cone;
  edit.dropPrgbInput = true;
  edit.newValueName = boundary;
  edit.newValueDims.assign(dims, dims + n);
  edit.newValueField = 11;
  gsRebuild(model, edit, perFrame);
  return true;
}

}  // namespace le
