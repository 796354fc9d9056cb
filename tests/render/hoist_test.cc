// The source-cone hoist and the load-time rewrites as the renderer applies
// them. Hoisted crops are checked bit for bit against ORT running the whole
// rewritten director (the cut moves work between sessions, it must not change
// a value), and against ORT on the unmodified file within the rewrites'
// round-off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "le/graph/graph_view.h"
#include "le/graph/gridsample_fast.h"
#include "le/graph/head_cubic.h"
#include "le/graph/lip_binding.h"
#include "le/graph/onnx_wire.h"
#include "le/graph/student_blend.h"
#include "le/render/model_file.h"
#include "le/render/renderer.h"
#include "le/tessera/lip_contour.h"
#include "tests/render/render_testing.h"
#include "tests/support/support.h"

namespace le {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using test::Bundle;
using test::DirectorFeeds;
using test::driveFrames;
using test::Frames;
using test::kKp;
using test::kRoundOff;
using test::maxAbsDiff;

constexpr size_t kCrop64 = 3 * 64 * 64;

// ---- walk prediction ------------------------------------------------------------------

TEST(SourceWalk, PredictsTheNextSourceFrame) {
  struct Case {
    const char* what;
    int N;
    std::vector<int> walk;
    std::vector<int> predicted;  // after each frame of the walk
    bool wraps;
  };
  const std::vector<Case> cases = {
      {"up", 10, {3, 4}, {4, 5}, false},
      {"down", 10, {6, 5, 4}, {7, 4, 3}, false},
      {"a jump keeps the step", 10, {5, 4, 8}, {6, 3, 7}, false},
      {"a repeat keeps the step", 10, {5, 4, 4}, {6, 3, 3}, false},
      {"bounce off the top", 10, {8, 9}, {9, 8}, false},
      {"bounce off the bottom", 10, {2, 1, 0}, {3, 0, 1}, false},
      {"last to first wraps", 10, {8, 9, 0, 1}, {9, 8, 1, 2}, true},
      {"a wrapped walk turning down", 10, {8, 9, 0, 1, 0}, {9, 8, 1, 2, 9}, true},
      {"two frames", 2, {0, 1, 0, 1}, {1, 0, 1, 0}, true},
      {"one frame", 1, {0, 0}, {0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SourceWalk w;
    std::vector<int> got;
    for (int si : c.walk) got.push_back(predictNextSource(w, si, c.N));
    EXPECT_EQ(got, c.predicted);
    EXPECT_EQ(w.wraps, c.wraps);
    EXPECT_EQ(w.last, c.walk.back());
  }
  // With two frames the wrap 1 -> 0 is also a step down.
  SourceWalk w;
  for (int si : {0, 1, 0}) predictNextSource(w, si, 2);
  EXPECT_EQ(w.step, -1);
}

// ---- crops --------------------------------------------------------------------------

// The director file after the rewrites the renderer applies by default.
std::vector<uint8_t> rewrittenDirector(const std::string& path) {
  std::vector<uint8_t> m = readModelFile(path);
  EXPECT_EQ(rewriteGridSampleToFast(m), 1u);
  EXPECT_EQ(normaliseStudentBlend(m), 1u);
  EXPECT_EQ(rewriteHeadCubicResize(m), 1);
  return m;
}

// The drive walk (a ping-pong the prefetch predicts), then seeded jumps,
// repeats and reversals it mostly does not.
Frames walkThenJumps(const Bundle& b, int jumps, uint32_t seed) {
  std::vector<int> rows;
  for (int r = 0; r < b.m.frames; ++r) rows.push_back(r);
  for (int r = 0; r < b.m.frames; ++r) rows.push_back(r);
  Frames f = driveFrames(b.m, rows);
  std::mt19937 rng(seed);
  const Frames kp = driveFrames(b.m, rows);
  for (int k = 0; k < jumps; ++k) {
    const size_t row = rng() % rows.size();
    f.si.push_back(int(rng() % uint32_t(b.m.NT)));
    f.xs.insert(f.xs.end(), kp.xs.begin() + row * kKp, kp.xs.begin() + (row + 1) * kKp);
    f.xd.insert(f.xd.end(), kp.xd.begin() + row * kKp, kp.xd.begin() + (row + 1) * kKp);
  }
  return f;
}

TEST(Hoist, RendersTheDirectorsFramesWhereverTheWalkGoes) {
  Bundle b(test::tinyWithoutLips());
  testing::internal::CaptureStderr();
  Renderer r(b.m, *b.id, "render", 1, "");
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_THAT(log, HasSubstr("[le] source-cone hoist: 'cone_stack' [1,12,64,64]"));
  ASSERT_EQ(r.batch(), 1);

  const test::Oracle whole(rewrittenDirector(b.m.modelPath("render")));
  const test::Oracle original(b.m.modelPath("render"));
  const Frames all = walkThenJumps(b, 24, 7);
  for (size_t k = 0; k < all.si.size(); ++k) {
    SCOPED_TRACE("frame " + std::to_string(k) + ", source " + std::to_string(all.si[k]));
    const Frames f = all.at(k);
    const DirectorFeeds in(b, f);
    const float* got = r.render(f.si.data(), f.xs.data(), f.xd.data(), 1);
    const std::vector<float> want = whole(in.feeds);
    ASSERT_EQ(want.size(), kCrop64);
    EXPECT_EQ(0, std::memcmp(got, want.data(), kCrop64 * sizeof(float)));
    EXPECT_LE(maxAbsDiff(got, original(in.feeds).data(), kCrop64), kRoundOff);
  }
}

// A host's hint of where renders go next (right, wrong, out of range, or
// while a prefetch is in flight) changes no frame.
TEST(Hoist, PrefetchHintsNeverChangeAFrame) {
  Bundle b(test::tinyWithoutLips());
  Renderer r(b.m, *b.id, "render", 1, "");
  ASSERT_TRUE(r.hoisted());
  EXPECT_FALSE(Renderer(b.m, *b.id, "b4", 1, "").hoisted());
  const test::Oracle whole(rewrittenDirector(b.m.modelPath("render")));
  const Frames all = walkThenJumps(b, 12, 5);
  r.prefetch(-1);
  r.prefetch(b.m.NT);
  for (size_t k = 0; k < all.si.size(); ++k) {
    SCOPED_TRACE("frame " + std::to_string(k) + ", source " + std::to_string(all.si[k]));
    const Frames f = all.at(k);
    if (k % 3 == 0) r.prefetch(f.si[0]);
    if (k % 3 == 1) r.prefetch((f.si[0] + 3) % b.m.NT);
    const float* got = r.render(f.si.data(), f.xs.data(), f.xd.data(), 1);
    EXPECT_EQ(0, std::memcmp(got, whole(DirectorFeeds(b, f).feeds).data(), kCrop64 * sizeof(float)));
  }
}

// With the bundle's lip template the compose alpha is Min(alpha, contour):
// the crops are the bound director's, fed the contour of the driving keypoints.
TEST(Hoist, LipContourComposesInsideTheLips) {
  Bundle b(test::forged("tiny"));
  ASSERT_FALSE(b.m.lipTemplate.empty());
  Renderer r(b.m, *b.id, "render", 1, "");
  std::vector<uint8_t> bound = rewrittenDirector(b.m.modelPath("render"));
  std::string reason;
  ASSERT_TRUE(rewriteBindLipContour(bound, reason)) << reason;
  const test::Oracle oracle(bound), ellipse(b.m.modelPath("render"));
  tessera::LipContour lip = tessera::LipContour::fromTemplateJson(b.m.lipTemplate, b.m.crop);
  const Frames all = driveFrames(b.m, {0, 2, 4, 6, 8});
  float differs = 0;
  for (size_t k = 0; k < all.si.size(); ++k) {
    SCOPED_TRACE("drive row " + std::to_string(2 * k));
    const Frames f = all.at(k);
    DirectorFeeds in(b, f);
    std::vector<float> contour(size_t(b.m.crop) * b.m.crop);
    lip.contourF32Canvas(f.xd.data(), contour.data());
    test::Feeds feeds = in.feeds;
    feeds.push_back({"lip_delivery", {&contour, {1, 1, b.m.crop, b.m.crop}}});
    const float* got = r.render(f.si.data(), f.xs.data(), f.xd.data(), 1);
    EXPECT_EQ(0, std::memcmp(got, oracle(feeds).data(), kCrop64 * sizeof(float)));
    differs = std::max(differs, maxAbsDiff(got, ellipse(in.feeds).data(), kCrop64));
  }
  EXPECT_GT(differs, 0.01f) << "the contour must change what the ellipse composed";
}

TEST(Hoist, AcrossTheRingOfAPlayedPrior) {
  // The prefetch thread decodes the prior here, while the render thread runs.
  // Its frames are the ones the unhoisted batch-4 director renders from the
  // same decoded prior (frames 1..3 of a batch repeat frame 0).
  // Each renderer has an identity, and so a prior cursor, of its own.
  Bundle b(test::forged("tiny_canonical")), c(test::forged("tiny_canonical"));
  Renderer hoisted(b.m, *b.id, "render", 1, "");
  Renderer whole(c.m, *c.id, "b4", 1, "");
  const Frames all = walkThenJumps(b, 12, 11);
  for (size_t k = 0; k < all.si.size(); ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    const Frames f = all.at(k);
    const float* out = hoisted.render(f.si.data(), f.xs.data(), f.xd.data(), 1);
    const std::vector<float> got(out, out + kCrop64);
    const float* want = whole.render(f.si.data(), f.xs.data(), f.xd.data(), 1);
    EXPECT_LE(maxAbsDiff(got.data(), want, kCrop64), kRoundOff);
  }
}

// The director with 0.25 added to the warped image ahead of its Relu: the
// Add reads the block's exit like any later node, and is not the block's.
void writeLiftedDirector(const std::string& from, const std::string& to) {
  const std::vector<uint8_t> model = readModelFile(from);
  std::vector<uint8_t> out;
  gsRewriteNodes(GsSlice(model), out, [](size_t, const GsField& f, std::vector<uint8_t>& gb) {
    std::vector<GsNodeInfo> one;
    std::unordered_set<std::string> inits, inputs;
    std::vector<uint8_t> g;
    gsPutRaw(g, f.raw);
    gsReadGraph(GsSlice(g), one, inits, inputs);
    if (one[0].opType != "Relu" || one[0].inputs[0] != "warp_out") {
      gsPutRaw(gb, f.raw);
      return;
    }
    const float quarter = 0.25f;
    hcInit(gb, "lift_quarter", 1, {}, &quarter, sizeof quarter);
    hcNode(gb, "Add", {"warp_out", "lift_quarter"}, "warp_lifted", "/warp/lift", {});
    hcNode(gb, "Relu", {"warp_lifted"}, one[0].outputs[0], one[0].name, {});
  });
  test::spit(to, std::string(out.begin(), out.end()));
}

TEST(Hoist, WarpNodeMovesTheBlockAndTakesTheConeWithIt) {
  Bundle b(test::tinyWithoutLips());
  writeLiftedDirector(b.m.modelPath("render"), b.m.modelPath("lifted"));
  test::ScopedEnv warp("LE_WARP_NODE", "1");
  for (const char* key : {"render", "lifted"}) {
    SCOPED_TRACE(key);
    testing::internal::CaptureStderr();
    Renderer r(b.m, *b.id, key, 1, "");
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("[le] director warp -> com.vantoral::WarpDirector (14 nodes removed, the source cone with "
                          "them)\n"));
    test::expectRendersLikeOracle(r, b, test::Oracle(b.m.modelPath(key)), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  }
}

// A cone holding an int8 convolution: the prep session needs that domain too.
TEST(Hoist, ConeWithAnInt8ConvolutionIsHoisted) {
  Bundle b(test::tinyWithoutLips());
  const std::string path = b.m.modelPath("int8cone");
  test::writeInt8Director(path, true);
  testing::internal::CaptureStderr();
  Renderer r(b.m, *b.id, "int8cone", 1, "");
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("[le] source-cone hoist: 'cone_stack' [1,6,64,64] leaves the per-frame graph"));
  test::expectRendersLikeOracle(r, b, test::Oracle(readModelFile(path)), {0, 1, 2, 5, 4});
}

// Two renderers on one identity whose prior plays from video (a context's and
// an utterance's chunk renderer), each with its prefetch thread, all reading
// the prior cursor at once: each renders exactly what it renders alone.
TEST(Hoist, TwoRenderersShareAPlayedPrior) {
  Bundle b(test::forged("long_played"));
  // Walks over every source frame, one in order and one in strides of 7, so
  // that frames keep leaving the prior cursor's ring.
  std::vector<int> rows;
  for (int k = 0; k < b.m.NT; ++k) rows.push_back(k % 10);
  Frames up = driveFrames(b.m, rows), down = up;
  for (int k = 0; k < b.m.NT; ++k) up.si[size_t(k)] = k, down.si[size_t(k)] = (7 * k + 3) % b.m.NT;
  auto alone = [&](const Frames& all) {
    Renderer r(b.m, *b.id, "render", 1, "");
    std::vector<std::vector<float>> out;
    for (size_t k = 0; k < all.si.size(); ++k) {
      const float* got = r.render(&all.si[k], all.xs.data() + k * kKp, all.xd.data() + k * kKp, 1);
      out.emplace_back(got, got + kCrop64);
    }
    return out;
  };
  const auto wantUp = alone(up), wantDown = alone(down);
  Renderer a(b.m, *b.id, "render", 1, ""), c(b.m, *b.id, "render", 1, "");
  std::atomic<int> wrong{0};
  auto play = [&](Renderer& r, const Frames& all, const std::vector<std::vector<float>>& want) {
    for (int round = 0; round < 3; ++round)
      for (size_t k = 0; k < all.si.size(); ++k) {
        const float* got = r.render(&all.si[k], all.xs.data() + k * kKp, all.xd.data() + k * kKp, 1);
        if (std::memcmp(got, want[k].data(), kCrop64 * sizeof(float)) != 0) ++wrong;
      }
  };
  std::thread other([&] { play(c, down, wantDown); });
  play(a, up, wantUp);
  other.join();
  EXPECT_EQ(wrong.load(), 0);
}

// What keeps those readers apart: while one holds a played prior frame, no
// one moves the prior cursor on. Another thread walks a long prior forward
// well past what the cursor keeps; the held frame must not change under its
// reader. (The reader waits for that walk at most half a second: with the
// walk held off it finds its frame intact whenever it looks.)
TEST(Hoist, APlayedPriorFrameStaysWhileItsReaderHoldsIt) {
  Bundle b(test::forged("long_played"));
  std::mutex mu;
  std::condition_variable cv;
  bool walked = false;
  std::thread walker;
  b.id->readP(2, [&](const uint16_t* p) {
    const std::vector<uint16_t> before(p, p + kCrop64);
    walker = std::thread([&] {
      for (int k = 3; k < 3 + 8 * b.m.NT; ++k) b.id->walkP(k % b.m.NT);
      std::lock_guard<std::mutex> lock(mu);
      walked = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return walked; });
    EXPECT_EQ(std::memcmp(p, before.data(), kCrop64 * sizeof(uint16_t)), 0);
  });
  walker.join();
  EXPECT_TRUE(walked);
}

// ---- what construction says ---------------------------------------------------------

const char* const kEllipse =
    "[le] !!! compose alpha: ELLIPSE (%s) — this bundle carries no lip_template.v1.json, so the director generates "
    "the over-covering elliptical region the contour replaces. BACKFILL IT: "
    "models/lumarin-2/tools/carry_lip_template_fleet.py\n";
const char* const kGsLine = "[le] std GridSample -> com.vantoral::GridSampleFast load-time rewrite: 1 node(s) (%s)\n";
const char* const kBlendLine =
    "[le] L3 student blend MatMul -> Gemm load-time normalisation: 1 node(s) (%s) — a pre-2026-09-11 student; as "
    "MatMul this graph aborts Apple's MPSGraph compiler on every CoreML unit that includes the GPU\n";
const char* const kCubicLine =
    "[le] head cubic x2 -> Pad(edge,2)+Conv5x5(dw)+DepthToSpace(2,CRD) load-time rewrite: 1 node(s) (%s) — the same "
    "filter to fp32 round-off; ORT's cubic Resize kernel is the pole on every CPU-class EP and no CoreML/NNAPI EP can "
    "claim it\n";
const char* const kEpLine = "[le] director ep=cpu (ORT CPU EP)\n";

std::string withKey(const char* format, const std::string& key) {
  std::string s = format;
  const size_t at = s.find("%s");
  return at == std::string::npos ? s : s.replace(at, 2, key);
}

// The lines of a log that carry the renderer's tag, in order.
std::string leLines(const std::string& log) {
  std::string out;
  size_t at = 0;
  while (at < log.size()) {
    const size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    if (line.rfind("[le] ", 0) == 0) out += line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

TEST(Hoist, ConstructionLogsWhatRanInOrder) {
  Bundle b(test::forged("tiny_canonical"));  // no lip template: the ELLIPSE line, a stable one
  struct Case {
    const char* key;
    const char* warpNode;  // LE_WARP_NODE, null = unset
    std::vector<std::string> lines;
  };
  std::string blendWeight;
  const std::vector<uint8_t> model = readModelFile(b.m.modelPath("render"));
  gsForEachNode(GsSlice(model), [&](GsSlice node) {
    if (gsFirstStr(node, 3) != "/s2/blend") return true;  // NodeProto name
    std::vector<std::string> inputs;
    gsAllStr(node, 1, inputs);
    if (inputs.size() == 2) blendWeight = inputs[1];
    return false;
  });
  ASSERT_FALSE(blendWeight.empty());
  const std::string hoisted =
      "[le] source-cone hoist: 'cone_stack' [1,12,64,64] leaves the per-frame graph and is prefetched per SOURCE "
      "FRAME on one spare core (render)\n";
  const std::string moved =
      "[le] director warp -> com.vantoral::WarpDirector (14 nodes removed, the source cone with them)\n";
  const std::string skipped =
      "[le] source-cone hoist SKIPPED (render): the warp node subsumes the cone — there is nothing left to hoist\n";
  const std::vector<std::string> plain = {withKey(kEllipse, "render"), hoisted, withKey(kGsLine, "render"),
                                          withKey(kBlendLine, "render"), withKey(kCubicLine, "render"), kEpLine};
  const std::vector<Case> cases = {
      {"render", nullptr, plain},
      {"render", "0", plain},
      {"render", "", plain},
      {"render", "1", {moved, withKey(kEllipse, "render"), skipped, withKey(kBlendLine, "render"),
                       withKey(kCubicLine, "render"), kEpLine}},
      {"b4", nullptr, {withKey(kEllipse, "b4"),
                       "[le] source-cone hoist NOT applied (b4): batch-1 lever; this graph declares batch 4\n",
                       withKey(kGsLine, "b4"), withKey(kBlendLine, "b4"), withKey(kCubicLine, "b4"), kEpLine}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " LE_WARP_NODE=" + (c.warpNode ? c.warpNode : "(unset)"));
    test::ScopedEnv warp("LE_WARP_NODE", c.warpNode);
    testing::internal::CaptureStderr();
    { Renderer r(b.m, *b.id, c.key, 1, ""); }
    const std::string log = testing::internal::GetCapturedStderr();
    std::string want;
    for (const std::string& l : c.lines) want += l;
    EXPECT_EQ(leLines(log), want);
    // The prep graph keeps every initializer of the director; the runtime's
    // note on each one it does not use must not reach the log.
    // The blend weight is one the per-frame graph reads and the prep does not.
    if (c.lines[1] == hoisted) {
      EXPECT_THAT(log, Not(HasSubstr("Removing initializer '" + blendWeight + "'")));
    }
  }
}

TEST(Hoist, RefusalsNameTheirReason) {
  // A graph without a warp prior input has no cone; a warp node cannot be
  // made of it either.
  Bundle b(test::tinyWithoutLips());
  test::ScopedEnv warp("LE_WARP_NODE", "1");
  testing::internal::CaptureStderr();
  Renderer r(b.m, *b.id, "fs", 1, "");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[le] director warp NOT moved to one node (not one Concat consuming P_rgb) — the graph "
                             "loads exactly as it did before\n"));
  EXPECT_THAT(log, HasSubstr("[le] source-cone hoist NOT applied (fs): expected exactly one Concat consuming P_rgb, "
                             "found 0\n"));
}

// ---- failures and lifetime ----------------------------------------------------------

// A batch-1 director (crop 64) whose source cone fails in ORT on some frames:
// it looks the prior's brightest value up in a two-entry table, so a frame
// holding a value of 2 or more reads past the table. The per-frame part only
// slices the image back out of the boundary.
void writeFailingConeDirector(const std::string& path) {
  std::vector<uint8_t> g, attrs;
  const int64_t S = 64;
  hcAttrI(attrs, "keepdims", 0);
  hcNode(g, "ReduceMax", {"P_rgb"}, "peak", "/cone/peak", attrs);
  attrs.clear();
  hcAttrI(attrs, "to", 7);  // int64
  hcNode(g, "Cast", {"peak"}, "slot", "/cone/slot", attrs);
  hcNode(g, "Gather", {"table", "slot"}, "pick", "/cone/pick", {});
  hcNode(g, "Expand", {"pick", "plane"}, "pick_plane", "/cone/plane", {});
  attrs.clear();
  hcAttrI(attrs, "axis", 1);
  hcNode(g, "Concat", {"P_rgb", "pick_plane"}, "cone_stack", "/cone/concat", attrs);
  hcNode(g, "Slice", {"cone_stack", "starts", "ends", "axes"}, "rgb", "/out/slice", {});
  const float table[2] = {0.f, 1.f};
  hcInit(g, "table", 1, {2}, table, sizeof table);
  const int64_t plane[4] = {1, 1, S, S}, starts[1] = {0}, ends[1] = {3}, axes[1] = {1};
  hcInit(g, "plane", 7, {4}, plane, sizeof plane);
  hcInit(g, "starts", 7, {1}, starts, sizeof starts);
  hcInit(g, "ends", 7, {1}, ends, sizeof ends);
  hcInit(g, "axes", 7, {1}, axes, sizeof axes);
  test::writeDirector(path, std::move(g), S);
}

TEST(Hoist, AFailedSourceConeIsPermanent) {
  // Source frame 5 of this bundle holds a 2.0: its cone fails, every other
  // frame's runs. Whichever thread meets the failure, from then on every
  // render throws it, frames already in the ring included.
  const std::string dir = test::copyOf("tiny");
  writeFailingConeDirector(dir + "/model_fail.onnx");
  {
    std::string P = test::slurp(dir + "/P.f16");
    const size_t frame = P.size() / 6;
    P[5 * frame] = 0x00, P[5 * frame + 1] = 0x40;  // binary16 2.0
    test::spit(dir + "/P.f16", P);
  }
  Bundle b(dir);
  const std::string prefix = "Renderer: the hoisted source cone failed in ORT — ";
  struct Case {
    const char* what;
    std::vector<int> good;  // rendered fine first
    std::vector<int> bad;   // each throws the first failure
  };
  const std::vector<Case> cases = {
      // Frame 5 is run on the render thread; frame 1 was prefetched meanwhile.
      {"met by the render thread", {0}, {5, 1, 0}},
      // After 3, 4 the prefetch thread runs 5; 2 is not in the ring, so its
      // render waits for that prefetch and meets its failure; 4 still is.
      {"met by the prefetch thread", {3, 4}, {2, 4}},
  };
  const Frames kp = driveFrames(b.m, {0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    Renderer r(b.m, *b.id, "fail", 1, "");
    ASSERT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("[le] source-cone hoist: 'cone_stack' [1,4,64,64] leaves the per-frame graph"));
    for (int si : c.good) {
      const float* out = r.render(&si, kp.xs.data(), kp.xd.data(), 1);
      // The crop is the prior itself.
      EXPECT_EQ(out[0], test::halfRows(dir + "/P.f16", {si}, kCrop64)[0]);
    }
    std::string first;
    for (int si : c.bad) {
      SCOPED_TRACE(si);
      try {
        r.render(&si, kp.xs.data(), kp.xd.data(), 1);
        ADD_FAILURE() << "no throw";
      } catch (const std::runtime_error& e) {
        if (first.empty()) first = e.what();
        EXPECT_EQ(e.what(), first);
      }
    }
    EXPECT_THAT(first, ::testing::StartsWith(prefix));
    EXPECT_GT(first.size(), prefix.size());
  }
}

TEST(Hoist, ABadSourceIndexIsRefusedWithoutPoisoningTheRing) {
  Bundle b(test::tinyWithoutLips());
  Renderer r(b.m, *b.id, "render", 1, "");
  const Frames f = driveFrames(b.m, {4});
  for (int bad : {-1, b.m.NT}) {
    try {
      r.render(&bad, f.xs.data(), f.xd.data(), 1);
      ADD_FAILURE() << "no throw";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), Not(HasSubstr("hoisted source cone")));
    }
  }
  const float* got = r.render(f.si.data(), f.xs.data(), f.xd.data(), 1);
  EXPECT_LE(maxAbsDiff(got, test::directorOracle(b, "render", f).data(), kCrop64), kRoundOff);
}

TEST(Hoist, DestroyedWhileAPrefetchIsInFlight) {
  // Each render posts the prefetch of the next source frame; the renderer
  // goes at once, mid-prefetch more often than not (a played prior decodes on
  // the way in), and must stop and join its thread, not hang or crash.
  for (const char* name : {"tiny", "tiny_canonical"}) {
    SCOPED_TRACE(name);
    Bundle b(test::forged(name));
    const Frames f = driveFrames(b.m, {0, 3, 7});
    for (int round = 0; round < 8; ++round) {
      auto r = std::make_unique<Renderer>(b.m, *b.id, "render", 1, "");
      const size_t k = size_t(round) % f.si.size();
      r->render(f.si.data() + k, f.xs.data() + k * kKp, f.xd.data() + k * kKp, 1);
      testing::internal::CaptureStderr();
      r.reset();
      EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("[le-director-ort] 1 frames: "));
    }
  }
}

}  // namespace
}  // namespace le
