// Models around Int8ConvVNNI written with the wire writers: the one-node graph,
// ORT's standard int8 graph of the same computation, and a float Conv over the
// dequantised weights; shared by the tests and the benchmark.
#pragma once
#include <cstdint>
#include <vector>

#include "tests/graph/graph_testing.h"

namespace le::test {

struct Int8Op {
  std::vector<int64_t> x, w;  // X [N,C,H,W], Wq [M,C/group,kH,kW]
  std::vector<int64_t> strides{1, 1}, pads{0, 0, 0, 0}, dilations{1, 1};
  int64_t group = 1;
};

struct Int8Data {
  std::vector<float> x;
  std::vector<int8_t> w;
  std::vector<float> scale, bias;
};

// X uniform in [lo, hi); weights random with both extremes present; scales
// small and positive, biases in [-1, 1).
Int8Data int8RandomData(const Int8Op& op, float lo, float hi, uint32_t seed);

// X -> Int8ConvVNNI -> Y. Wq, scale and bias are initializers, or Wq is a
// graph input when weightsFed. Attributes at their defaults are left out.
Bytes int8ConvModel(const Int8Op& op, const Int8Data& d, bool weightsFed = false);

// DynamicQuantizeLinear, ConvInteger, Cast, Mul by x_scale * scale, Add bias:
// the same computation in standard operators. With signedWeights ConvInteger
// takes the int8 weights as they are; otherwise unsigned bytes w + 128 with
// zero point 128, which give the same integer sums. The tests use the latter,
// so that the comparison never rests on how the runtime's signed-weight
// kernels treat 16-bit pair sums on processors without VNNI.
Bytes int8StandardModel(const Int8Op& op, const Int8Data& d, bool signedWeights = false);

// A float Conv over the dequantised weights w * scale[m], with the bias.
Bytes int8FloatConvModel(const Int8Op& op, const Int8Data& d);

}  // namespace le::test
