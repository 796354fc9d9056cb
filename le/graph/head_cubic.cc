#include "le/graph/head_cubic.h"

#include <cmath>
#include <string>

#include "le/graph/graph_view.h"
#include "le/graph/onnx_wire.h"

namespace le {
namespace {

constexpr int64_t kMaxChannels = 1048576;

bool isStandardDomain(const std::string& d) { return d.empty() || d == "ai.onnx"; }

bool qualifies(const GsGraphView& g, const GsNodeInfo& n) {
  if (n.opType != "Resize" || !isStandardDomain(n.domain)) return false;
  const HcAttrs a = hcReadAttrs(n.body);
  if (a.mode != "cubic" || a.coordinateTransformationMode != "half_pixel") return false;
  if (a.excludeOutside != 0 || a.antialias != 0 || !a.axes.empty()) return false;
  if (!a.keepAspectRatioPolicy.empty() && a.keepAspectRatioPolicy != "stretch") return false;
  if (n.inputs.size() != 3 || !n.inputs[1].empty() || n.outputs.size() != 1) return false;
  std::vector<float> scales;
  const GsSlice t = g.constantTensor(n.inputs[2]);
  if (t.empty() || !hcTensorFloats(t, scales)) return false;
  return scales == std::vector<float>{1.0f, 1.0f, 2.0f, 2.0f};
}

// C from the one Conv that reads the Resize output as its data: the weight's
// input channels per group times the group count; 0 when there is no such Conv.
int64_t channelsOf(const GsGraphView& g, const std::string& value) {
  const GsNodeInfo* conv = nullptr;
  for (size_t r : g.readersOf(value)) {
    if (g.nodes[r].opType != "Conv") continue;
    if (conv) return 0;
    conv = &g.nodes[r];
  }
  // Read as the weight or the bias, the Conv says nothing about the channels.
  if (!conv || conv->inputs.size() < 2 || conv->inputs[0] != value) return 0;
  if (!g.initializers.count(conv->inputs[1])) return 0;
  std::vector<int64_t> dims;
  hcTensorDims(gsInitializer(g.graph, conv->inputs[1]), dims);
  if (dims.size() < 2) return 0;
  int64_t group = 1;
  const GsSlice ga = gsAttr(conv->body, "group");
  if (!ga.empty()) gsAttrInt(ga, group);
  if (dims[1] < 1 || group < 1 || dims[1] > kMaxChannels / group) return 0;
  return dims[1] * group;
}

// [4C, 1, 5, 5]: channel c, phases (ry, rx) -> output channel c * 4 + ry * 2 + rx,
// the outer product of the row taps of phase ry and the column taps of phase rx.
std::vector<float> depthwiseWeights(int64_t C, double a) {
  double phase[2][5] = {};
  double taps[4];
  hcTaps(0.75, a, taps);  // even outputs: input k - 2 .. k + 1
  for (int i = 0; i < 4; ++i) phase[0][i] = taps[i];
  hcTaps(0.25, a, taps);  // odd outputs: input k - 1 .. k + 2
  for (int i = 0; i < 4; ++i) phase[1][i + 1] = taps[i];
  float block[4][25];
  for (int ry = 0; ry < 2; ++ry)
    for (int rx = 0; rx < 2; ++rx)
      for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) block[ry * 2 + rx][i * 5 + j] = float(phase[ry][i] * phase[rx][j]);
  std::vector<float> w(size_t(C) * 100);
  for (int64_t c = 0; c < C; ++c)
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i < 25; ++i) w[size_t(c) * 100 + k * 25 + i] = block[k][i];
  return w;
}

}  // namespace

void hcTaps(double t, double a, double taps[4]) {
  const double d[4] = {t + 1.0, t, 1.0 - t, 2.0 - t};
  double sum = 0.0;
  for (int i = 0; i < 4; ++i) {
    const double x = d[i];
    taps[i] = x <= 1.0 ? ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0 : (((x - 5.0) * x + 8.0) * x * a) - 4.0 * a;
    sum += taps[i];
  }
  for (int i = 0; i < 4; ++i) taps[i] /= sum;
}

int rewriteHeadCubicResize(std::vector<uint8_t>& model) {
  std::vector<uint8_t> merged;
  const GsSlice m = gsMergedGraphs(GsSlice(model), merged);
  const GsSlice graph = gsGraphOf(m);
  if (graph.empty()) return 0;
  const GsGraphView g(graph);
  size_t at = GsGraphView::npos;
  for (size_t i = 0; i < g.nodes.size(); ++i) {
    if (!qualifies(g, g.nodes[i])) continue;
    if (at != GsGraphView::npos) return 0;  // two candidates: which one is the head is anybody's guess
    at = i;
  }
  if (at == GsGraphView::npos) return 0;
  const GsNodeInfo& rz = g.nodes[at];
  const int64_t C = channelsOf(g, rz.outputs[0]);
  if (C < 1) return 0;

  const std::string base = rz.name.empty() ? "/Resize" : rz.name;
  const std::string prefix = "rz" + std::to_string(at);
  const std::string pads = prefix + "_pads", weights = prefix + "_dw_w", padOut = prefix + "_padout",
                    convOut = prefix + "_convout";
  // A graph that already uses one of the new names would come out ambiguous.
  for (const std::string* n : {&pads, &weights, &padOut, &convOut})
    if (g.initializers.count(*n) || g.inputs.count(*n) || g.producerOf(*n) != GsGraphView::npos ||
        !g.readersOf(*n).empty())
      return 0;

  std::vector<uint8_t> nodes, padAttrs;
  hcAttrS(padAttrs, "edge");
  hcNode(nodes, "Pad", {rz.inputs[0], pads}, padOut, base + "/pad", padAttrs);
  std::vector<uint8_t> convAttrs;
  const int64_t ones[2] = {1, 1}, kernel[2] = {5, 5}, zeros[4] = {0, 0, 0, 0};
  hcAttrIs(convAttrs, "dilations", ones, 2);
  hcAttrI(convAttrs, "group", C);
  hcAttrIs(convAttrs, "kernel_shape", kernel, 2);
  hcAttrIs(convAttrs, "pads", zeros, 4);
  hcAttrIs(convAttrs, "strides", ones, 2);
  hcNode(nodes, "Conv", {padOut, weights}, convOut, base + "/dwconv", convAttrs);
  std::vector<uint8_t> d2sAttrs;
  hcAttrI(d2sAttrs, "blocksize", 2);
  hcAttrS(d2sAttrs, "CRD");
  hcNode(nodes, "DepthToSpace", {convOut}, rz.outputs[0], base + "/d2s", d2sAttrs);

  const int64_t padValues[8] = {0, 0, 2, 2, 0, 0, 2, 2};
  const std::vector<float> w = depthwiseWeights(C, double(hcReadAttrs(rz.body).cubicCoeffA));

  std::vector<uint8_t> out;
  gsRewriteNodes(
      m, out,
      [&](size_t k, const GsField& f, std::vector<uint8_t>& gb) { gsPutRaw(gb, k == at ? GsSlice(nodes) : f.raw); },
      {},
      [&](std::vector<uint8_t>& gb) {
        hcInit(gb, pads, 7, {8}, padValues, sizeof padValues);  // INT64
        hcInit(gb, weights, 1, {4 * C, 1, 5, 5}, w.data(), w.size() * sizeof(float));
      });
  model.swap(out);
  return 1;
}

}  // namespace le
