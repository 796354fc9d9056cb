// Forged pattern graphs and the ORT runs that check a rewrite against the
// graph it came from.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tests/graph/graph_testing.h"

namespace le::test {

// graphs/<name> of the forge fixtures.
Bytes forgedGraph(const std::string& name);

// Declared float inputs of a model's graph, symbolic dimensions read as 1.
std::vector<std::pair<std::string, std::vector<int64_t>>> graphInputs(const Bytes& model);

// Uniform random feeds in [lo, hi) for every graph input, except those named in skip.
std::vector<Feed> randomFeeds(const Bytes& model, uint32_t seed, float lo = -1.0f, float hi = 1.0f,
                              const std::vector<std::string>& skip = {});

// Largest |got - want| / max(1, |want|); infinity when the sizes differ.
double worstRelative(const std::vector<float>& got, const std::vector<float>& want);

// The nodes of the model's graph.
std::vector<GsNodeInfo> nodesOf(const Bytes& model);

}  // namespace le::test
