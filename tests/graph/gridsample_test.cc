/*
 * Checks the GridSampleFast kernel and the graph rewrite that swaps ONNX GridSample nodes for it.
 * The kernel tests compare gridsample_fast and gridsample_fast_band with referenceSample bit for
 * bit, with hand-worked edge cases and with ONNX's shipped test tensors. The graph tests build
 * small models, rewrite a copy with rewriteGridSampleToFast, and run both through ONNX Runtime:
 * the original without the com.vantoral domain, the copy with it. Further tests pin which nodes
 * the rewrite skips, the node fields it keeps, the single opset import it adds, the run-time grid
 * size check, and domain registration from several threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "le/graph/custom_domain.h"
#include "le/graph/gridsample_fast.h"
#include "tests/graph/graph_testing.h"

namespace le {
namespace {

using test::attrI;
using test::attrS;
using test::Bytes;
using test::cat;

// The attribute pair the rewrite accepts. Most cases below start from it.
const Bytes kBilinearBorder = cat({attrS("mode", "bilinear"), attrS("padding_mode", "border")});

// The sampling rule written out plainly, pixel by pixel, in its arithmetic order.
void referenceSample(const float* X, const float* grid, float* Y, int C, int H, int W) {
  // The grid holds one (x, y) point per output pixel, and Y has X's size, so grid is H*W*2 floats.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int i = y * W + x;
      // With align_corners 0 a grid value maps to a pixel position as (g + 1) * W / 2 - 0.5. For
      // example, W = 4 and g = 0 gives 1.5, midway between columns 1 and 2.
      const float ix = (grid[2 * i] + 1) * 0.5f * W - 0.5f;
      const float iy = (grid[2 * i + 1] + 1) * 0.5f * H - 0.5f;
      const int x0 = int(std::floor(ix)), y0 = int(std::floor(iy));
      const float fx = ix - x0, fy = iy - y0;
      // Border padding: when x0 < 0 both taps are column 0, and since the weights 1-fx and fx sum
      // to 1 the result is column 0's value. Above the image both taps clamp to W - 1.
      const int xa = x0 < 0 ? 0 : std::min(x0, W - 1), xb = x0 < 0 ? 0 : std::min(x0 + 1, W - 1);
      const int ya = y0 < 0 ? 0 : std::min(y0, H - 1), yb = y0 < 0 ? 0 : std::min(y0 + 1, H - 1);
      for (int c = 0; c < C; ++c) {
        const float* P = X + c * H * W;
        // The four terms are added one at a time in a fixed order. Float addition is not
        // associative, so this order is what a bit-for-bit match depends on.
        float v = (1 - fx) * (1 - fy) * P[ya * W + xa];
        v = v + fx * (1 - fy) * P[ya * W + xb];
        v = v + fy * (1 - fx) * P[yb * W + xa];
        v = v + fx * fy * P[yb * W + xb];
        Y[c * H * W + i] = v;
      }
    }
}

TEST(GridSampleFastKernel, EdgesMidpointsAndFarOutsidePositions) {
  // One row of four columns; every grid y maps onto that row.
  const float X[4] = {10, 20, 40, 80};
  const struct {
    float gx, gy, want;
  } cases[] = {
      {-1, 0, 10},      // x = -0.5: both taps column 0
      {1, 1, 80},       // x = W - 0.5: both taps column W - 1
      {0, -1, 30},      // x = 1.5: columns 1 and 2 half and half
      {-0.5f, 0, 15},   // x = 0.5
      {-1e30f, 0, 10},  // far beyond any integer column
      {1e30f, 0, 80},
      {-7, 1e30f, 10},
  };
  for (const auto& c : cases) {
    float grid[8], Y[4];
    // All four grid points are the same, and only Y[0] is checked.
    for (int i = 0; i < 4; ++i) grid[2 * i] = c.gx, grid[2 * i + 1] = c.gy;
    // C = 1, H = 1, W = 4: a single row, so every y lands on row 0 through the border clamp.
    gridsample_fast(X, grid, Y, 1, 1, 4);
    EXPECT_EQ(Y[0], c.want) << c.gx << "," << c.gy;
  }
}

TEST(GridSampleFastKernel, BandsTileTheImageAndFollowTheRuleBitForBit) {
  const int C = 3, H = 19, W = 70;  // a last band of 3 rows; runs of 64 columns plus 6
  const auto X = test::randomFloats(size_t(C) * H * W, -1, 1, 1);
  const auto grid = test::randomFloats(size_t(H) * W * 2, -1.2f, 1.2f, 2);
  // banded starts at -99, so any pixel that no band writes fails the memcmp.
  std::vector<float> want(X.size()), whole(X.size()), banded(X.size(), -99.0f);
  referenceSample(X.data(), grid.data(), want.data(), C, H, W);
  gridsample_fast(X.data(), grid.data(), whole.data(), C, H, W);
  // The byte count is four per float. Equality is exact, with no tolerance.
  EXPECT_EQ(std::memcmp(whole.data(), want.data(), want.size() * 4), 0);
  // Out-of-range band limits clamp; an empty band writes nothing.
  gridsample_fast_band(X.data(), grid.data(), banded.data(), C, H, W, -5, 16);
  gridsample_fast_band(X.data(), grid.data(), banded.data(), C, H, W, 16, 16);
  // [16, 100) clamps to [16, 19), the last three rows. Together with [0, 16) from the first call,
  // every row is written exactly once.
  gridsample_fast_band(X.data(), grid.data(), banded.data(), C, H, W, 16, 100);
  EXPECT_EQ(std::memcmp(banded.data(), want.data(), want.size() * 4), 0);
}

// ONNX's own expected values for bilinear / border / align_corners 0. Its grid is
// not X's size, so its points are fed through X-sized grids a few at a time
// (each output pixel depends only on its own grid point).
TEST(GridSampleFastKernel, MatchesOnnxBorderPaddingTestData) {
  const std::string dir = "/usr/share/libonnx-testdata/data/node/test_gridsample_border_padding/test_data_set_0/";
  const auto X = test::readTensorFile(dir + "input_0.pb", "X");
  const auto G = test::readTensorFile(dir + "input_1.pb", "grid");
  const auto Y = test::readTensorFile(dir + "output_0.pb", "Y");
  ASSERT_EQ(X.shape, (std::vector<int64_t>{1, 1, 3, 2}));
  // Each grid point is two floats, and each point yields one output value because X has one
  // channel.
  const int H = 3, W = 2, points = int(G.data.size() / 2);
  ASSERT_EQ(size_t(points), Y.data.size());
  // The points go in chunks of H*W = 6. In a last partial chunk the unused grid entries stay 0,
  // which samples the centre, and their outputs are ignored.
  for (int p0 = 0; p0 < points; p0 += H * W) {
    std::vector<float> grid(H * W * 2, 0.0f), out(H * W);
    for (int j = 0; j < H * W && p0 + j < points; ++j)
      grid[2 * j] = G.data[2 * (p0 + j)], grid[2 * j + 1] = G.data[2 * (p0 + j) + 1];
    gridsample_fast(X.data.data(), grid.data(), out.data(), 1, H, W);
    for (int j = 0; j < H * W && p0 + j < points; ++j) EXPECT_NEAR(out[j], Y.data[p0 + j], 1e-6) << "point " << p0 + j;
  }
}

// Returns how many GridSample nodes the rewrite replaced.
size_t rewritten(Bytes& m) { return rewriteGridSampleToFast(m); }

// ORT's own GridSample on the standard graph is the oracle for the rewritten graph.
TEST(GridSampleFast, RewrittenGraphMatchesOrtGridSample) {
  const struct {
    const char* what;
    Bytes attrs;
    int64_t opset;
    const char* domain;
    int64_t N, C, H, W;
  } cases[] = {
      {"bilinear, two samples, 3 bands", kBilinearBorder, 16, "", 2, 3, 37, 29},
      {"explicit align_corners 0, 12 channels", cat({kBilinearBorder, attrI("align_corners", 0)}), 16, "", 1, 12, 64,
       64},
      {"linear (opset 20), one row", cat({attrS("mode", "linear"), attrS("padding_mode", "border")}), 20, "", 1, 2, 1,
       17},
      {"ai.onnx domain, exactly one band", kBilinearBorder, 16, "ai.onnx", 1, 4, 16, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The grid is built at X's own size (gh = H, gw = W), which the rewritten node requires.
    const Bytes standard =
        test::gridSampleModel(c.attrs, c.N, c.C, c.H, c.W, c.H, c.W, {{"", c.opset}}, c.domain);
    Bytes fast = standard;
    ASSERT_EQ(rewritten(fast), 1u);
    EXPECT_FALSE(graphHasBakedGridSampleFast(standard));
    EXPECT_TRUE(graphHasBakedGridSampleFast(fast));
    const std::vector<test::Feed> feeds = {
        {"X", {c.N, c.C, c.H, c.W}, test::randomFloats(size_t(c.N * c.C * c.H * c.W), 0, 1, 3)},
        {"grid", {c.N, c.H, c.W, 2}, test::randomFloats(size_t(c.N * c.H * c.W * 2), -1.25f, 1.25f, 4)}};
    std::vector<int64_t> shapeA, shapeB;
    // The standard graph runs without the custom domain, so ORT's built-in GridSample produces the
    // expected values.
    const auto want = test::runModel(standard, feeds, false, &shapeA);
    const auto got = test::runModel(fast, feeds, true, &shapeB);
    EXPECT_EQ(shapeB, shapeA);
    ASSERT_EQ(got.size(), want.size());
    float worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    // The largest absolute difference over all outputs must stay within 2e-6.
    EXPECT_LE(worst, 2e-6f);
  }
}

// The sampler's input may reach it without a declared shape (a graph input
// declared without one, or the output of a node nothing infers). The rewritten
// node must then declare no more than it knows, or a reader that needs the
// rank (a Slice on axis 1) refuses the graph at load.
TEST(GridSampleFast, RewrittenNodeDeclaresOnlyTheShapeItKnows) {
  const int64_t H = 6, W = 5;
  Bytes noShape;  // ValueInfoProto {name "X", type {tensor_type {elem_type FLOAT}}}
  {
    Bytes tensor, type, info;
    // TensorTypeProto elem_type (1) = 1, ONNX's FLOAT, with no shape field. The type goes in
    // TypeProto field 1, and the info becomes a graph input (11).
    gsPutVarintField(tensor, 1, 1);
    gsPutBytes(type, 1, tensor.data(), tensor.size());
    gsPutStr(info, 1, "X");
    gsPutBytes(info, 2, type.data(), type.size());
    gsPutBytes(noShape, 11, info.data(), info.size());
  }
  Bytes symbolic;
  const int64_t dims[4] = {0, 0, H, 0};  // named symbolic sizes where 0
  gsPutTensorValueInfo(symbolic, 11, "X", dims, 4);
  for (const Bytes* declared : {&noShape, &symbolic}) {
    SCOPED_TRACE(declared == &noShape ? "no shape" : "symbolic sizes");
    test::GraphSpec g;
    Bytes node = cat({attrS("mode", "bilinear"), attrS("padding_mode", "border")});
    hcNode(g.nodes, "GridSample", {"X", "grid"}, "sampled", "/gs", node);
    // The Slice takes channel 1 of the sampled output (starts 1, ends 2, axes 1). Shape inference
    // needs the input's rank to accept it.
    hcNode(g.nodes, "Slice", {"sampled", "starts", "ends", "axes"}, "Y", "/slice", {});
    const int64_t starts[1] = {1}, ends[1] = {2}, axes[1] = {1};
    // Data type 7 is ONNX's INT64, matching the int64_t arrays.
    hcInit(g.extra, "starts", 7, {1}, starts, sizeof starts);
    hcInit(g.extra, "ends", 7, {1}, ends, sizeof ends);
    hcInit(g.extra, "axes", 7, {1}, axes, sizeof axes);
    g.extra.insert(g.extra.end(), declared->begin(), declared->end());
    // X is absent here: it is declared only through g.extra, in one of the two forms above.
    g.inputs = {{"grid", {1, H, W, 2}}};
    g.outputs = {{"Y", {1, 1, H, W}}};
    const Bytes standard = test::model(g);
    Bytes fast = standard;
    ASSERT_EQ(rewritten(fast), 1u);
    // X is fed with three channels although no declaration gives a channel count.
    const std::vector<test::Feed> feeds = {
        {"X", {1, 3, H, W}, test::randomFloats(size_t(3 * H * W), 0, 1, 5)},
        {"grid", {1, H, W, 2}, test::randomFloats(size_t(H * W * 2), -1.1f, 1.1f, 6)}};
    const auto want = test::runModel(standard, feeds, false);
    const auto got = test::runModel(fast, feeds, true);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 2e-6f) << i;
  }
}

Bytes bakedModel(int64_t H, int64_t W, int64_t gh, int64_t gw, int64_t gn = 1) {
  Bytes m = test::gridSampleModel(kBilinearBorder, 1, 2, H, W, gh, gw);
  EXPECT_EQ(rewritten(m), 1u);
  if (gn != 1) {  // the declared grid batch differs too
    test::GraphSpec g;
    Bytes node;
    GsSlice old = gsGraphOf(GsSlice(m));
    GsReader r(old);
    GsField f;
    // Only the node entries (GraphProto field 1) of the rewritten graph are kept. The inputs are
    // then declared afresh with grid batch gn.
    while (r.next(f))
      if (f.number == 1) gsPutRaw(g.nodes, f.raw);
    g.inputs = {{"X", {1, 2, H, W}}, {"grid", {gn, gh, gw, 2}}};
    g.outputs = {{"Y", {1, 2, H, W}}};
    // model writes only these imports, so com.vantoral version 1 must be listed again for the
    // rewritten node to load.
    g.opsets = {{"", 16}, {"com.vantoral", 1}};
    m = test::model(g);
  }
  return m;
}

TEST(GridSampleFast, RunRefusesAGridOfAnotherSize) {
  const struct {
    int64_t gn, gh, gw;
    const char* text;
  } cases[] = {
      {1, 5, 5, "com.vantoral::GridSampleFast: X is [1,2,4,4] and grid is [1,5,5,2]"},
      {1, 4, 3, "com.vantoral::GridSampleFast: X is [1,2,4,4] and grid is [1,4,3,2]"},
      {2, 4, 4, "com.vantoral::GridSampleFast: X is [1,2,4,4] and grid is [2,4,4,2]"},
  };
  for (const auto& c : cases) {
    const Bytes m = bakedModel(4, 4, c.gh, c.gw, c.gn);
    const std::vector<test::Feed> feeds = {{"X", {1, 2, 4, 4}, std::vector<float>(32, 1.0f)},
                                           {"grid", {c.gn, c.gh, c.gw, 2}, std::vector<float>(c.gn * c.gh * c.gw * 2)}};
    try {
      test::runModel(m, feeds, true);
      // Reaching this line means the run accepted a grid whose size differs from X.
      ADD_FAILURE() << "ran with grid " << c.gh << "x" << c.gw;
    } catch (const ort::Error& e) {
      // A substring match, because the runtime's message can carry more text around the node's
      // own.
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

TEST(GridSampleFast, RewriteLeavesEveryOtherGridSampleAlone) {
  const Bytes bilinear = attrS("mode", "bilinear"), border = attrS("padding_mode", "border");
  Bytes alignNoValue;  // an align_corners attribute that carries no integer
  {
    Bytes a;
    gsPutStr(a, 1, "align_corners");
    // The type field (20) is 2, ONNX's INT, but no i field follows.
    gsPutVarintField(a, 20, 2);
    gsPutBytes(alignNoValue, 5, a.data(), a.size());
  }
  const struct {
    const char* what;
    Bytes attrs;
    const char* domain;
    size_t count;
  } cases[] = {
      {"align_corners 1", cat({bilinear, border, attrI("align_corners", 1)}), "", 0},
      {"zeros padding", cat({bilinear, attrS("padding_mode", "zeros")}), "", 0},
      {"reflection padding", cat({bilinear, attrS("padding_mode", "reflection")}), "", 0},
      {"nearest", cat({attrS("mode", "nearest"), border}), "", 0},
      {"bicubic", cat({attrS("mode", "bicubic"), border}), "", 0},
      {"cubic", cat({attrS("mode", "cubic"), border}), "", 0},
      {"no mode (the default would match)", border, "", 0},
      {"no padding_mode", bilinear, "", 0},
      {"another domain", kBilinearBorder, "com.other", 0},
      {"align_corners without a value", cat({kBilinearBorder, alignNoValue}), "", 1},
  };
  for (const auto& c : cases) {
    // The grid has X's 4x4 size in each case, so only the attributes and the domain decide.
    const Bytes m = test::gridSampleModel(c.attrs, 1, 1, 4, 4, 4, 4, {{"", 16}}, c.domain);
    Bytes edited = m;
    EXPECT_EQ(rewritten(edited), c.count) << c.what;
    if (c.count == 0) {
      // A model the rewrite skips must come back identical, byte for byte.
      EXPECT_EQ(edited, m) << c.what;
    }
  }
}

TEST(GridSampleFast, RewriteKeepsNodeFieldsAndImportsTheDomainOnce) {
  auto gridSampleNode = [](Bytes& graph, const char* name, const Bytes& attrs) {
    Bytes n;
    gsPutStr(n, 1, "X");
    gsPutStr(n, 1, "grid");
    gsPutStr(n, 2, std::string(name) + "_out");
    gsPutStr(n, 3, name);
    gsPutStr(n, 4, "GridSample");
    n.insert(n.end(), attrs.begin(), attrs.end());
    gsPutStr(n, 6, "doc");  // a field after the attributes survives in order
    gsPutBytes(graph, 1, n.data(), n.size());
  };
  test::GraphSpec g;
  gridSampleNode(g.nodes, "a", kBilinearBorder);
  // nearest is not rewritten, so node b separates the two rewritten nodes.
  gridSampleNode(g.nodes, "b", cat({attrS("mode", "nearest"), attrS("padding_mode", "border")}));
  // Node c lists align_corners first: the order of attributes does not stop the rewrite.
  gridSampleNode(g.nodes, "c", cat({attrI("align_corners", 0), kBilinearBorder}));
  g.inputs = {{"X", {1, 1, 2, 2}}, {"grid", {1, 2, 2, 2}}};

  for (bool alreadyImported : {false, true}) {
    SCOPED_TRACE(alreadyImported);
    g.opsets = {{"", 16}};
    if (alreadyImported) g.opsets.push_back({"com.vantoral", 1});
    const Bytes m = test::model(g);
    Bytes edited = m;
    ASSERT_EQ(rewritten(edited), 2u);

    std::vector<GsNodeInfo> nodes, before;
    std::unordered_set<std::string> inits, inputs;
    gsReadGraph(gsGraphOf(GsSlice(m)), before, inits, inputs);
    gsReadGraph(gsGraphOf(GsSlice(edited)), nodes, inits, inputs);
    ASSERT_EQ(nodes.size(), 3u);
    // Nodes a and c, at positions 0 and 2, must keep their name, inputs and outputs and lose the
    // mode attribute.
    for (size_t i : {0u, 2u}) {
      EXPECT_EQ(nodes[i].opType, "GridSampleFast");
      EXPECT_EQ(nodes[i].domain, "com.vantoral");
      EXPECT_EQ(nodes[i].name, before[i].name);
      EXPECT_EQ(nodes[i].inputs, before[i].inputs);
      EXPECT_EQ(nodes[i].outputs, before[i].outputs);
      EXPECT_TRUE(gsAttr(nodes[i].body, "mode").empty());
      EXPECT_EQ(gsFirstStr(nodes[i].body, 6), "doc");
    }
    EXPECT_EQ(nodes[1].raw.str(), before[1].raw.str());  // untouched, byte for byte

    // Counts the opset imports (ModelProto field 8) that name the domain, whether or not one was
    // already present.
    int imports = 0;
    GsReader r{GsSlice(edited)};
    GsField f, last;
    while (r.next(f)) {
      if (f.number == 8 && gsFirstStr(f.payload, 1) == "com.vantoral") ++imports;
      last = f;
    }
    EXPECT_EQ(imports, 1);
    if (!alreadyImported) {  // appended at the end as {domain, version 1}
      Bytes want;
      gsPutOpsetImport(want, "com.vantoral", 1);
      EXPECT_EQ(Bytes(last.raw.data, last.raw.data + last.raw.size), want);
    }
    // A second rewrite finds nothing to replace and leaves the bytes unchanged.
    Bytes again = edited;
    EXPECT_EQ(rewritten(again), 0u);
    EXPECT_EQ(again, edited);
  }

  Bytes truncated = test::model(g);
  // Dropping the last byte cuts the final opset import short, and the rewrite must throw rather
  // than return a count.
  truncated.pop_back();
  try {
    rewritten(truncated);
    ADD_FAILURE() << "a truncated model was rewritten";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "onnx: truncated");
  }
}

// Many sessions registering the domain at once all get it; either call serves both
// names, and both on one session options add it once.
TEST(GridSampleFast, DomainRegistersFromManyThreads) {
  const Bytes m = bakedModel(8, 8, 8, 8);
  const std::vector<test::Feed> feeds = {{"X", {1, 2, 8, 8}, test::randomFloats(128, 0, 1, 5)},
                                         {"grid", {1, 8, 8, 2}, test::randomFloats(128, -1, 1, 6)}};
  std::vector<float> want(128);
  // The kernel's own output is the exact expected value for every thread.
  gridsample_fast(feeds[0].data.data(), feeds[1].data.data(), want.data(), 2, 8, 8);
  std::vector<std::vector<float>> got(4);
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  // Four threads, each opening its own session with the domain registered, alternating one and two
  // intra-op threads.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      try {
        got[t] = test::runModel(m, feeds, true, nullptr, 1 + t % 2);
      } catch (const std::exception& e) {
        errors[t] = e.what();
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(errors[t], "");
    EXPECT_EQ(got[t], want);
  }

  // Without the domain the baked graph cannot load: the runtime's own error.
  EXPECT_THROW(test::runModel(m, feeds, false), ort::Error);
  static ort::Env env = ort::makeEnv(ORT_LOGGING_LEVEL_FATAL, "le-test");
  ort::SessionOptions opts = ort::makeSessionOptions();
  // Both registration calls are made on one options object. Opening a session must still succeed,
  // which shows the domain was added only once and that the node resolves after either call.
  registerWarpDirector(opts.get());
  registerGridSampleFast(opts.get());  // the runtime would refuse the domain twice
  EXPECT_NO_THROW(ort::openSession(env.get(), m.data(), m.size(), opts.get()));
}

}  // namespace
}  // namespace le
