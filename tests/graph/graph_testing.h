// Small models written with the wire writers, and a way to run them in ORT.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "le/base/ort.h"
#include "le/graph/onnx_wire.h"

namespace le::test {

using Bytes = std::vector<uint8_t>;

// AttributeProtos (NodeProto field 5) the writers under test do not cover.
Bytes attrS(const std::string& name, const std::string& value);
Bytes attrI(const std::string& name, int64_t v);
Bytes cat(std::initializer_list<Bytes> parts);

struct Opset {
  std::string domain;
  int64_t version;
};

// ModelProto {ir_version 8, producer, graph {nodes, name, inputs, outputs}, opset imports}.
// inputs / outputs: (name, dims) float tensors.
struct GraphSpec {
  Bytes nodes;  // GraphProto field-1 entries, as hcNode or gsPutRetypedNode write them
  Bytes extra;  // further GraphProto fields, verbatim (initializers, value_info)
  std::vector<std::pair<std::string, std::vector<int64_t>>> inputs, outputs;
  std::vector<Opset> opsets{{"", 16}};
};
Bytes model(const GraphSpec& g);

// A standard GridSample model X [N,C,H,W], grid [N,gh,gw,2] -> Y with the given attribute bytes.
Bytes gridSampleModel(const Bytes& attrs, int64_t N, int64_t C, int64_t H, int64_t W, int64_t gh, int64_t gw,
                      std::vector<Opset> opsets = {{"", 16}}, const std::string& domain = "");

struct Feed {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> data;
};

// Runs the model once with the float feeds and returns output 0 (and its shape).
// withDomain registers "com.vantoral". Throws le::ort::Error on runtime failures.
std::vector<float> runModel(const Bytes& modelBytes, const std::vector<Feed>& feeds, bool withDomain,
                            std::vector<int64_t>* outShape = nullptr, int threads = 2);

// Uniform floats in [lo, hi), deterministic per seed.
std::vector<float> randomFloats(size_t n, float lo, float hi, uint32_t seed);

// A TensorProto file of ONNX's test data, as floats with its dims.
Feed readTensorFile(const std::string& path, const std::string& name);

}  // namespace le::test
