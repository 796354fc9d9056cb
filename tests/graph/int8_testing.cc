/*
 * Builds the small test models around Int8ConvVNNI as protobuf bytes with the wire writers, along
 * with the random data they share. Each builder fills a GraphSpec: putNode appends nodes,
 * initializers or typed inputs go into extra, and model() serialises the result. One Int8Data,
 * such as int8RandomData returns, feeds the custom-op, the standard quantised and the float-Conv
 * models. In each model, scale and bias are shaped to broadcast over that model's output.
 */
#include "tests/graph/int8_testing.h"

#include <random>
#include <string>

#include "le/graph/int8_conv_vnni.h"

namespace le::test {
namespace {

// ONNX TensorProto element type codes written into the type fields and initializers.
constexpr int32_t kFloat = 1, kUint8 = 2, kInt8 = 3;

// Wraps body as a length-delimited field numbered field, so nested messages are built from the
// inside out.
Bytes msg(uint32_t field, const Bytes& body) {
  Bytes out;
  gsPutBytes(out, field, body.data(), body.size());
  return out;
}

// Appends one NodeProto as graph field 1: inputs as field 1, outputs as 2, a node name of op plus
// the first output (e.g. "Mul_k") as 3, and the op type as 4. The domain goes in field 7 only when
// it is non-empty. attrs must already be encoded attribute fields. out must be non-empty, since
// out[0] names the node.
void putNode(Bytes& graph, const std::string& op, const std::vector<std::string>& in,
             const std::vector<std::string>& out, const std::string& domain, const Bytes& attrs) {
  Bytes n;
  for (const auto& s : in) gsPutStr(n, 1, s);
  for (const auto& s : out) gsPutStr(n, 2, s);
  gsPutStr(n, 3, op + "_" + out[0]);
  gsPutStr(n, 4, op);
  if (!domain.empty()) gsPutStr(n, 7, domain);
  n.insert(n.end(), attrs.begin(), attrs.end());
  gsPutBytes(graph, 1, n.data(), n.size());
}

// Graph input of any element type with fixed dims (GraphProto field 11).
Bytes typedInput(const std::string& name, int32_t type, const std::vector<int64_t>& dims) {
  Bytes shape, tensor, info;
  // Each dim becomes a Dimension whose field 1 is dim_value, added as repeated field 1 of the
  // shape.
  for (int64_t d : dims) {
    Bytes dim;
    gsPutVarintField(dim, 1, uint64_t(d));
    shape = cat({shape, msg(1, dim)});
  }
  // Tensor type: elem_type as field 1 and shape as field 2. It is then wrapped as TypeProto field
  // 1 and as ValueInfoProto field 2 next to the name.
  gsPutVarintField(tensor, 1, uint64_t(type));
  tensor = cat({tensor, msg(2, shape)});
  gsPutStr(info, 1, name);
  info = cat({info, msg(2, msg(1, tensor))});
  return msg(11, info);
}

// One ints attribute called name that holds every element of v.
Bytes ints(const std::string& name, const std::vector<int64_t>& v) {
  Bytes b;
  hcAttrIs(b, name, v.data(), v.size());
  return b;
}

// With all false, attributes equal to their defaults (strides 1, pads 0, dilations 1, group 1) are
// left out, so an op with stride 2 carries only strides. The standard and float models pass true
// and spell out every attribute.
Bytes convAttrs(const Int8Op& op, bool all) {
  Bytes a;
  if (all || op.strides != std::vector<int64_t>{1, 1}) a = cat({a, ints("strides", op.strides)});
  if (all || op.pads != std::vector<int64_t>{0, 0, 0, 0}) a = cat({a, ints("pads", op.pads)});
  if (all || op.dilations != std::vector<int64_t>{1, 1}) a = cat({a, ints("dilations", op.dilations)});
  if (all || op.group != 1) a = cat({a, attrI("group", op.group)});
  return a;
}

// Output shape declared for Y in every model: four axes, each written as -1.
const std::vector<int64_t> kAnyNCHW = {-1, -1, -1, -1};

}  // namespace

// X has N*C*H*W floats drawn with seed. The weights come from a separate mt19937 seeded with seed
// + 1, each draw narrowed to int8_t. The first and last weights are then forced to -128 and 127,
// so both extremes always occur. scale and bias get one value per output channel M = w[0], drawn
// with seeds seed + 2 and seed + 3.
Int8Data int8RandomData(const Int8Op& op, float lo, float hi, uint32_t seed) {
  Int8Data d;
  d.x = randomFloats(size_t(op.x[0] * op.x[1] * op.x[2] * op.x[3]), lo, hi, seed);
  std::mt19937 rng(seed + 1);
  d.w.resize(size_t(op.w[0] * op.w[1] * op.w[2] * op.w[3]));
  for (auto& v : d.w) v = int8_t(rng());
  d.w[0] = -128;
  d.w.back() = 127;
  d.scale = randomFloats(size_t(op.w[0]), 0.001f, 0.02f, seed + 2);
  d.bias = randomFloats(size_t(op.w[0]), -1.0f, 1.0f, seed + 3);
  return d;
}

Bytes int8ConvModel(const Int8Op& op, const Int8Data& d, bool weightsFed) {
  GraphSpec g;
  putNode(g.nodes, "Int8ConvVNNI", {"X", "Wq", "scale", "bias"}, {"Y"}, kInt8Domain, convAttrs(op, false));
  // With weightsFed, Wq becomes an int8 graph input with the weight dims, and the caller must feed
  // it. typedInput returns a whole field-11 record, which replaces extra before scale and bias are
  // appended.
  if (weightsFed)
    g.extra = typedInput("Wq", kInt8, op.w);
  else
    hcInit(g.extra, "Wq", kInt8, op.w, d.w.data(), d.w.size());
  // Scale and bias are 1-D of length M; the byte count is four per float.
  hcInit(g.extra, "scale", kFloat, {int64_t(d.scale.size())}, d.scale.data(), 4 * d.scale.size());
  hcInit(g.extra, "bias", kFloat, {int64_t(d.bias.size())}, d.bias.data(), 4 * d.bias.size());
  g.inputs = {{"X", op.x}};
  g.outputs = {{"Y", kAnyNCHW}};
  // Opset 13 for the default domain and version 1 for the domain that holds Int8ConvVNNI.
  g.opsets = {{"", 13}, {kInt8Domain, 1}};
  return model(g);
}

Bytes int8StandardModel(const Int8Op& op, const Int8Data& d, bool signedWeights) {
  GraphSpec g;
  const int64_t M = op.w[0];
  // X is quantised at run time to uint8 xq with scale xs and zero point xzp. ConvInteger subtracts
  // xzp, so acc holds int32 sums of (xq - xzp) * w.
  putNode(g.nodes, "DynamicQuantizeLinear", {"X"}, {"xq", "xs", "xzp"}, "", {});
  if (signedWeights) {
    putNode(g.nodes, "ConvInteger", {"xq", "Wq", "xzp"}, {"acc"}, "", convAttrs(op, true));
    hcInit(g.extra, "Wq", kInt8, op.w, d.w.data(), d.w.size());
  } else {
    std::vector<uint8_t> wu(d.w.size());
    // Shifts each weight to unsigned: -128 becomes 0, 0 becomes 128 and 127 becomes 255.
    // ConvInteger subtracts the zero point 128 again, so acc equals the signed sums.
    for (size_t i = 0; i < wu.size(); ++i) wu[i] = uint8_t(int(d.w[i]) + 128);
    const uint8_t wzp = 128;
    putNode(g.nodes, "ConvInteger", {"xq", "Wu", "xzp", "wzp"}, {"acc"}, "", convAttrs(op, true));
    hcInit(g.extra, "Wu", kUint8, op.w, wu.data(), wu.size());
    hcInit(g.extra, "wzp", kUint8, {}, &wzp, 1);
  }
  // acc is int32, so it is cast to float (to = 1) before scaling.
  putNode(g.nodes, "Cast", {"acc"}, {"accf"}, "", attrI("to", kFloat));
  // k = xs * scale: the scalar activation scale times the per-channel weight scale.
  putNode(g.nodes, "Mul", {"xs", "scale"}, {"k"}, "", {});
  putNode(g.nodes, "Mul", {"accf", "k"}, {"yk"}, "", {});
  putNode(g.nodes, "Add", {"yk", "bias"}, {"Y"}, "", {});
  // Shaped [M,1,1] rather than [M], so Mul and Add broadcast along the channel axis; e.g. M = 8
  // gives [8,1,1] against [N,8,H,W].
  hcInit(g.extra, "scale", kFloat, {M, 1, 1}, d.scale.data(), 4 * d.scale.size());
  hcInit(g.extra, "bias", kFloat, {M, 1, 1}, d.bias.data(), 4 * d.bias.size());
  g.inputs = {{"X", op.x}};
  g.outputs = {{"Y", kAnyNCHW}};
  g.opsets = {{"", 13}};
  return model(g);
}

Bytes int8FloatConvModel(const Int8Op& op, const Int8Data& d) {
  GraphSpec g;
  const int64_t M = op.w[0];
  // perM is C/group*kH*kW, the weights per output channel, and weight i belongs to channel i /
  // perM. For example, w [4,3,3,3] gives perM 27, so weight 30 is scaled by scale[1].
  const size_t perM = d.w.size() / size_t(M);
  std::vector<float> wf(d.w.size());
  for (size_t i = 0; i < wf.size(); ++i) wf[i] = float(d.w[i]) * d.scale[i / perM];
  putNode(g.nodes, "Conv", {"X", "Wf", "bias"}, {"Y"}, "", convAttrs(op, true));
  hcInit(g.extra, "Wf", kFloat, op.w, wf.data(), 4 * wf.size());
  // Conv takes its bias as a 1-D [M] input, unlike the [M,1,1] used by the Add in the standard
  // model.
  hcInit(g.extra, "bias", kFloat, {M}, d.bias.data(), 4 * d.bias.size());
  g.inputs = {{"X", op.x}};
  g.outputs = {{"Y", kAnyNCHW}};
  g.opsets = {{"", 13}};
  return model(g);
}

}  // namespace le::test
