// The load-time rewrites one after another, in the order the renderer applies
// them, on the forged director: each finds its pattern in what the one before
// left, and the result still computes what the original graph computes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "le/graph/gridsample_fast.h"
#include "le/graph/head_cubic.h"
#include "le/graph/lip_binding.h"
#include "le/graph/source_cone.h"
#include "le/graph/student_blend.h"
#include "le/graph/warp_director.h"
#include "tests/graph/rewrite_testing.h"

namespace le {
namespace {

using test::Bytes;

TEST(RewriteOrder, WarpNodeThenTheOthers) {
  const Bytes original = test::forgedGraph("director_b1.onnx");
  Bytes m = original;
  std::string reason;
  EXPECT_EQ(rewriteWarpBlockToCustomOp(m, reason), 14u) << reason;
  EXPECT_EQ(rewriteGridSampleToFast(m), 0u);  // the one GridSample went with the block
  EXPECT_EQ(normaliseStudentBlend(m), 1u);
  EXPECT_EQ(rewriteHeadCubicResize(m), 1);
  for (uint32_t seed : {51u, 52u}) {
    const auto feeds = test::randomFeeds(original, seed, -0.6f, 0.6f);
    EXPECT_LE(test::worstRelative(test::runModel(m, feeds, true), test::runModel(original, feeds, false)), 1e-5);
  }
}

TEST(RewriteOrder, RewritesThenTheSourceConeHoist) {
  const Bytes original = test::forgedGraph("director_b1.onnx");
  Bytes m = original;
  EXPECT_EQ(rewriteGridSampleToFast(m), 1u);
  EXPECT_EQ(normaliseStudentBlend(m), 1u);
  EXPECT_EQ(rewriteHeadCubicResize(m), 1);
  std::string boundary, reason;
  ASSERT_EQ(findSourceConeBoundary(GsSlice(m), boundary), 1u);
  Bytes prep, perFrame;
  ASSERT_TRUE(buildSourceConePrep(GsSlice(m), boundary, prep, reason)) << reason;

  const auto feeds = test::randomFeeds(original, 53, 0.0f, 1.0f);
  const auto prgb = std::find_if(feeds.begin(), feeds.end(), [](const test::Feed& f) { return f.name == "P_rgb"; });
  ASSERT_NE(prgb, feeds.end());
  std::vector<int64_t> dims;
  const auto tip = test::runModel(prep, {*prgb}, true, &dims);
  ASSERT_TRUE(buildSourceConePerFrame(GsSlice(m), boundary, dims.data(), dims.size(), perFrame, reason)) << reason;
  std::vector<test::Feed> frame = {{boundary, dims, tip}};
  for (const auto& f : feeds)
    if (f.name != "P_rgb") frame.push_back(f);

  const auto whole = test::runModel(m, feeds, true);
  const auto hoisted = test::runModel(perFrame, frame, true);
  ASSERT_EQ(hoisted.size(), whole.size());
  EXPECT_EQ(std::memcmp(hoisted.data(), whole.data(), whole.size() * sizeof(float)), 0);
  EXPECT_LE(test::worstRelative(hoisted, test::runModel(original, feeds, false)), 1e-5);
}

// The model with its graph written as two graph fields, cut before its middle
// node. The runtime merges repeated graph fields, so this is the same graph.
Bytes splitGraph(const Bytes& model) {
  std::vector<GsSlice> fields;
  size_t nodes = 0;
  GsReader r{gsGraphOf(GsSlice(model))};
  GsField f;
  while (r.next(f)) {
    fields.push_back(f.raw);
    nodes += f.number == 1;
  }
  size_t cut = 0;
  for (size_t seen = 0; cut < fields.size(); ++cut) {
    GsReader one(fields[cut]);
    one.next(f);
    if (f.number == 1 && seen++ == nodes / 2) break;
  }
  Bytes a, b, out;
  for (size_t i = 0; i < fields.size(); ++i) gsPutRaw(i < cut ? a : b, fields[i]);
  GsReader top{GsSlice(model)};
  while (top.next(f)) {
    if (f.number != 7) {
      gsPutRaw(out, f.raw);
      continue;
    }
    gsPutBytes(out, 7, a.data(), a.size());
    gsPutBytes(out, 7, b.data(), b.size());
  }
  return out;
}

Bytes merged(const Bytes& model) {
  Bytes buf;
  const GsSlice m = gsMergedGraphs(GsSlice(model), buf);
  return Bytes(m.data, m.data + m.size);
}

// Every rewrite sees the one merged graph: on the split file it gives what it
// gives on the file with one graph field.
TEST(RewriteOrder, AGraphSplitOverTwoGraphFieldsRewritesAsOne) {
  const Bytes whole = test::forgedGraph("director_b1.onnx");
  const Bytes split = splitGraph(whole);
  ASSERT_NE(split, whole);
  ASSERT_EQ(merged(split), whole);
  const auto feeds = test::randomFeeds(whole, 61, 0.0f, 1.0f);
  EXPECT_EQ(test::runModel(split, feeds, false), test::runModel(whole, feeds, false));

  std::string reason;
  const struct {
    const char* what;
    std::function<bool(Bytes&)> rewrite;
  } cases[] = {
      {"warp node", [&](Bytes& m) { return rewriteWarpBlockToCustomOp(m, reason) > 0; }},
      {"GridSampleFast", [](Bytes& m) { return rewriteGridSampleToFast(m) > 0; }},
      {"student blend", [](Bytes& m) { return normaliseStudentBlend(m) > 0; }},
      {"head cubic", [](Bytes& m) { return rewriteHeadCubicResize(m) > 0; }},
      {"lip contour", [&](Bytes& m) { return rewriteBindLipContour(m, reason); }},
      {"source-cone prep",
       [&](Bytes& m) {
         std::string boundary;
         Bytes out;
         if (findSourceConeBoundary(GsSlice(m), boundary) != 1 || !buildSourceConePrep(GsSlice(m), boundary, out, reason))
           return false;
         m.swap(out);
         return true;
       }},
      {"per-frame graph",
       [&](Bytes& m) {
         const int64_t dims[4] = {1, 12, 64, 64};
         Bytes out;
         if (!buildSourceConePerFrame(GsSlice(m), "cone_stack", dims, 4, out, reason)) return false;
         m.swap(out);
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes one = whole, two = split;
    ASSERT_TRUE(c.rewrite(one)) << reason;
    ASSERT_TRUE(c.rewrite(two)) << reason;
    EXPECT_EQ(merged(two), one);
  }
  // And the rewritten split file loads and computes what the original does.
  Bytes m = split;
  ASSERT_GT(rewriteWarpBlockToCustomOp(m, reason), 0u) << reason;
  ASSERT_EQ(rewriteHeadCubicResize(m), 1);
  EXPECT_LE(test::worstRelative(test::runModel(m, feeds, true), test::runModel(whole, feeds, false)), 1e-5);
}

}  // namespace
}  // namespace le
