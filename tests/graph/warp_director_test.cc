/*
 * Tests the WarpDirector kernel, its ORT custom op, and the rewrite that replaces a forged warp
 * block (source cone, GridSample, recombination) with one WarpDirector node. referenceWarp spells
 * out the kernel's arithmetic and is the oracle for the kernel and the single-node model, both
 * compared bit for bit. For the rewrite, ORT running the unrewritten fixture is the oracle, held
 * to a small relative error. The refusal tests check that a graph without a matching block comes
 * back byte for byte unchanged, with a reason naming what failed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "le/graph/graph_view.h"
#include "le/graph/warp_director.h"
#include "tests/graph/rewrite_testing.h"

namespace le {
namespace {

using test::Bytes;

// The operator's arithmetic written out plainly: every neighbourhood read
// through clamped indices, no window.
void referenceWarp(const float* src, const float* grid, float* out, int W, int H) {
  auto clamp = [](int v, int n) { return v < 0 ? 0 : v > n - 1 ? n - 1 : v; };
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int i = y * W + x;
      // Grid values map to pixel coordinates with align_corners 0: for W = 4, gx = 0 gives (1 * 4
      // - 1) / 2 = 1.5 and gx = -1 gives -0.5.
      const float px = ((grid[2 * i] + 1) * W - 1) * 0.5f, py = ((grid[2 * i + 1] + 1) * H - 1) * 0.5f;
      const float tx = px - std::floor(px), ty = py - std::floor(py);
      // ax and ay are 0 on a pixel centre and peak at 0.125 halfway between, weighting the
      // curvature corrections.
      const float ax = (1 - tx) * tx * 0.5f, ay = (1 - ty) * ty * 0.5f;
      int xs[2] = {0, 0}, ys[2] = {0, 0};
      float fx = 0, fy = 0;
      // Border handling: a px below 0, or a NaN that fails this test, leaves both columns at 0
      // with fx 0; a px above W - 1 clamps to the last column.
      if (px >= 0) {
        const float q = std::min(px, float(W - 1));
        xs[0] = int(std::floor(q)), fx = q - xs[0], xs[1] = std::min(xs[0] + 1, W - 1);
      }
      if (py >= 0) {
        const float q = std::min(py, float(H - 1));
        ys[0] = int(std::floor(q)), fy = q - ys[0], ys[1] = std::min(ys[0] + 1, H - 1);
      }
      // Bilinear weights of the four neighbours, the row chosen by ty2 and the column by tx2.
      const float w[2][2] = {{(1 - fx) * (1 - fy), fx * (1 - fy)}, {(1 - fx) * fy, fx * fy}};
      for (int c = 0; c < 3; ++c) {
        const float* P = src + c * W * H;
        float S = 0, Sxx = 0, Syy = 0, Sxxyy = 0;
        bool first = true;
        for (int ty2 = 0; ty2 < 2; ++ty2)
          for (int tx2 = 0; tx2 < 2; ++tx2) {
            auto p = [&](int r, int k) { return P[clamp(ys[ty2] + r, H) * W + clamp(xs[tx2] + k, W)]; };
            auto dyy = [&](int k) { return p(-1, k) - 2 * p(0, k) + p(1, k); };
            // dxx and dyy are second differences along x and y, and dxxyy is the mixed one, all
            // read through clamped indices.
            const float c0 = p(0, 0), dxx = p(0, -1) - 2 * p(0, 0) + p(0, 1), dxxyy = dyy(-1) - 2 * dyy(0) + dyy(1);
            const float wt = w[ty2][tx2];
            // Sums start from the first product, as "w00 c0 + w10 c0 + ..." does.
            S = first ? wt * c0 : S + wt * c0;
            Sxx = first ? wt * dxx : Sxx + wt * dxx;
            Syy = first ? wt * dyy(0) : Syy + wt * dyy(0);
            Sxxyy = first ? wt * dxxyy : Sxxyy + wt * dxxyy;
            first = false;
          }
        // Combines as S - ax Sxx - ay Syy + ax ay Sxxyy, with the bracketed part added first.
        out[c * W * H + i] = ax * ay * Sxxyy + (S - Sxx * ax - Syy * ay);
      }
    }
}

TEST(WarpDirectorKernel, HandComputedPositions) {
  const int W = 4, H = 4;
  const auto src = test::randomFloats(3 * W * H, 0, 1, 21);
  auto P = [&](int c, int y, int x) { return src[c * W * H + y * W + x]; };
  auto run = [&](float gx, float gy) {
    std::vector<float> grid(2 * W * H), out(3 * W * H);
    // Every pixel gets the same grid value, so every output pixel samples the same position.
    for (int i = 0; i < W * H; ++i) grid[2 * i] = gx, grid[2 * i + 1] = gy;
    warpDirector(src.data(), grid.data(), out.data(), W, H);
    return out;
  };
  // Grid 0 samples (1.5, 1.5): Catmull-Rom (-p0 + 9 p1 + 9 p2 - p3) / 16 along each axis.
  const float k[4] = {-1 / 16.0f, 9 / 16.0f, 9 / 16.0f, -1 / 16.0f};
  const auto mid = run(0, 0);
  for (int c = 0; c < 3; ++c) {
    double want = 0;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) want += k[i] * k[j] * P(c, i, j);
    EXPECT_NEAR(mid[c * W * H], want, 1e-6) << "channel " << c;
  }
  // Pixel positions exactly (px = 1, py = 2): ax = ay = 0, the pixel itself.
  const auto exact = run(-0.25f, 0.25f);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(exact[c * W * H + 5], P(c, 2, 1));
  // gx = -1 (px = -0.5), py = 2: column 0 twice, yet ax = 0.125 applies the
  // curvature of column 0's clamped neighbourhood, p(1) - p(0).
  const auto left = run(-1.0f, 0.25f);
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(left[c * W * H], P(c, 2, 0) - 0.125f * (P(c, 2, 1) - P(c, 2, 0)), 1e-6);
}

TEST(WarpDirectorKernel, WindowedInteriorAndClampedBordersFollowTheRuleBitForBit) {
  const int W = 29, H = 37;  // a last band of 5 rows
  const auto src = test::randomFloats(3 * W * H, -1, 1, 22);
  // A range past [-1, 1] puts many samples outside the image and exercises the clamped borders.
  auto grid = test::randomFloats(2 * W * H, -1.3f, 1.3f, 23);
  grid[0] = std::nanf("");  // no number: no crash, no read outside
  // grid[3] is pixel 1's y and grid[4] is pixel 2's x, pushed far past both borders.
  grid[3] = 1e30f;
  grid[4] = -1e30f;
  // banded starts at -99, so any row that no band writes fails the comparison.
  std::vector<float> want(src.size()), whole(src.size()), banded(src.size(), -99);
  referenceWarp(src.data(), grid.data(), want.data(), W, H);
  warpDirector(src.data(), grid.data(), whole.data(), W, H);
  // Bands start at -16, 0, 16 and 32: the first reaches above row 0 and the last past row 36, and
  // the result must still match the reference.
  for (int y0 = -16; y0 < H; y0 += 16) warpDirectorBand(src.data(), grid.data(), banded.data(), W, H, y0, y0 + 16);
  warpDirectorBand(src.data(), grid.data(), banded.data(), W, H, 40, 20);  // empty
  // At 4 bytes per float, both the whole-image and the banded runs must equal the reference bit
  // for bit.
  EXPECT_EQ(std::memcmp(whole.data(), want.data(), want.size() * 4), 0);
  EXPECT_EQ(std::memcmp(banded.data(), want.data(), want.size() * 4), 0);
}

// P_rgb [1,C,H,W], grid [1,H,W,2] -> one WarpDirector node.
Bytes warpNodeModel(int64_t C, int64_t H, int64_t W) {
  test::GraphSpec g;
  // A custom-domain node named le_warp_director reading P_rgb and grid; the model imports opset 17
  // for the default domain and version 1 of the custom one.
  gsPutDomainNode(g.nodes, "WarpDirector", "com.vantoral", {"P_rgb", "grid"}, "out", "le_warp_director");
  g.inputs = {{"P_rgb", {1, C, H, W}}, {"grid", {1, H, W, 2}}};
  g.outputs = {{"out", {1, C, H, W}}};
  g.opsets = {{"", 17}, {"com.vantoral", 1}};
  return test::model(g);
}

TEST(WarpDirector, RunsInOrtAndRefusesAnythingButThreeChannels) {
  const Bytes three = warpNodeModel(3, 19, 23);
  // Feeds follow the declared input order, so feeds[0] is P_rgb and feeds[1] is the grid; the
  // reference takes W = 23 and H = 19.
  const auto feeds = test::randomFeeds(three, 31, -1.1f, 1.1f);
  std::vector<float> want(3 * 19 * 23);
  referenceWarp(feeds[0].data.data(), feeds[1].data.data(), want.data(), 23, 19);
  // Exact vector equality: the ORT node must reproduce the reference bit for bit.
  EXPECT_EQ(test::runModel(three, feeds, true), want);

  const Bytes four = warpNodeModel(4, 8, 8);
  try {
    // A 4-channel source must throw an ort::Error carrying the node's refusal message; reaching
    // the next line fails the test.
    test::runModel(four, test::randomFeeds(four, 32), true);
    ADD_FAILURE() << "a 4-channel source ran";
  } catch (const ort::Error& e) {
    EXPECT_NE(std::string(e.what()).find("com.vantoral::WarpDirector: this node warps the director's 3-channel source "
                                         "and the graph handed it C=4. REFUSING rather than writing a frame nobody "
                                         "asked for."),
              std::string::npos)
        << e.what();
  }
}

// ORT running the forged block (cone, GridSample, recombination) is the oracle
// for the one node that replaces it.
TEST(WarpDirector, RewrittenBlockMatchesTheGraphItReplaces) {
  const struct {
    const char* file;
    const char* grid;
    const char* exit;
  } cases[] = {
      {"warp_ok.onnx", "grid", "warped"},
      {"warp_const_pads.onnx", "grid", "warped"},
      {"warp_baked.onnx", "grid", "warped"},  // the sampler is GridSampleFast already
      {"director_b1.onnx", "/flow/grid", "warp_out"},
      // Arithmetic on the warped image is not the block's: it must stay.
      {"warp_then_mul.onnx", "grid", "warped"},
      {"warp_then_add_input.onnx", "grid", "warped"},
      {"warp_then_sub.onnx", "grid", "warped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes original = test::forgedGraph(c.file);
    WarpBlock block;
    std::string reason;
    // findWarpBlock fills in the cone boundary, the grid value and the exit, the value the
    // recombination produces.
    ASSERT_TRUE(findWarpBlock(GsSlice(original), &block, reason)) << reason;
    EXPECT_EQ(block.boundary, "cone_stack");
    EXPECT_EQ(block.exit, c.exit);
    if (std::string(c.file) != "director_b1.onnx") {
      EXPECT_EQ(block.grid, c.grid);
    }

    Bytes rewritten = original;
    // The rewrite reports 14, and the node count drops by 13, which fits 14 block nodes giving way
    // to one WarpDirector.
    ASSERT_EQ(rewriteWarpBlockToCustomOp(rewritten, reason), 14u) << reason;
    const auto before = test::nodesOf(original), after = test::nodesOf(rewritten);
    EXPECT_EQ(after.size(), before.size() - 13);
    size_t warps = 0;
    for (const auto& n : after) {
      if (n.opType != "WarpDirector") continue;
      ++warps;
      EXPECT_EQ(n.domain, "com.vantoral");
      EXPECT_EQ(n.name, "le_warp_director");
      // The new node writes the old exit name, so readers downstream of the block keep their
      // input.
      EXPECT_EQ(n.inputs, (std::vector<std::string>{"P_rgb", block.grid}));
      EXPECT_EQ(n.outputs, std::vector<std::string>{block.exit});
    }
    EXPECT_EQ(warps, 1u);
    // ModelProto field 8 is opset_import, with the domain in field 1; the custom domain must be
    // imported exactly once.
    size_t imports = 0;
    GsReader r{GsSlice(rewritten)};
    GsField f;
    while (r.next(f)) imports += f.number == 8 && gsFirstStr(f.payload, 1) == "com.vantoral";
    EXPECT_EQ(imports, 1u);

    // Agreement with the original is held to 1e-5 by worstRelative, not bit for bit, over two
    // seeds.
    for (uint32_t seed : {41u, 42u}) {
      const auto feeds = test::randomFeeds(original, seed, -1.2f, 1.2f);
      const auto want = test::runModel(original, feeds, true);
      const auto got = test::runModel(rewritten, feeds, true);
      EXPECT_LE(test::worstRelative(got, want), 1e-5);
    }
  }
}

// The model with one more node reading `value` and its output made a graph output.
Bytes withReader(const Bytes& model, const std::string& value) {
  Bytes out;
  // The extra ReduceMean is also made a graph output, so its reading of value is part of what the
  // graph computes.
  gsEditGraphs(GsSlice(model), out, [&](GsSlice graph, Bytes& g) {
    gsPutRaw(g, graph);
    hcNode(g, "ReduceMean", {value}, "extra_mean", "/outside/extra", {});
    const int64_t dims[4] = {1, 1, 1, 1};
    gsPutTensorValueInfo(g, 12, "extra_mean", dims, 4);
  });
  return out;
}

TEST(WarpDirector, GraphsWithoutTheBlockStayAsTheyAreWithTheReason) {
  const Bytes ok = test::forgedGraph("warp_ok.onnx");
  const struct {
    const char* what;
    Bytes model;
    const char* reason;
  } cases[] = {
      {"warp_align1", test::forgedGraph("warp_align1.onnx"),
       "the fused GridSample is not bilinear/border/align_corners=0"},
      {"warp_two_exits", test::forgedGraph("warp_two_exits.onnx"), "the recombination has 2 exits, not 1"},
      {"warp_two_gs", test::forgedGraph("warp_two_gs.onnx"), "two GridSamples on the cone's tip"},
      {"warp_three_terms", test::forgedGraph("warp_three_terms.onnx"),
       "the recombination's exit 'warped' does not fold the 4 sampled groups into one image"},
      {"warp_weight_input", test::forgedGraph("warp_weight_input.onnx"),
       "the recombination's Mul '/warp/mxx' scales a sampled group by 'ax_in', which is not computed from the grid"},
      {"warp_no_gs", test::forgedGraph("warp_no_gs.onnx"), "no GridSample consuming 'cone_stack'"},
      {"warp_grid_input", test::forgedGraph("warp_grid_input.onnx"), "the grid has no producer"},
      {"warp_no_concat", test::forgedGraph("warp_no_concat.onnx"), "not one Concat consuming P_rgb"},
      {"warp_two_concats", test::forgedGraph("warp_two_concats.onnx"), "not one Concat consuming P_rgb"},
      {"director_plain", test::forgedGraph("director_plain.onnx"), "not one Concat consuming P_rgb"},
      {"cone_reads_input", test::forgedGraph("cone_reads_input.onnx"), "cone reads graph input 'aux_in'"},
      {"cone_p_outside", test::forgedGraph("cone_p_outside.onnx"), "P_rgb is also read outside the cone by ReduceMean"},
      {"cone_escape", test::forgedGraph("cone_escape.onnx"), "cone value 'cone_curvature' escapes to ReduceMean"},
      // Removing the cone would leave this reader of its tip without a producer.
      {"the tip read outside the block", withReader(ok, "cone_stack"),
       "block value 'cone_stack' is also read by ReduceMean"},
      {"no graph", Bytes{}, "no graph"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes m = c.model;
    std::string reason;
    // Every refusal returns 0, names its reason and leaves the model bytes exactly as they were.
    EXPECT_EQ(rewriteWarpBlockToCustomOp(m, reason), 0u);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(m, c.model);
  }
  // The graph with the extra reader still loads and runs as it was.
  const Bytes extra = withReader(ok, "cone_stack");
  // The unchanged model with the extra reader still runs in ORT.
  EXPECT_NO_THROW(test::runModel(extra, test::randomFeeds(extra, 5), true));

  std::string reason;
  // A null WarpBlock pointer is refused even on warp_ok, a graph that holds the block.
  EXPECT_FALSE(findWarpBlock(GsSlice(ok), nullptr, reason));
  EXPECT_EQ(reason, "no out param");
}

}  // namespace
}  // namespace le
