/*
 * Builds a lookup index over one GraphProto's bytes and provides helpers that write new graph
 * bytes. The constructor fills nodes, initializers and inputs through gsReadGraph and collects
 * output names from field 12. It then maps each value name to its first producing node and to its
 * reading nodes. producerOf, readersOf and constantTensor answer from those maps. gsRewriteNodes
 * and gsPutDomainNode emit bytes through gsEditGraphs without using the index.
 */
#include "le/graph/graph_view.h"

namespace le {

GsGraphView::GsGraphView(GsSlice g) : graph(g) {
  gsReadGraph(g, nodes, initializers, inputs);
  GsReader r(g);
  GsField f;
  // Each length-delimited field 12 is a graph output; its first field-1 string is the name kept.
  while (r.next(f))
    if (f.number == 12 && f.wire == 2) outputs.insert(gsFirstStr(f.payload, 1));
  for (size_t i = 0; i < nodes.size(); ++i) {
    for (const auto& o : nodes[i].outputs)
      if (!o.empty()) producer_.emplace(o, i);  // the first writer wins
    for (const auto& in : nodes[i].inputs) {
      if (in.empty()) continue;
      auto& rs = readers_[in];
      // Nodes are visited in order, so a node that reads a value twice, as in Mul(x, x), would sit
      // at the back already and is listed once.
      if (rs.empty() || rs.back() != i) rs.push_back(i);
    }
  }
}

size_t GsGraphView::producerOf(const std::string& value) const {
  const auto it = producer_.find(value);
  return it == producer_.end() ? npos : it->second;
}

const std::vector<size_t>& GsGraphView::readersOf(const std::string& value) const {
  // A static empty vector lets a reference be returned for unknown names without pointing at a
  // temporary.
  static const std::vector<size_t> none;
  const auto it = readers_.find(value);
  return it == readers_.end() ? none : it->second;
}

GsSlice GsGraphView::constantTensor(const std::string& value) const {
  if (value.empty()) return GsSlice();
  // An initializer of that name takes precedence over a Constant node producing the same name.
  if (initializers.count(value)) return gsInitializer(graph, value);
  const size_t p = producerOf(value);
  if (p == npos || nodes[p].opType != "Constant") return GsSlice();
  return hcConstValue(nodes[p].body);
}

GsSlice gsInitializer(GsSlice graph, const std::string& name) {
  GsReader r(graph);
  GsField f;
  while (r.next(f))
    if (f.number == 5 && f.wire == 2 && gsFirstStr(f.payload, 8) == name) return f.payload;
  return GsSlice();
}

void gsRewriteNodes(GsSlice model, std::vector<uint8_t>& out,
                    const std::function<void(size_t k, const GsField& node, std::vector<uint8_t>& graphBuf)>& node,
                    const std::function<bool(const GsField& field)>& dropField,
                    const std::function<void(std::vector<uint8_t>& graphBuf)>& append) {
  gsEditGraphs(model, out, [&](GsSlice graph, std::vector<uint8_t>& gb) {
    size_t k = 0;
    GsReader r(graph);
    GsField f;
    while (r.next(f)) {
      // k counts only node fields, in the order they appear, so other fields between nodes do not
      // shift it.
      if (f.number == 1 && f.wire == 2)
        node(k++, f, gb);
      else if (!dropField || !dropField(f))
        gsPutRaw(gb, f.raw);
    }
    // Runs once the graph's own fields are all written, so appended fields follow them.
    if (append) append(gb);
  });
}

void gsPutDomainNode(std::vector<uint8_t>& graphBuf, const std::string& opType, const std::string& domain,
                     const std::vector<std::string>& inputs, const std::string& output, const std::string& name) {
  std::vector<uint8_t> n;
  for (const auto& in : inputs) gsPutStr(n, 1, in);
  gsPutStr(n, 2, output);
  gsPutStr(n, 3, name);
  gsPutStr(n, 4, opType);
  // An empty domain is left out rather than written as an empty string.
  if (!domain.empty()) gsPutStr(n, 7, domain);
  gsPutBytes(graphBuf, 1, n.data(), n.size());
}

}  // namespace le
