/*
 * Tests the source-cone split, which is used in a fixed order. findSourceConeBoundary names the
 * boundary, the output of the single Concat reading P_rgb. buildSourceConePrep cuts out a graph
 * computing that boundary from P_rgb. Running it gives the boundary's concrete shape, which
 * buildSourceConePerFrame needs to declare the boundary as a new input of the remaining graph. The
 * tests check four things: prep followed by per-frame matches the whole graph bit for bit, the two
 * graphs together hold each node once with Constants in both, refusals give a reason, and a
 * refusal leaves the output buffer unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "le/graph/source_cone.h"
#include "tests/graph/rewrite_testing.h"

namespace le {
namespace {

using test::Bytes;

// The model with a graph output appended (a float value info of the given dims).
Bytes withOutput(const Bytes& model, const std::string& name, std::vector<int64_t> dims) {
  Bytes out;
  // The callback copies the graph's fields unchanged and appends one output (GraphProto field 12)
  // after them, so the new output comes last.
  gsEditGraphs(GsSlice(model), out, [&](GsSlice graph, Bytes& g) {
    gsPutRaw(g, graph);
    gsPutTensorValueInfo(g, 12, name, dims.data(), dims.size());
  });
  return out;
}

TEST(SourceCone, BoundaryIsTheOutputOfTheOneConcatReadingPrgb) {
  // Only exactly one Concat on P_rgb names a boundary; with none or two, the count comes back and
  // boundary keeps its prior value, which the sentinel "untouched" detects.
  const struct {
    const char* file;
    size_t count;
  } cases[] = {{"warp_ok.onnx", 1}, {"director_b1.onnx", 1}, {"warp_no_concat.onnx", 0}, {"warp_two_concats.onnx", 2}};
  for (const auto& c : cases) {
    std::string boundary = "untouched";
    EXPECT_EQ(findSourceConeBoundary(GsSlice(test::forgedGraph(c.file)), boundary), c.count) << c.file;
    EXPECT_EQ(boundary, c.count == 1 ? "cone_stack" : "untouched") << c.file;
  }
}

// Running the prep graph on P_rgb and feeding its output to the per-frame graph
// gives, bit for bit, what the whole graph gives.
TEST(SourceCone, PrepThenPerFrameEqualsTheWholeGraph) {
  for (const char* file : {"warp_ok.onnx", "warp_const_pads.onnx", "director_b1.onnx"}) {
    SCOPED_TRACE(file);
    const Bytes whole = test::forgedGraph(file);
    std::string boundary, reason;
    ASSERT_EQ(findSourceConeBoundary(GsSlice(whole), boundary), 1u);
    Bytes prep;
    ASSERT_TRUE(buildSourceConePrep(GsSlice(whole), boundary, prep, reason)) << reason;

    // The prep graph: input P_rgb only, one output (the boundary) of 4 symbolic dimensions.
    const auto prepInputs = test::graphInputs(prep);
    ASSERT_EQ(prepInputs.size(), 1u);
    EXPECT_EQ(prepInputs[0].first, "P_rgb");
    std::vector<std::string> outs;
    GsReader r(gsGraphOf(GsSlice(prep)));
    GsField f;
    while (r.next(f))
      if (f.number == 12) {
        outs.push_back(gsFirstStr(f.payload, 1));
        const std::string vi = f.payload.str();
        // The four dimensions of the boundary output are written symbolic, named le_hoist_d0 to
        // le_hoist_d3, and are found here as substrings of the raw value info bytes.
        for (int d = 0; d < 4; ++d)
          EXPECT_NE(vi.find("le_hoist_d" + std::to_string(d)), std::string::npos) << "dimension " << d;
      }
    EXPECT_EQ(outs, std::vector<std::string>{boundary});

    // Values in [0, 1) with seed 11; P_rgb goes through prep alone, and every other feed goes to
    // the per-frame graph next to prep's result.
    const auto feeds = test::randomFeeds(whole, 11, 0.0f, 1.0f);
    const auto prgb = std::find_if(feeds.begin(), feeds.end(), [](const test::Feed& x) { return x.name == "P_rgb"; });
    ASSERT_NE(prgb, feeds.end());
    std::vector<int64_t> tipShape;
    const auto tip = test::runModel(prep, {*prgb}, false, &tipShape);
    // The boundary has 12 channels and keeps P_rgb's spatial size.
    ASSERT_EQ(tipShape, (std::vector<int64_t>{1, 12, prgb->shape[2], prgb->shape[3]}));
    {
      // The runtime's shape inference turns the symbolic output static, which is
      // what a caller sizing the boundary from the session relies on.
      static ort::Env env = ort::makeEnv(ORT_LOGGING_LEVEL_FATAL, "le-test");
      // The Env above is static, so one runtime environment serves every fixture in the loop.
      const ort::SessionOptions opts = ort::makeSessionOptions();
      const ort::Session s = ort::openSession(env.get(), prep.data(), prep.size(), opts.get());
      EXPECT_EQ(ort::outputShape(s.get(), 0), tipShape);
    }

    Bytes perFrame;
    // The per-frame graph takes the concrete tipShape from running prep to declare its new
    // boundary input, which is expected last among its inputs.
    ASSERT_TRUE(buildSourceConePerFrame(GsSlice(whole), boundary, tipShape.data(), tipShape.size(), perFrame, reason))
        << reason;
    std::vector<test::Feed> frameFeeds;
    for (const auto& x : feeds)
      if (x.name != "P_rgb") frameFeeds.push_back(x);
    frameFeeds.push_back({boundary, tipShape, tip});
    const auto inputs = test::graphInputs(perFrame);
    EXPECT_EQ(std::count_if(inputs.begin(), inputs.end(), [](const auto& i) { return i.first == "P_rgb"; }), 0);
    EXPECT_EQ(inputs.back(), (std::pair<std::string, std::vector<int64_t>>{boundary, tipShape}));

    const auto want = test::runModel(whole, feeds, false);
    const auto got = test::runModel(perFrame, frameFeeds, false);
    ASSERT_EQ(got.size(), want.size());
    // memcmp compares bits, so any change in rounding fails here, not only a large error.
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);

    // Together the two hold every node once; Constant nodes are in both.
    std::map<std::string, int> seen;
    for (const Bytes* m : {&prep, &perFrame})
      for (const auto& n : test::nodesOf(*m)) ++seen[n.raw.str()];
    const auto all = test::nodesOf(whole);
    size_t constants = 0;
    for (const auto& n : all) {
      const bool constant = n.opType == "Constant";
      constants += constant;
      EXPECT_EQ(seen[n.raw.str()], constant ? 2 : 1) << n.name;
    }
    // Equal map size rules out nodes in prep or per-frame that the whole graph lacks;
    // warp_const_pads holds one Constant, so the doubled count is really exercised.
    EXPECT_EQ(seen.size(), all.size());
    if (std::string(file) == "warp_const_pads.onnx") {
      EXPECT_EQ(constants, 1u);
    }
  }
}

TEST(SourceCone, RefusalsNameTheReasonAndLeaveTheOutputAlone) {
  Bytes ghost;  // a Concat on P_rgb and a value nothing produces
  {
    test::GraphSpec g;
    // "ghost" is neither a graph input nor any node's output, so the cone has a leaf with no
    // producer.
    hcNode(g.nodes, "Concat", {"P_rgb", "ghost"}, "tip", "/tip", test::attrI("axis", 1));
    g.inputs = {{"P_rgb", {1, 3, 4, 4}}};
    g.outputs = {{"tip", {1, 6, 4, 4}}};
    ghost = test::model(g);
  }
  const Bytes escapeToOutput = withOutput(test::forgedGraph("warp_ok.onnx"), "cone_curvature", {1, 9, 16, 16});
  const struct {
    const char* what;
    Bytes model;
    const char* boundary;
    const char* reason;
  } cases[] = {
      {"cone_reads_input", test::forgedGraph("cone_reads_input.onnx"), "cone_stack", "cone reads graph input 'aux_in'"},
      {"cone_p_outside", test::forgedGraph("cone_p_outside.onnx"), "cone_stack",
       "P_rgb is also read outside the cone by ReduceMean"},
      {"cone_escape", test::forgedGraph("cone_escape.onnx"), "cone_stack",
       "cone value 'cone_curvature' escapes to ReduceMean"},
      {"a cone value is a graph output", escapeToOutput, "cone_stack",
       "cone value 'cone_curvature' escapes to the graph outputs"},
      {"leaf without producer", ghost, "tip", "cone leaf 'ghost' has no producer"},
  };
  // Boundary dims for the per-frame builder; each case expects refusal from both builders with the
  // same reason.
  const int64_t dims[4] = {1, 12, 16, 16};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The preset bytes show that a refused build writes nothing to out.
    Bytes out = {1, 2, 3};
    std::string reason;
    EXPECT_FALSE(buildSourceConePrep(GsSlice(c.model), c.boundary, out, reason));
    EXPECT_EQ(reason, c.reason);
    reason.clear();
    EXPECT_FALSE(buildSourceConePerFrame(GsSlice(c.model), c.boundary, dims, 4, out, reason));
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
  }
  std::string reason;
  Bytes out;
  EXPECT_FALSE(buildSourceConePrep(GsSlice(test::forgedGraph("gs_std.onnx")), "Y", out, reason));
  EXPECT_EQ(reason, "no P_rgb input");
  // An empty slice holds no graph at all.
  EXPECT_FALSE(buildSourceConePrep(GsSlice(), "cone_stack", out, reason));
  EXPECT_EQ(reason, "no graph");
  // A boundary made by a Constant node leaves nothing to cut off.
  Bytes constantTip;
  {
    test::GraphSpec g;
    Bytes attr, node;
    const float one = 1.0f;
    gsPutStr(attr, 1, "value");
    hcInit(attr, "k", 1, {1}, &one, 4);  // written as field 5, which is also AttributeProto.t
    gsPutVarintField(attr, 20, 4);       // TENSOR
    // NodeProto field 2 is output and field 4 is op_type; the value attribute holds a one-element
    // float tensor.
    gsPutStr(node, 2, "k");
    gsPutStr(node, 4, "Constant");
    gsPutBytes(node, 5, attr.data(), attr.size());
    gsPutBytes(g.nodes, 1, node.data(), node.size());
    hcNode(g.nodes, "Identity", {"k"}, "y", "/y", {});
    g.inputs = {{"P_rgb", {1, 3, 4, 4}}};
    g.outputs = {{"y", {1}}};
    constantTip = test::model(g);
  }
  // The boundary k comes straight from a Constant, which the split copies into both graphs rather
  // than moving, so the cone has no node to cut off.
  EXPECT_FALSE(buildSourceConePrep(GsSlice(constantTip), "k", out, reason));
  EXPECT_EQ(reason, "empty cone");
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace le
