/*
 * Tests two in-place rewrites of serialized ONNX graphs. rewriteHeadCubicResize replaces a cubic
 * Resize that feeds a Conv with a Pad, a grouped Conv and a DepthToSpace. normaliseStudentBlend
 * turns the MatMul named "/s2/blend" into a Gemm. Each test checks the count the rewrite returns
 * and the names and wiring of the nodes it writes. It also checks that graphs outside the rule
 * come back byte for byte unchanged, and runs the original and rewritten models on the same random
 * feeds. hcTaps is checked on its own against cubic tap weights computed by hand.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "le/graph/graph_view.h"
#include "le/graph/head_cubic.h"
#include "le/graph/student_blend.h"
#include "tests/graph/rewrite_testing.h"

namespace le {
namespace {

using test::Bytes;

// Each row of taps sums to 1, and rows for t and 1 - t with the same a are mirror images, as the
// first two rows show. The 1e-15 tolerance leaves room only for rounding.
TEST(HeadCubic, TapsForHandComputedFractions) {
  const struct {
    double t, a, want[4];
  } cases[] = {
      {0.25, -0.75, {-0.10546875, 0.87890625, 0.26171875, -0.03515625}},  // already sums to 1
      {0.75, -0.75, {-0.03515625, 0.26171875, 0.87890625, -0.10546875}},
      {0.5, -0.5, {-0.0625, 0.5625, 0.5625, -0.0625}},  // Catmull-Rom midpoint
      {0.0, -0.75, {0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    double taps[4];
    hcTaps(c.t, c.a, taps);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(taps[i], c.want[i], 1e-15) << "t " << c.t << " a " << c.a << " tap " << i;
  }
}

// ORT's own cubic Resize on the forged graph is the oracle for the rewritten one.
TEST(HeadCubic, RewrittenGraphsMatchOrtCubicResize) {
  const struct {
    const char* file;
    int64_t C;
  } cases[] = {
      {"head_ok.onnx", 2},
      {"head_grouped.onnx", 4},  // depthwise consumer: C = 1 x group 4
      {"head_coeff05.onnx", 2},
      {"head_scales_constant.onnx", 2},
      {"director_b1.onnx", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes original = test::forgedGraph(c.file);
    // After the loop, at is the index of the first cubic Resize, because it counts only the nodes
    // skipped before it. The rewrite names its tensors "rz" plus that index. If no cubic Resize
    // exists, at ends at the node count and the ASSERT_GT below fails.
    size_t at = 0;
    std::string base;
    for (const auto& n : test::nodesOf(original)) {
      if (n.opType == "Resize" && hcReadAttrs(n.body).mode == "cubic") {
        base = n.name;
        break;
      }
      ++at;
    }
    Bytes rewritten = original;
    // The rewrite works on the bytes in place and returns how many Resize nodes it replaced; every
    // case here expects exactly one.
    ASSERT_EQ(rewriteHeadCubicResize(rewritten), 1);

    const std::string prefix = "rz" + std::to_string(at);
    const auto nodes = test::nodesOf(rewritten);
    ASSERT_GT(nodes.size(), at + 2);
    // One Resize becomes three nodes, so the node count grows by two.
    EXPECT_EQ(nodes.size(), test::nodesOf(original).size() + 2);
    // An empty field skips that check. The Pad still reads the Resize's own input and the
    // DepthToSpace keeps the Resize's output name, so only the two tensors inside the chain carry
    // the prefix.
    const struct {
      const char *op, *name, *in0, *out;
    } chain[] = {{"Pad", "/pad", "", "_padout"}, {"Conv", "/dwconv", "_padout", "_convout"},
                 {"DepthToSpace", "/d2s", "_convout", ""}};
    for (int i = 0; i < 3; ++i) {
      const GsNodeInfo& n = nodes[at + i];
      EXPECT_EQ(n.opType, chain[i].op);
      EXPECT_EQ(n.name, base + chain[i].name);
      if (*chain[i].in0) {
        EXPECT_EQ(n.inputs.at(0), prefix + chain[i].in0);
      }
      if (*chain[i].out) {
        EXPECT_EQ(n.outputs.at(0), prefix + chain[i].out);
      }
    }
    int64_t group = 0;
    gsAttrInt(gsAttr(nodes[at + 1].body, "group"), group);
    // The middle Conv is grouped by the channel count, so each channel is filtered on its own.
    EXPECT_EQ(group, c.C);
    std::vector<int64_t> dims;
    hcTensorDims(gsInitializer(gsGraphOf(GsSlice(rewritten)), prefix + "_dw_w"), dims);
    // The weight holds four 5x5 filters per channel, 4 * C filters in all, each reading one input
    // channel.
    EXPECT_EQ(dims, (std::vector<int64_t>{4 * c.C, 1, 5, 5}));

    for (uint32_t seed : {1u, 2u}) {
      const auto feeds = test::randomFeeds(original, seed);
      const auto want = test::runModel(original, feeds, false);
      const auto got = test::runModel(rewritten, feeds, false);
      // ORT's cubic Resize on the original graph is the reference; the product must agree to a
      // relative 1e-5.
      EXPECT_LE(test::worstRelative(got, want), 1e-5);
    }
  }
}

// Each of these graphs breaks one condition of the rule, so the rewrite must return 0 and leave
// every byte as it was.
TEST(HeadCubic, ForgedGraphsOutsideTheRuleStayAsTheyAre) {
  for (const char* file : {"head_two.onnx", "head_scales23.onnx", "head_align_corners.onnx",
                           "head_exclude_outside.onnx", "head_linear.onnx", "head_sizes.onnx", "head_no_conv.onnx",
                           "head_two_convs.onnx", "director_plain.onnx"}) {
    const Bytes original = test::forgedGraph(file);
    Bytes m = original;
    EXPECT_EQ(rewriteHeadCubicResize(m), 0) << file;
    EXPECT_EQ(m, original) << file;
  }
}

// X [1,2,6,5] -> Resize (attrs) -> Conv 1x1 [3,2,1,1] -> Y, built by hand for
// the attributes the forge does not vary.
Bytes resizeConvModel(const Bytes& attrs, const std::string& name, bool convReadsAsWeight = false) {
  test::GraphSpec g;
  Bytes rz;
  // These use the NodeProto field numbers 1 input, 2 output, 3 name and 4 op_type. The empty
  // second input fills the roi slot, so "sc" lands in the scales position.
  for (const char* in : {"X", "", "sc"}) gsPutStr(rz, 1, in);
  gsPutStr(rz, 2, "up");
  // An empty name writes no name field at all, which is the case the test below relies on.
  if (!name.empty()) gsPutStr(rz, 3, name);
  gsPutStr(rz, 4, "Resize");
  rz.insert(rz.end(), attrs.begin(), attrs.end());
  gsPutBytes(g.nodes, 1, rz.data(), rz.size());
  const int64_t k1[2] = {1, 1};
  Bytes convAttrs;
  hcAttrIs(convAttrs, "kernel_shape", k1, 2);
  // With the flag set, "up" becomes the Conv's weight and X2 [1,2,12,10] its data.
  if (convReadsAsWeight)
    hcNode(g.nodes, "Conv", {"X2", "up"}, "Y", "/conv", convAttrs);
  else
    hcNode(g.nodes, "Conv", {"up", "w"}, "Y", "/conv", convAttrs);
  // Scales {1,1,2,2} double H and W, so 6x5 becomes 12x10, matching Y.
  const float sc[4] = {1, 1, 2, 2};
  hcInit(g.extra, "sc", 1, {4}, sc, sizeof sc);
  const auto w = test::randomFloats(6, -1, 1, 9);
  hcInit(g.extra, "w", 1, {3, 2, 1, 1}, w.data(), w.size() * 4);
  g.inputs = {{"X", {1, 2, 6, 5}}};
  if (convReadsAsWeight) g.inputs.push_back({"X2", {1, 2, 12, 10}});
  g.outputs = {{"Y", {1, 3, 12, 10}}};
  return test::model(g);
}

TEST(HeadCubic, AttributeRulesAndNames) {
  const Bytes cubic = test::cat({test::attrS("mode", "cubic"),
                                 test::attrS("coordinate_transformation_mode", "half_pixel")});
  const int64_t axes[2] = {2, 3};
  Bytes withAxes = cubic;
  hcAttrIs(withAxes, "axes", axes, 2);
  // Attributes set to their default values, stretch and exclude_outside 0, still qualify. A
  // non-default policy, antialias, an explicit axes list or the asymmetric transform each block
  // the rewrite.
  const struct {
    const char* what;
    Bytes attrs;
    int applied;
  } cases[] = {
      {"plain", cubic, 1},
      {"keep_aspect_ratio_policy stretch", test::cat({cubic, test::attrS("keep_aspect_ratio_policy", "stretch")}), 1},
      {"exclude_outside 0", test::cat({cubic, test::attrI("exclude_outside", 0)}), 1},
      {"keep_aspect_ratio_policy not_larger", test::cat({cubic, test::attrS("keep_aspect_ratio_policy", "not_larger")}),
       0},
      {"antialias 1", test::cat({cubic, test::attrI("antialias", 1)}), 0},
      {"axes 2, 3", withAxes, 0},
      {"asymmetric", test::cat({test::attrS("mode", "cubic"),
                                test::attrS("coordinate_transformation_mode", "asymmetric")}),
       0},
  };
  for (const auto& c : cases) {
    Bytes m = resizeConvModel(c.attrs, "/head/up");
    EXPECT_EQ(rewriteHeadCubicResize(m), c.applied) << c.what;
  }
  // An unnamed Resize takes the base "/Resize"; the prefix counts nodes from 0.
  const Bytes original = resizeConvModel(cubic, "");
  Bytes m = original;
  ASSERT_EQ(rewriteHeadCubicResize(m), 1);
  const auto nodes = test::nodesOf(m);
  // The four nodes are Pad, grouped Conv, DepthToSpace and the original 1x1 Conv.
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[0].name, "/Resize/pad");
  EXPECT_EQ(nodes[0].inputs, (std::vector<std::string>{"X", "rz0_pads"}));
  EXPECT_EQ(nodes[2].name, "/Resize/d2s");
  EXPECT_EQ(nodes[2].outputs, (std::vector<std::string>{"up"}));
  std::vector<int64_t> pads;
  hcTensorDims(gsInitializer(gsGraphOf(GsSlice(m)), "rz0_pads"), pads);
  // Eight pad values are one begin and one end value for each of the four NCHW axes.
  EXPECT_EQ(pads, (std::vector<int64_t>{8}));
  const auto feeds = test::randomFeeds(original, 4);
  EXPECT_LE(test::worstRelative(test::runModel(m, feeds, false), test::runModel(original, feeds, false)), 1e-5);

  // A Conv that reads the upsampled value as its weight says nothing about C.
  Bytes weight = resizeConvModel(cubic, "/head/up", true);
  EXPECT_EQ(rewriteHeadCubicResize(weight), 0);
}

// A Gemm must reproduce the MatMul exactly, so the outputs are compared for equality rather than
// within a tolerance. Every node other than "/s2/blend" must keep its raw bytes.
TEST(StudentBlend, MatMulBecomesGemmWithTheSameProduct) {
  for (const char* file : {"blend_ok.onnx", "director_b1.onnx"}) {
    SCOPED_TRACE(file);
    const Bytes original = test::forgedGraph(file);
    Bytes m = original;
    ASSERT_EQ(normaliseStudentBlend(m), 1u);
    const auto before = test::nodesOf(original), after = test::nodesOf(m);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
      if (before[i].name != "/s2/blend") {
        EXPECT_EQ(after[i].raw.str(), before[i].raw.str());
        continue;
      }
      EXPECT_EQ(after[i].opType, "Gemm");
      EXPECT_EQ(after[i].inputs, before[i].inputs);
      EXPECT_EQ(after[i].outputs, before[i].outputs);
    }
    const auto feeds = test::randomFeeds(original, 7);
    EXPECT_EQ(test::runModel(m, feeds, false), test::runModel(original, feeds, false));
  }
}

// Graphs whose blend node differs in name, op type, attributes or input count must not qualify.
TEST(StudentBlend, OnlyTheExactNodeQualifies) {
  for (const char* file : {"blend_other_name.onnx", "blend_gemm.onnx", "blend_attr.onnx", "blend_three_inputs.onnx",
                           "director_plain.onnx"}) {
    const Bytes original = test::forgedGraph(file);
    Bytes m = original;
    EXPECT_EQ(normaliseStudentBlend(m), 0u) << file;
    EXPECT_EQ(m, original) << file;
  }
  const struct {
    const char* domain;
    bool qualifies;
  } domains[] = {{"", true}, {"ai.onnx", true}, {"com.microsoft", false}};
  for (const auto& d : domains) {
    Bytes field;  // a GraphProto node field; its payload is the NodeProto
    gsPutDomainNode(field, "MatMul", d.domain, {"a", "b"}, "y", "/s2/blend");
    EXPECT_EQ(gsIsStudentBlendMatMul(hcPayload(GsSlice(field))), d.qualifies) << d.domain;
  }
}

}  // namespace
}  // namespace le
