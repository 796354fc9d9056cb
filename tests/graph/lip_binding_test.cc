// The lip-contour binding against ONNX Runtime: the bound graph fed all ones
// gives what the unbound graph gave, and fed a raster it composes with
// min(alpha, raster) exactly as the formula does by hand. Every refusal leaves
// the bytes as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "le/base/ort.h"
#include "le/graph/graph_view.h"
#include "le/graph/lip_binding.h"
#include "tests/graph/rewrite_testing.h"

namespace le {
namespace {

using test::Bytes;
using test::Feed;

// Refusal reason expected from every graph in which the binding finds no compose tail to rebind.
const char* const kNoTail = "the graph does not carry the unified compose tail";

// feeds is taken by value, so appending extra leaves the caller's list unchanged.
std::vector<float> runWith(const Bytes& m, std::vector<Feed> feeds, const Feed& extra) {
  feeds.push_back(extra);
  return test::runModel(m, feeds, false);
}

// The model with every output replaced by the value `name` of shape dims.
Bytes exposing(const Bytes& m, const std::string& name, std::vector<int64_t> dims) {
  // Field 12 is the graph's output list, and dropOutputs clears the old outputs. The new value is
  // therefore the model's only output, and running it returns just that tensor.
  GsGraphEdit e;
  e.dropOutputs = true;
  e.newValueName = name;
  e.newValueDims = std::move(dims);
  e.newValueField = 12;
  Bytes out;
  gsRebuild(GsSlice(m), e, out);
  return out;
}

// The returned pointer points into nodes, is null when no node has that name, and must not outlive
// the vector.
const GsNodeInfo* nodeNamed(const std::vector<GsNodeInfo>& nodes, const std::string& name) {
  for (const auto& n : nodes)
    if (n.name == name) return &n;
  return nullptr;
}

TEST(LipBinding, BindsEveryForgedComposeTailAndOnesChangeNothing) {
  // canvas and batch are what the rewrite must report. A batch of 0 marks the graph with a
  // symbolic batch, whose bound input is expected with first dim 1 through std::max.
  const struct {
    const char* file;
    int canvas, batch;
  } cases[] = {
      {"director_b1.onnx", 64, 1},
      {"director_b4.onnx", 64, 4},
      {"director_plain.onnx", 64, 1},
      {"director_light.onnx", 64, 1},  // the alpha reaches the tail through a Pad
      {"compose_chain.onnx", 64, 1},
      {"compose_constant_one.onnx", 64, 1},
      {"compose_swapped.onnx", 64, 1},
      {"compose_window_constant.onnx", 64, 1},  // canvas read off P_rgb
      {"compose_symbolic_batch.onnx", 64, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes original = test::forgedGraph(c.file);
    Bytes bound = original;
    std::string reason;
    int canvas = -1, batch = -1;
    // The rewrite edits bound in place, reports canvas and batch through the pointers, and must
    // leave reason empty on success.
    ASSERT_TRUE(rewriteBindLipContour(bound, reason, &canvas, &batch)) << reason;
    EXPECT_EQ(reason, "");
    EXPECT_EQ(canvas, c.canvas);
    EXPECT_EQ(batch, c.batch);

    const auto inputs = test::graphInputs(bound);
    ASSERT_FALSE(inputs.empty());
    EXPECT_EQ(inputs.back().first, "lip_delivery");  // appended last
    // Shape [batch, 1, canvas, canvas]; e.g. director_b4 expects [4,1,64,64].
    EXPECT_EQ(inputs.back().second, (std::vector<int64_t>{std::max(c.batch, 1), 1, c.canvas, c.canvas}));
    EXPECT_EQ(inputs.size(), test::graphInputs(original).size() + 1);

    // One Min, right after the alpha's producer, reading (alpha, lip_delivery).
    const auto nodes = test::nodesOf(bound);
    // The binding adds exactly one node.
    EXPECT_EQ(nodes.size(), test::nodesOf(original).size() + 1);
    size_t at = 0;
    while (at < nodes.size() && nodes[at].name != "tessera_lipdel_min") ++at;
    ASSERT_LT(at, nodes.size());
    ASSERT_GT(at, 0u);
    const GsNodeInfo& mn = nodes[at];
    EXPECT_EQ(mn.opType, "Min");
    EXPECT_EQ(mn.domain, "");
    ASSERT_EQ(mn.inputs.size(), 2u);
    EXPECT_EQ(mn.inputs[1], "lip_delivery");
    EXPECT_EQ(mn.outputs, std::vector<std::string>{"tessera_lipdel_alpha"});
    // The Min sits right after the node whose first output it reads, so the alpha is produced just
    // before it is clamped.
    EXPECT_EQ(nodes[at - 1].outputs.at(0), mn.inputs[0]);

    std::vector<int64_t> lipShape = inputs.back().second;
    // All-ones delivery makes min(alpha, 1) equal alpha wherever alpha is at most 1. The bound
    // outputs must then match the original's within 1e-6 relative on the seed-11 feeds.
    const std::vector<Feed> feeds = test::randomFeeds(original, 11);
    const std::vector<float> want = test::runModel(original, feeds, false);
    const std::vector<float> got =
        runWith(bound, feeds, {"lip_delivery", lipShape, std::vector<float>(ort::elementCount(lipShape), 1.0f)});
    EXPECT_LE(test::worstRelative(got, want), 1e-6);
  }
}

// Checks the new input as ONNX Runtime itself reports it: the batch axis stays symbolic (-1) and
// is not fixed to a size.
TEST(LipBinding, SymbolicBatchReachesTheRuntimeAsSymbolic) {
  Bytes bound = test::forgedGraph("compose_symbolic_batch.onnx");
  std::string reason;
  ASSERT_TRUE(rewriteBindLipContour(bound, reason));
  // static, so the Env is created once and outlives each session opened with it.
  static ort::Env env = ort::makeEnv(ORT_LOGGING_LEVEL_FATAL, "le-test");
  const ort::SessionOptions opts = ort::makeSessionOptions();
  const ort::Session s = ort::openSession(env.get(), bound.data(), bound.size(), opts.get());
  const auto names = ort::inputNames(s.get());
  // Position of lip_delivery among the session's inputs; it equals names.size() when the name is
  // absent, which the next assert catches.
  const size_t i = size_t(std::find(names.begin(), names.end(), "lip_delivery") - names.begin());
  ASSERT_LT(i, names.size());
  EXPECT_EQ(ort::inputShape(s.get(), i), (std::vector<int64_t>{-1, 1, 64, 64}));
}

// With a raster bound, rgb = (1 - m) C + m B with m = min(alpha, raster), the
// three terms read off the unbound graph by ORT and composed here.
TEST(LipBinding, RasterComposesAsMinOfAlphaAndRaster) {
  for (const char* file : {"director_b1.onnx", "compose_swapped.onnx", "director_light.onnx"}) {
    SCOPED_TRACE(file);
    const Bytes original = test::forgedGraph(file);
    Bytes bound = original;
    std::string reason;
    int S = 0;
    // Only the canvas size is requested; S receives it.
    ASSERT_TRUE(rewriteBindLipContour(bound, reason, &S));
    const auto nodes = test::nodesOf(bound);
    const GsNodeInfo* mn = nodeNamed(nodes, "tessera_lipdel_min");
    ASSERT_NE(mn, nullptr);
    const std::string alpha = mn->inputs[0];
    std::string inv, C, B;
    // Finds the tail's terms by structure. inv is the Sub output whose second operand is the
    // clamped alpha (1 - m). C is the other factor of the Mul reading inv, and B is the other
    // factor of the Mul reading the clamped alpha, in either operand order.
    for (const auto& n : nodes)
      if (n.opType == "Sub" && n.inputs.at(1) == "tessera_lipdel_alpha") inv = n.outputs.at(0);
    for (const auto& n : nodes) {
      if (n.opType != "Mul" || n.inputs.size() != 2) continue;
      for (int k = 0; k < 2; ++k) {
        if (n.inputs[k] == inv) C = n.inputs[1 - k];
        if (n.inputs[k] == "tessera_lipdel_alpha") B = n.inputs[1 - k];
      }
    }
    ASSERT_FALSE(inv.empty() || C.empty() || B.empty());

    const std::vector<Feed> feeds = test::randomFeeds(original, 23);
    // Each term comes from running the unbound graph with that value as its sole output. The dims
    // [1,1,S,S] and [1,3,S,S] assume a single batch.
    const std::vector<float> a = test::runModel(exposing(original, alpha, {1, 1, S, S}), feeds, false);
    const std::vector<float> c = test::runModel(exposing(original, C, {1, 3, S, S}), feeds, false);
    const std::vector<float> b = test::runModel(exposing(original, B, {1, 3, S, S}), feeds, false);
    const size_t plane = size_t(S) * S;
    ASSERT_EQ(a.size(), plane);
    ASSERT_EQ(c.size(), 3 * plane);
    ASSERT_EQ(b.size(), 3 * plane);

    // Ones on the left half, a ramp across the right; zeros in the top rows.
    std::vector<float> lip(plane);
    // For S = 64: rows 0 to 3 are 0, columns 0 to 31 are 1, and column 40 is (40 - 32) / 64 =
    // 0.125. The ramp stays below 0.5, so it clips any larger alpha.
    for (int y = 0; y < S; ++y)
      for (int x = 0; x < S; ++x) lip[size_t(y) * S + x] = y < 4 ? 0.0f : x < S / 2 ? 1.0f : float(x - S / 2) / S;
    bool clipped = false;
    std::vector<float> want(3 * plane);
    // Composes by hand in planar CHW with one batch: channel ch of pixel p is at ch*plane + p.
    for (size_t p = 0; p < plane; ++p) {
      const float m = std::min(a[p], lip[p]);
      clipped = clipped || m < a[p];
      for (int ch = 0; ch < 3; ++ch) {
        const size_t i = ch * plane + p;
        want[i] = (1.0f - m) * c[i] + m * b[i];
      }
    }
    ASSERT_TRUE(clipped) << "the raster never bit into the alpha: the test shows nothing";
    const std::vector<float> got = runWith(bound, feeds, {"lip_delivery", {1, 1, S, S}, lip});
    EXPECT_LE(test::worstRelative(got, want), 1e-6);
  }
}

// -- refusals --------------------------------------------------------------

// A 4 x 4 compose tail: out = (1 - alpha) Clip(c) + alpha b.
struct Mini {
  // kWindowed gives alpha = araw * window, where window is a 4x4 initializer of 0.5. kRelu gives
  // alpha = Relu(araw) with no initializer. kInput makes alpha a graph input with no producer
  // node.
  enum Alpha { kWindowed, kRelu, kInput } alpha = kWindowed;
  bool prgb = false;          // a "P_rgb" [1, 3, 4, 4] input
  bool thirdReader = false;   // one more node reads the alpha
  bool addFirst = false;      // the compose Add written before its operands
  bool collide = false;       // a value already named "tessera_lipdel_alpha"
  int64_t pooledBatch = 0;    // > 0: a "pooled64" input of that batch
  int64_t kpBatch = 0;        // > 0: a "kp_driving" input of that batch
};

Bytes miniModel(const Mini& o) {
  test::GraphSpec g;
  const Bytes none;
  Bytes add;
  // Built apart, so it can be emitted before its operands (addFirst) or after all other nodes.
  // Nodes link by name only, so moving it changes only the order.
  hcNode(add, "Add", {"keep", "gen"}, "out", "/compose/add", none);
  if (o.addFirst) g.nodes = add;
  if (o.alpha == Mini::kWindowed) hcNode(g.nodes, "Mul", {"araw", "window"}, "alpha", "/compose/alpha", none);
  if (o.alpha == Mini::kRelu) hcNode(g.nodes, "Relu", {"araw"}, "alpha", "/compose/alpha", none);
  hcNode(g.nodes, "Sub", {"one", "alpha"}, "inv", "/compose/inv", none);
  hcNode(g.nodes, "Clip", {"c"}, "cc", "/compose/clip", none);
  hcNode(g.nodes, "Mul", {"inv", "cc"}, "keep", "/compose/keep", none);
  hcNode(g.nodes, "Mul", {"alpha", "b"}, "gen", "/compose/gen", none);
  if (o.thirdReader) hcNode(g.nodes, "Identity", {"alpha"}, "alpha_copy", "/peek", none);
  if (o.collide) hcNode(g.nodes, "Identity", {"c"}, "tessera_lipdel_alpha", "/taken", none);
  if (!o.addFirst) g.nodes.insert(g.nodes.end(), add.begin(), add.end());

  const float one = 1.0f;
  // Element type 1 is float; one is a scalar, and window is 16 floats, which is 64 bytes.
  hcInit(g.extra, "one", 1, {}, &one, sizeof one);
  const std::vector<float> window(16, 0.5f);
  if (o.alpha == Mini::kWindowed) hcInit(g.extra, "window", 1, {1, 1, 4, 4}, window.data(), 64);
  // Only kInput names the first input alpha, so the Sub and Mul read it directly; otherwise araw
  // feeds the alpha's producer.
  g.inputs = {{o.alpha == Mini::kInput ? "alpha" : "araw", {1, 1, 4, 4}}, {"c", {1, 3, 4, 4}}, {"b", {1, 3, 4, 4}}};
  if (o.prgb) g.inputs.push_back({"P_rgb", {1, 3, 4, 4}});
  if (o.pooledBatch) g.inputs.push_back({"pooled64", {o.pooledBatch, 64, 32, 32}});
  if (o.kpBatch) g.inputs.push_back({"kp_driving", {o.kpBatch, 21, 3}});
  g.outputs = {{"out", {1, 3, 4, 4}}};
  // alpha_copy and the colliding value are also made graph outputs.
  if (o.thirdReader) g.outputs.push_back({"alpha_copy", {1, 1, 4, 4}});
  if (o.collide) g.outputs.push_back({"tessera_lipdel_alpha", {1, 3, 4, 4}});
  return test::model(g);
}

// Each case must fail with exactly its reason and leave the bytes as given. canvas and batch must
// come back 0 though they start at -1. reason starts as "stale" to show that it is overwritten.
TEST(LipBinding, RefusesWithItsReasonAndLeavesTheBytes) {
  Bytes noGraph;
  // A ModelProto holding only field 1, the IR version, set to 8, and no graph field.
  gsPutVarintField(noGraph, 1, 8);
  const std::string rewire =
      "self-check: rewire did not take: 2 consumers of tessera_lipdel_alpha, one still reads the alpha — refusing a "
      "graph that would serve the ellipse with the input attached and ignored";
  const struct {
    const char* what;
    Bytes model;
    std::string reason;
  } cases[] = {
      {"no graph", noGraph, "no graph"},
      {"compose_has_lip_delivery", test::forgedGraph("compose_has_lip_delivery.onnx"),
       "the graph already carries an input named lip_delivery"},
      {"compose_0999", test::forgedGraph("compose_0999.onnx"), kNoTail},
      {"compose_two_elems", test::forgedGraph("compose_two_elems.onnx"), kNoTail},
      {"featsynth (no compose)", test::forgedGraph("featsynth.onnx"), kNoTail},
      {"alpha is an input", miniModel({.alpha = Mini::kInput, .prgb = true}),
       "the compose alpha 'alpha' has no producer node"},
      {"no canvas anywhere", miniModel({.alpha = Mini::kRelu}), "cannot read the compose canvas off the graph"},
      {"a third reader of the alpha", miniModel({.thirdReader = true}), rewire},
      {"Add before its operands", miniModel({.addFirst = true}),
       "self-check: node 0 reads 'keep' produced at 5 — the rewritten graph is not topologically ordered"},
      {"the Min's output name taken", miniModel({.collide = true}),
       "the graph already carries a value named tessera_lipdel_alpha"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes m = c.model;
    std::string reason = "stale";
    int canvas = -1, batch = -1;
    EXPECT_FALSE(rewriteBindLipContour(m, reason, &canvas, &batch));
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(m, c.model);
    EXPECT_EQ(canvas, 0);
    EXPECT_EQ(batch, 0);
  }
}

// Canvas 4 comes from the producer's square window initializer, or else from P_rgb's spatial size.
// Batch is pooled64's first dim when present, otherwise kp_driving's, otherwise 0; e.g. pooled 3
// with kp 2 gives 3.
TEST(LipBinding, CanvasAndBatchOffTheGraph) {
  const struct {
    const char* what;
    Mini o;
    int canvas, batch;
  } cases[] = {
      {"window initializer", {}, 4, 0},
      {"P_rgb when the producer reads no square initializer", {.alpha = Mini::kRelu, .prgb = true}, 4, 0},
      {"pooled64 first", {.pooledBatch = 3, .kpBatch = 2}, 4, 3},
      {"then kp_driving", {.kpBatch = 2}, 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes m = miniModel(c.o);
    std::string reason;
    int canvas = 0, batch = 0;
    ASSERT_TRUE(rewriteBindLipContour(m, reason, &canvas, &batch)) << reason;
    EXPECT_EQ(canvas, c.canvas);
    EXPECT_EQ(batch, c.batch);
  }
}

// The second call finds the lip_delivery input the first call added, refuses, and leaves the
// once-bound bytes untouched.
TEST(LipBinding, BindingTwiceIsRefused) {
  Bytes m = test::forgedGraph("director_b1.onnx");
  std::string reason;
  ASSERT_TRUE(rewriteBindLipContour(m, reason));
  const Bytes once = m;
  EXPECT_FALSE(rewriteBindLipContour(m, reason));
  EXPECT_EQ(reason, "the graph already carries an input named lip_delivery");
  EXPECT_EQ(m, once);
}

}  // namespace
}  // namespace le
