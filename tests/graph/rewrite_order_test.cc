// The load-time rewrites one after another, in the order the renderer applies
// them, on the forged director: each finds its pattern in what the one before
// left, and the result still computes what the original graph computes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "le/graph/gridsample_fast.h"
#include "le/graph/head_cubic.h"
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

}  // namespace
}  // namespace le
