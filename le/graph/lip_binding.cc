#include "le/graph/lip_binding.h"

#include <algorithm>
#include <climits>

#include "le/graph/graph_view.h"
#include "le/graph/onnx_wire.h"

namespace le {
namespace {

constexpr size_t npos = GsGraphView::npos;

bool isStandardDomain(const std::string& d) { return d.empty() || d == "ai.onnx"; }

bool isOp(const GsGraphView& g, size_t at, const char* op) {
  return at != npos && g.nodes[at].opType == op && isStandardDomain(g.nodes[at].domain);
}

// The first graph output's name; empty when the graph declares none.
std::string firstOutput(GsSlice graph) {
  GsReader r(graph);
  GsField f;
  while (r.next(f))
    if (f.number == 12 && f.wire == 2) return gsFirstStr(f.payload, 1);
  return "";
}

// Dimensions of the graph input `name` (ValueInfo -> TypeProto.tensor_type ->
// shape -> dim); a symbolic or missing dim_value reads as 0. False when the
// input is absent or states no shape.
bool inputDims(GsSlice graph, const std::string& name, std::vector<int64_t>& dims) {
  dims.clear();
  GsReader r(graph);
  GsField f;
  while (r.next(f)) {
    if (f.number != 11 || f.wire != 2 || gsFirstStr(f.payload, 1) != name) continue;
    const GsSlice shape = gsFirstMsg(gsFirstMsg(gsFirstMsg(f.payload, 2), 1), 2);
    if (shape.empty()) return false;
    GsReader dr(shape);
    GsField d;
    while (dr.next(d)) {
      if (d.number != 1 || d.wire != 2) continue;
      int64_t v = 0;
      GsReader vr(d.payload);
      GsField x;
      while (vr.next(x))
        if (x.number == 1 && x.wire == 0) v = int64_t(x.varint);
      dims.push_back(v > 0 ? v : 0);
    }
    return true;
  }
  return false;
}

// A single float32 value equal to 1.0, as an initializer or a Constant node.
bool isScalarOne(const GsGraphView& g, const std::string& value) {
  const GsSlice t = g.constantTensor(value);
  if (t.empty()) return false;
  std::vector<float> v;
  if (!hcTensorFloats(t, v) || v.size() != 1 || v[0] != 1.0f) return false;
  std::vector<int64_t> dims;
  hcTensorDims(t, dims);
  int64_t n = 1;
  for (int64_t d : dims) n *= d;
  return n == 1;
}

struct Tail {
  size_t add = npos, clipMul = npos, alphaMul = npos, sub = npos;
  std::string alpha;
};

// out = (1 - alpha) x Clip(...) + alpha x B, either operand order anywhere.
bool findTail(const GsGraphView& g, Tail& t) {
  std::string v = firstOutput(g.graph);
  if (v.empty()) return false;
  size_t at = g.producerOf(v);
  // Identity / Cast between the compose and the output change nothing the
  // binding cares about; the bound keeps a cycle in malformed bytes finite.
  for (size_t hops = 0; hops <= g.nodes.size(); ++hops) {
    if (!(isOp(g, at, "Identity") || isOp(g, at, "Cast")) || g.nodes[at].inputs.empty()) break;
    at = g.producerOf(g.nodes[at].inputs[0]);
  }
  if (!isOp(g, at, "Add") || g.nodes[at].inputs.size() != 2) return false;
  const GsNodeInfo& add = g.nodes[at];
  const size_t mul[2] = {g.producerOf(add.inputs[0]), g.producerOf(add.inputs[1])};
  for (size_t m : mul)
    if (!isOp(g, m, "Mul") || g.nodes[m].inputs.size() != 2) return false;
  if (mul[0] == mul[1]) return false;

  for (int which = 0; which < 2; ++which) {
    const GsNodeInfo& m = g.nodes[mul[which]];
    const GsNodeInfo& other = g.nodes[mul[1 - which]];
    for (int order = 0; order < 2; ++order) {
      const size_t sub = g.producerOf(m.inputs[order]), clip = g.producerOf(m.inputs[1 - order]);
      if (!isOp(g, sub, "Sub") || g.nodes[sub].inputs.size() != 2 || !isOp(g, clip, "Clip")) continue;
      const GsNodeInfo& s = g.nodes[sub];
      if (!isScalarOne(g, s.inputs[0])) continue;
      const std::string& alpha = s.inputs[1];
      if (alpha.empty() || (other.inputs[0] != alpha && other.inputs[1] != alpha)) continue;
      t = {at, mul[which], mul[1 - which], sub, alpha};
      return true;
    }
  }
  return false;
}

// S off a square initializer the alpha's producer reads (the compose window);
// else off "P_rgb" [B, 3, S, S]. 0 when neither states it.
int64_t composeCanvas(const GsGraphView& g, const GsNodeInfo& producer) {
  int64_t S = 0;
  for (const std::string& in : producer.inputs) {
    if (in.empty() || !g.initializers.count(in)) continue;
    std::vector<int64_t> dims;
    hcTensorDims(gsInitializer(g.graph, in), dims);
    const size_t r = dims.size();
    if (r >= 2 && dims[r - 1] == dims[r - 2] && dims[r - 1] >= 1) S = dims[r - 1];
  }
  if (S > 0) return S;
  std::vector<int64_t> p;
  if (inputDims(g.graph, "P_rgb", p) && p.size() == 4 && p[2] == p[3] && p[3] >= 1) return p[3];
  return 0;
}

int64_t composeBatch(const GsGraphView& g) {
  for (const char* name : {"pooled64", "kp_driving"}) {
    std::vector<int64_t> d;
    if (inputDims(g.graph, name, d) && !d.empty() && d[0] > 0) return d[0];
  }
  return 0;
}

// The NodeProto with every input named `from` renamed `to`, every other field
// as it was, as GraphProto field 1.
void putRewiredNode(std::vector<uint8_t>& gb, GsSlice node, const std::string& from, const std::string& to) {
  std::vector<uint8_t> n;
  GsReader r(node);
  GsField f;
  while (r.next(f)) {
    if (f.number == 1 && f.wire == 2 && f.payload.str() == from)
      gsPutStr(n, 1, to);
    else
      gsPutRaw(n, f.raw);
  }
  gsPutBytes(gb, 1, n.data(), n.size());
}

// The checks the rebuilt bytes must pass; empty when they do.
std::string selfCheck(const std::vector<uint8_t>& model, const Tail& t, size_t producer) {
  const GsGraphView g(gsGraphOf(GsSlice(model)));
  if (!g.inputs.count(kLipDeliveryInput)) return "self-check: the input did not survive the rebuild";
  size_t minAt = npos;
  for (size_t i = 0; i < g.nodes.size() && minAt == npos; ++i)
    if (g.nodes[i].name == kLipDeliveryMinNode) minAt = i;
  if (minAt == npos) return "self-check: the Min node did not survive the rebuild";
  for (size_t i = 0; i < g.nodes.size(); ++i)
    for (const std::string& v : g.nodes[i].inputs) {
      if (v.empty() || g.inputs.count(v) || g.initializers.count(v)) continue;
      const size_t p = g.producerOf(v);
      if (p != npos && p < i) continue;
      return "self-check: node " + std::to_string(i) + " reads '" + v + "' produced at " +
             (p == npos ? std::string("-1") : std::to_string(p)) + " — the rewritten graph is not topologically ordered";
    }
  // The Min is written right after the alpha's producer: later nodes moved one on.
  auto moved = [&](size_t k) { return k > producer ? k + 1 : k; };
  std::vector<size_t> want = {moved(t.sub), moved(t.alphaMul)};
  std::sort(want.begin(), want.end());
  const std::vector<size_t>& readers = g.readersOf(kLipDeliveryAlpha);
  bool stillReads = false;
  for (size_t r : g.readersOf(t.alpha)) stillReads = stillReads || r != minAt;
  if (readers != want || stillReads)
    return "self-check: rewire did not take: " + std::to_string(readers.size()) + " consumers of " +
           kLipDeliveryAlpha + (stillReads ? ", one still reads the alpha" : "") +
           " — refusing a graph that would serve the ellipse with the input attached and ignored";
  return "";
}

}  // namespace

bool rewriteBindLipContour(std::vector<uint8_t>& model, std::string& reason, int* canvas, int* batch) {
  if (canvas) *canvas = 0;
  if (batch) *batch = 0;
  reason.clear();
  std::vector<uint8_t> merged;
  const GsSlice m = gsMergedGraphs(GsSlice(model), merged);
  const GsSlice graph = gsGraphOf(m);
  if (graph.empty()) {
    reason = "no graph";
    return false;
  }
  const GsGraphView g(graph);
  if (g.inputs.count(kLipDeliveryInput)) {
    reason = std::string("the graph already carries an input named ") + kLipDeliveryInput;
    return false;
  }
  Tail t;
  if (!findTail(g, t)) {
    reason = "the graph does not carry the unified compose tail";
    return false;
  }
  const size_t producer = g.producerOf(t.alpha);
  if (producer == npos) {
    reason = "the compose alpha '" + t.alpha + "' has no producer node";
    return false;
  }
  // A graph that already names a value like the Min's output would end up
  // with two writers of it, which the runtime refuses at session creation.
  const std::string out = kLipDeliveryAlpha;
  if (g.inputs.count(out) || g.initializers.count(out) || g.producerOf(out) != npos || !g.readersOf(out).empty()) {
    reason = "the graph already carries a value named " + out;
    return false;
  }
  const int64_t S = composeCanvas(g, g.nodes[producer]);
  if (S < 1 || S > INT_MAX) {
    reason = "cannot read the compose canvas off the graph";
    return false;
  }
  int64_t B = composeBatch(g);
  if (B > INT_MAX) B = 0;

  std::vector<uint8_t> rebuilt;
  gsEditGraphs(m, rebuilt, [&](GsSlice gr, std::vector<uint8_t>& gb) {
    size_t k = 0;
    GsReader r(gr);
    GsField f;
    while (r.next(f)) {
      if (f.number != 1 || f.wire != 2) {
        gsPutRaw(gb, f.raw);
        continue;
      }
      if (k == t.sub || k == t.alphaMul)
        putRewiredNode(gb, f.payload, t.alpha, out);
      else
        gsPutRaw(gb, f.raw);
      if (k == producer) gsPutDomainNode(gb, "Min", "", {t.alpha, kLipDeliveryInput}, out, kLipDeliveryMinNode);
      ++k;
    }
    const int64_t dims[4] = {B, 1, S, S};
    gsPutTensorValueInfo(gb, 11, kLipDeliveryInput, dims, 4);
  });

  const std::string failed = selfCheck(rebuilt, t, producer);
  if (!failed.empty()) {
    reason = failed;
    return false;
  }
  model.swap(rebuilt);
  if (canvas) *canvas = int(S);
  if (batch) *batch = int(B);
  return true;
}

}  // namespace le
