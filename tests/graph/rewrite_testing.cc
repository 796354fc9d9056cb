/*
 * Shared helpers for the rewrite tests. They load forged fixture graphs as bytes, read a model's
 * graph inputs and their dimensions straight from the ONNX protobuf wire fields, and fill those
 * inputs with seeded random data. They also compare outputs with a mixed absolute and relative
 * error, and list a graph's nodes. graphInputs feeds randomFeeds, so the shapes handed to a
 * runtime are the declared ones, with every dimension lacking a positive size taken as 1.
 */
#include "tests/graph/rewrite_testing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "tests/support/support.h"

namespace le::test {

Bytes forgedGraph(const std::string& name) {
  const std::string s = slurp(forged("graphs/" + name));
  return Bytes(s.begin(), s.end());
}

std::vector<std::pair<std::string, std::vector<int64_t>>> graphInputs(const Bytes& model) {
  std::vector<std::pair<std::string, std::vector<int64_t>>> out;
  GsReader r(gsGraphOf(GsSlice(model)));
  GsField f;
  while (r.next(f)) {
    if (f.number != 11 || f.wire != 2) continue;
    // ValueInfoProto.type -> TypeProto.tensor_type -> shape -> dim*
    const GsSlice shape = gsFirstMsg(gsFirstMsg(gsFirstMsg(f.payload, 2), 1), 2);
    std::vector<int64_t> dims;
    GsReader dr(shape);
    GsField d;
    while (dr.next(d)) {
      if (d.number != 1 || d.wire != 2) continue;
      // A dim without a positive dim_value, such as a symbolic one, stays 1: an input declared [N,
      // 3, H, W] with N, H and W symbolic reads as [1, 3, 1, 1].
      int64_t v = 1;
      GsReader vr(d.payload);
      GsField x;
      while (vr.next(x))
        if (x.number == 1 && x.wire == 0 && int64_t(x.varint) > 0) v = int64_t(x.varint);
      dims.push_back(v);
    }
    out.emplace_back(gsFirstStr(f.payload, 1), dims);
  }
  return out;
}

std::vector<Feed> randomFeeds(const Bytes& model, uint32_t seed, float lo, float hi,
                              const std::vector<std::string>& skip) {
  std::vector<Feed> feeds;
  for (const auto& [name, dims] : graphInputs(model)) {
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    size_t n = 1;
    for (int64_t d : dims) n *= size_t(d);
    // The seed advances once per fed input, so two inputs get different data while one seed
    // reproduces the whole set; skipped inputs use up no seed.
    feeds.push_back({name, dims, randomFloats(n, lo, hi, seed++)});
  }
  return feeds;
}

double worstRelative(const std::vector<float>& got, const std::vector<float>& want) {
  if (got.size() != want.size()) return std::numeric_limits<double>::infinity();
  double worst = 0;
  for (size_t i = 0; i < got.size(); ++i)
    worst = std::max(worst, std::fabs(double(got[i]) - want[i]) / std::max(1.0, std::fabs(double(want[i]))));
  return worst;
}

std::vector<GsNodeInfo> nodesOf(const Bytes& model) {
  std::vector<GsNodeInfo> nodes;
  std::unordered_set<std::string> inits, inputs;
  // The initializer and input name sets that gsReadGraph also fills are discarded.
  gsReadGraph(gsGraphOf(GsSlice(model)), nodes, inits, inputs);
  return nodes;
}

}  // namespace le::test
