/*
 * Builds small ONNX models byte by byte with the wire writers and runs them once through ONNX
 * Runtime. attrS, attrI and cat make node attribute bytes. model wraps a GraphSpec's nodes, extra
 * fields, float inputs and outputs, and opset imports into a ModelProto, and gridSampleModel fills
 * a GraphSpec with a single GridSample node. runModel loads a model, registering the com.vantoral
 * domain on request, feeds float tensors and copies back output 0. randomFloats and readTensorFile
 * supply the feeds.
 */
#include "tests/graph/graph_testing.h"

#include <random>
#include <stdexcept>

#include "le/graph/custom_domain.h"
#include "tests/support/support.h"

namespace le::test {

// AttributeProto fields name (1), s (4) and type (20) set to 3, ONNX's STRING. The whole attribute
// is then wrapped as NodeProto field 5, so the result can be appended straight onto a node body.
Bytes attrS(const std::string& name, const std::string& value) {
  Bytes a, out;
  gsPutStr(a, 1, name);
  gsPutStr(a, 4, value);
  gsPutVarintField(a, 20, 3);
  gsPutBytes(out, 5, a.data(), a.size());
  return out;
}

Bytes attrI(const std::string& name, int64_t v) {
  Bytes out;
  hcAttrI(out, name, v);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Graph fields are written as nodes, name, extra, inputs, outputs. Protobuf accepts fields in any
// order, and repeated fields keep the order they are written in.
Bytes model(const GraphSpec& g) {
  Bytes graph = g.nodes;
  gsPutStr(graph, 2, "g");
  graph.insert(graph.end(), g.extra.begin(), g.extra.end());
  for (const auto& [name, dims] : g.inputs) gsPutTensorValueInfo(graph, 11, name, dims.data(), dims.size());
  for (const auto& [name, dims] : g.outputs) gsPutTensorValueInfo(graph, 12, name, dims.data(), dims.size());
  Bytes m;
  // ModelProto fields: ir_version (1) = 8, producer_name (2), graph (7), then one opset_import (8)
  // per entry.
  gsPutVarintField(m, 1, 8);
  gsPutStr(m, 2, "le-test");
  gsPutBytes(m, 7, graph.data(), graph.size());
  for (const auto& o : g.opsets) {
    Bytes op;
    // An empty domain is left out, so the import reads as the default ONNX domain.
    if (!o.domain.empty()) gsPutStr(op, 1, o.domain);
    gsPutVarintField(op, 2, uint64_t(o.version));
    gsPutBytes(m, 8, op.data(), op.size());
  }
  return m;
}

Bytes gridSampleModel(const Bytes& attrs, int64_t N, int64_t C, int64_t H, int64_t W, int64_t gh, int64_t gw,
                      std::vector<Opset> opsets, const std::string& domain) {
  GraphSpec g;
  Bytes node;
  // NodeProto inputs (1) X and grid, output (2) Y, name (3) and op_type (4). The domain (7) is
  // written only when given.
  gsPutStr(node, 1, "X");
  gsPutStr(node, 1, "grid");
  gsPutStr(node, 2, "Y");
  gsPutStr(node, 3, "gs0");
  gsPutStr(node, 4, "GridSample");
  if (!domain.empty()) gsPutStr(node, 7, domain);
  node.insert(node.end(), attrs.begin(), attrs.end());
  gsPutBytes(g.nodes, 1, node.data(), node.size());
  g.inputs = {{"X", {N, C, H, W}}, {"grid", {N, gh, gw, 2}}};
  // The output takes the grid's spatial size gh x gw, not X's.
  g.outputs = {{"Y", {N, C, gh, gw}}};
  g.opsets = std::move(opsets);
  return model(g);
}

std::vector<float> runModel(const Bytes& modelBytes, const std::vector<Feed>& feeds, bool withDomain,
                            std::vector<int64_t>* outShape, int threads) {
  // Built once on the first call and shared by every later call and thread.
  static ort::Env env = ort::makeEnv(ORT_LOGGING_LEVEL_FATAL, "le-test");
  const OrtApi* a = ort::api();
  ort::SessionOptions opts = ort::makeSessionOptions();
  ort::check(a->SetIntraOpNumThreads(opts.get(), threads));
  if (withDomain) registerGridSampleFast(opts.get());
  ort::Session s = ort::openSession(env.get(), modelBytes.data(), modelBytes.size(), opts.get());

  ort::MemoryInfo mem = ort::cpuMemory();
  // A mutable copy whose float buffers the tensors are built over. Both owned and values stay
  // alive until Run has returned.
  std::vector<Feed> owned = feeds;
  std::vector<ort::Value> values;
  std::vector<const OrtValue*> in;
  std::vector<const char*> names;
  for (auto& f : owned) {
    values.push_back(ort::floatTensor(mem.get(), f.data.data(), f.shape));
    in.push_back(values.back().get());
    names.push_back(f.name.c_str());
  }
  const std::string outName = ort::outputNames(s.get()).at(0);
  const char* outNames[] = {outName.c_str()};
  OrtValue* out = nullptr;
  ort::check(a->Run(s.get(), nullptr, names.data(), in.data(), in.size(), outNames, 1, &out));
  // held takes ownership of the output so it is released when the function returns, after its
  // floats have been copied into result.
  ort::Value held(out);
  std::vector<int64_t> shape = ort::shapeOf(out);
  float* p = nullptr;
  ort::check(a->GetTensorMutableData(out, reinterpret_cast<void**>(&p)));
  std::vector<float> result(p, p + ort::elementCount(shape));
  if (outShape) *outShape = shape;
  return result;
}

std::vector<float> randomFloats(size_t n, float lo, float hi, uint32_t seed) {
  // A fixed seed gives the same sequence on each run with the same standard library.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

Feed readTensorFile(const std::string& path, const std::string& name) {
  const std::string bytes = slurp(path);
  const GsSlice t(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  Feed f{name, {}, {}};
  // The shape is filled from the tensor's dims. A tensor whose data cannot be read as floats
  // throws and names the file.
  hcTensorDims(t, f.shape);
  if (!hcTensorFloats(t, f.data)) throw std::runtime_error("not a float tensor: " + path);
  return f;
}

}  // namespace le::test
