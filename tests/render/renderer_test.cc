// The director renderer on forged bundles. Crops are checked against ONNX
// Runtime running the bundle's unmodified director file with plain session
// options (standard GridSample, no custom domain), fed from the bundle's raw
// member files — not through the renderer's own conversion and binding.
// The source-cone hoist has its own suite (hoist_test.cc).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "le/base/ort.h"
#include "le/bundle/identity.h"
#include "le/bundle/manifest.h"
#include "le/bundle/resolve.h"
#include "le/graph/onnx_wire.h"
#include "le/render/conv_backend.h"
#include "le/render/model_file.h"
#include "le/render/renderer.h"
#include "le/usage/counters.h"
#include "tests/render/render_testing.h"
#include "tests/support/support.h"

namespace le {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using test::Bundle;
using test::copyOf;
using test::directorOracle;
using test::driveFrames;
using test::Frames;
using test::halfRows;
using test::kFsRed;
using test::kKp;
using test::kPooled;
using test::kRoundOff;
using test::maxAbsDiff;
using test::oracle;

// Runs a batch-1 "render" and a batch-4 "b4". Each constructor must log one GridSample rewrite and
// the CPU provider. A full-batch render must then match the oracle, which runs the file before any
// rewrite with standard GridSample, so the rewrite itself is covered.
TEST(Renderer, CropsMatchOrtOnTheUnmodifiedGraph) {
  Bundle b(test::tinyWithoutLips());
  struct Case {
    const char* key;
    std::vector<int> rows;
  };
  for (const Case& c : {Case{"render", {2}}, Case{"b4", {1, 3, 6, 9}}}) {
    SCOPED_TRACE(c.key);
    // Only construction is captured, so these are load-time lines.
    testing::internal::CaptureStderr();
    auto r = std::make_unique<Renderer>(b.m, *b.id, c.key, 0, "");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("[le] std GridSample -> com.vantoral::GridSampleFast load-time rewrite: 1 node(s) (" +
                               std::string(c.key) + ")\n"));
    EXPECT_THAT(log, HasSubstr("[le] director ep=cpu (ORT CPU EP)\n"));
    ASSERT_EQ(r->batch(), int(c.rows.size()));
    EXPECT_STREQ(r->ep(), "cpu");
    EXPECT_STREQ(r->backend(), "ort");
    EXPECT_STREQ(r->directorNote(), "");

    const Frames f = driveFrames(b.m, c.rows);
    const std::vector<float> want = directorOracle(b, c.key, f);
    const float* got = r->render(f.si.data(), f.xs.data(), f.xd.data(), r->batch());
    // Guards the comparison length: the oracle must return batch × 3×64×64 floats, which is 49152
    // for b4.
    ASSERT_EQ(want.size(), size_t(r->batch()) * 3 * 64 * 64);
    EXPECT_LE(maxAbsDiff(got, want.data(), want.size()), kRoundOff);

    // The timing line closes the renderer's life.
    testing::internal::CaptureStderr();
    // Destruction prints the timing line. The regex expects "1 frames" for both keys after one
    // render call each, even though b4 rendered four crops in that call.
    r.reset();
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                ::testing::MatchesRegex("\\[le-director-ort\\] 1 frames: [0-9]+\\.[0-9][0-9] ms/frame in "
                                        "Session::Run \\(the director this plane serves today; its Adreno "
                                        "counterpart prints the same line\\)\n"));
  }
}

// Two frames go into a batch-4 director, after a full batch has filled every slot with other
// frames.
TEST(Renderer, ShortBatchRepeatsTheLastFrame) {
  Bundle b(test::tinyWithoutLips());
  Renderer r(b.m, *b.id, "b4", 2, "");
  ASSERT_EQ(r.batch(), 4);
  // A full batch first, so that stale rows would show if padding were skipped.
  const Frames full = driveFrames(b.m, {0, 2, 4, 6});
  r.render(full.si.data(), full.xs.data(), full.xd.data(), 4);

  const Frames f = driveFrames(b.m, {3, 8});
  const float* out = r.render(f.si.data(), f.xs.data(), f.xd.data(), 2);
  const size_t frame = 3 * 64 * 64;
  // out + frame is row 1, the last frame given, and rows 2 and 3 must equal it byte for byte.
  for (int k = 2; k < 4; ++k) EXPECT_EQ(0, std::memcmp(out + k * frame, out + frame, frame * sizeof(float))) << k;
  // The rendered frames themselves are the director's, frame for frame.
  Frames padded = f;
  // Rebuilds the padded input the renderer ran: frame 1 appended twice, each copy with its source
  // index and the 63 keypoint floats from offset kKp.
  for (int k = 0; k < 2; ++k) {
    padded.si.push_back(f.si[1]);
    padded.xs.insert(padded.xs.end(), f.xs.begin() + kKp, f.xs.end());
    padded.xd.insert(padded.xd.end(), f.xd.begin() + kKp, f.xd.end());
  }
  const std::vector<float> want = directorOracle(b, "b4", padded);
  EXPECT_LE(maxAbsDiff(out, want.data(), want.size()), kRoundOff);
}

// Four of five frames fill the output first. Each bad n (0, −1 and batch + 1 = 5) must throw the
// same message before the output changes, which is checked against a snapshot.
TEST(Renderer, BadFrameCountThrowsAndLeavesTheOutputAlone) {
  Bundle b(test::tinyWithoutLips());
  Renderer r(b.m, *b.id, "b4", 1, "");
  const Frames f = driveFrames(b.m, {0, 1, 2, 3, 4});
  const float* out = r.render(f.si.data(), f.xs.data(), f.xd.data(), 4);
  const std::vector<float> before(out, out + 4 * 3 * 64 * 64);
  for (int n : {0, -1, r.batch() + 1}) {
    SCOPED_TRACE(n);
    try {
      r.render(f.si.data(), f.xs.data(), f.xd.data(), n);
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "render: bad n");
    }
  }
  EXPECT_EQ(0, std::memcmp(out, before.data(), before.size() * sizeof(float)));
  // A source index outside the identity is refused, not read.
  const int bad[1] = {b.m.NT};
  EXPECT_THROW(r.render(bad, f.xs.data(), f.xd.data(), 1), std::exception);
}

// The renderer's message is "Renderer: ep '" plus the whole ep string plus this tail, so provider
// options after the name appear in it.
const char* const kXnnpackRefusal =
    "' is REFUSED. This renderer rewrites its graph to Vantoral custom-domain nodes (com.vantoral::GridSampleFast, "
    "and com.vantoral::WarpDirector wherever LE_WARP_NODE is on), and ORT's XNNPACK execution provider SEGFAULTS "
    "while partitioning a graph that carries them — measured 2026-09-15 on a published lumarin2-android AAR, null "
    "deref inside libonnxruntime.so at session create, on both a door-served and a hand-staged copy of the same "
    "identity. It is a signal, not an exception, so it cannot be caught and reported. Use the default ep (\"\", the "
    "ORT CPU EP), which opens the same bundle on the same bytes.";

// Only the xnnpack spellings get the long refusal. Anything else unrecognised is an unknown ep,
// including "cpu" even though ep() reports it, and "NEON", since matching is case-sensitive. The
// default provider is asked for with the empty string.
TEST(Renderer, RefusedAndUnknownEps) {
  Bundle b(test::tinyWithoutLips());
  struct Case {
    std::string ep, message;
  };
  const std::vector<Case> cases = {
      {"xnnpack", "Renderer: ep 'xnnpack" + std::string(kXnnpackRefusal)},
      {"xnnpack:threads=2", "Renderer: ep 'xnnpack:threads=2" + std::string(kXnnpackRefusal)},
      {"cuda", "Renderer: unknown ep 'cuda'"},
      {"cpu", "Renderer: unknown ep 'cpu'"},
      {"NEON", "Renderer: unknown ep 'NEON'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ep);
    try {
      Renderer r(b.m, *b.id, "render", 1, c.ep);
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// The oracle is computed once, because every spelling must end on the same CPU session and render
// the same crop.
TEST(Renderer, CoreMLFallsBackToTheCpuProviderOnce) {
  Bundle b(test::tinyWithoutLips());
  const Frames f = driveFrames(b.m, {5});
  const std::vector<float> want = directorOracle(b, "render", f);
  for (const char* ep : {"coreml", "coreml:ane", "coreml:gpu"}) {
    SCOPED_TRACE(ep);
    testing::internal::CaptureStderr();
    Renderer r(b.m, *b.id, "render", 1, ep);
    const std::string log = testing::internal::GetCapturedStderr();
    // This runtime has no CoreML provider: the first attempt fails and the
    // second builds the CPU session, rewrites and all.
    EXPECT_THAT(log, ::testing::ContainsRegex("\\[le\\] CoreML EP session refused: [^\n]+ — falling back to the "
                                              "ORT CPU EP\n"));
    EXPECT_THAT(log, HasSubstr("GridSampleFast load-time rewrite: 1 node(s) (render)\n"));
    EXPECT_THAT(log, HasSubstr("[le] director ep=cpu (ORT CPU EP)\n"));
    EXPECT_STREQ(r.ep(), "cpu");
    const float* got = r.render(f.si.data(), f.xs.data(), f.xd.data(), 1);
    EXPECT_LE(maxAbsDiff(got, want.data(), want.size()), kRoundOff);
  }
}

// The part after ':' or '/' picks the units: cpu, gpu and ane select theirs, while all, an unknown
// suffix such as npu, an empty suffix or none give ALL. The cache sits under the given directory
// plus .coreml_cache/ort and the runtime's version string, one per runtime version.
TEST(Renderer, CoreMLUnitsAndCacheDir) {
  const std::vector<std::pair<std::string, std::string>> units = {
      {"coreml", "ALL"},          {"coreml:all", "ALL"},   {"coreml:cpu", "CPUOnly"},
      {"coreml:gpu", "CPUAndGPU"}, {"coreml/ane", "CPUAndNeuralEngine"}, {"coreml:npu", "ALL"},
      {"coreml:", "ALL"},
  };
  for (const auto& [ep, want] : units) EXPECT_STREQ(coremlComputeUnits(ep), want.c_str()) << ep;
  EXPECT_EQ(coremlCacheDir("/b"), std::string("/b/.coreml_cache/ort") + OrtGetApiBase()->GetVersionString());
}

// Both ways of asking for NEON on a graph it does not accept, the ep "neon" and the switch with an
// empty ep, log the same refusal and fall back to ORT on the CPU.
TEST(Renderer, NeonOnAnOrdinaryGraphIsRefusedToOrt) {
  Bundle b(test::tinyWithoutLips());
  const std::string refusal =
      "[le] NEON backend refused: render is not the fused m4b graph (golden/unified director?); using ORT\n";
  {
    testing::internal::CaptureStderr();
    Renderer r(b.m, *b.id, "render", 1, "neon");
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(refusal));
    EXPECT_STREQ(r.ep(), "cpu");
    EXPECT_STREQ(r.backend(), "ort");
  }
  {
    test::ScopedEnv env("LE_CONV_BACKEND", "neon");
    testing::internal::CaptureStderr();
    Renderer r(b.m, *b.id, "render", 1, "");
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(refusal));
    EXPECT_STREQ(r.backend(), "ort");
  }
  {
    // The switch is "neon" exactly, and only with an empty ep.
    test::ScopedEnv env("LE_CONV_BACKEND", "neon2");
    testing::internal::CaptureStderr();
    Renderer r(b.m, *b.id, "render", 1, "");
    EXPECT_THAT(testing::internal::GetCapturedStderr(), Not(HasSubstr("NEON")));
  }
}

// ---- the NEON backend's acceptance test ---------------------------------------------

// A model holding just the initializers the fused m4b topology is recognised
// by (shapes only, no data) and the pre convolution that names its bias.
struct M4b {
  // Initializer names and dims, written in this order. Duplicates are allowed, which the ambiguity
  // cases rely on.
  std::vector<std::pair<std::string, std::vector<int64_t>>> inits;
  // The element type, written for s.e1.conv.weight only; every other initializer is float (1).
  int32_t type = 1;
  // Third input of the pre Conv. Pointing it at a name with no initializer tests how the bias is
  // found.
  std::string preBias = "s.pre.bias";

  // Each conv stem gets a weight with the given dims and a bias whose single dim is the weight's
  // first; for example, s.occ gets bias {1}.
  M4b() {
    auto conv = [&](const std::string& stem, std::vector<int64_t> w) {
      inits.push_back({stem + ".weight", w});
      inits.push_back({stem + ".bias", {w[0]}});
    };
    conv("s.e0.conv", {96, 96, 3, 3});
    conv("s.e1.conv", {144, 96, 3, 3});
    conv("s.e2.conv", {192, 144, 3, 3});
    conv("s.d1.conv", {144, 336, 3, 3});
    conv("s.d0.conv", {96, 240, 3, 3});
    conv("s.ref.conv", {48, 96, 3, 3});
    conv("s.mask", {22, 48, 3, 3});
    conv("s.occ", {1, 48, 3, 3});
    conv("s.wmlp.0", {128, 255});
    conv("s.wmlp.2", {64, 128});
    conv("s.corr.0.conv", {24, 7, 3, 3});
    conv("s.corr.1.conv", {24, 24, 3, 3});
    conv("s.corr.2", {12, 24, 3, 3});
    conv("s.tile.0.conv", {32, 7, 3, 3});
    conv("s.tile.1.conv", {32, 32, 3, 3});
    conv("s.tile.2.conv", {32, 32, 3, 3});
    conv("s.tile.3", {3, 32, 3, 3});
    inits.push_back({"s.grid64", {64, 64, 2}});
    inits.push_back({"s.feather", {1, 1, 256, 208}});
    inits.push_back({"s.pre.weight", {96, 85, 1, 1}});
    inits.push_back({"s.pre.bias", {96}});
    inits.push_back({"/grid32", {1, 1, 32, 32, 2}});
    inits.push_back({"/basis", {64, 196608}});
  }
  // Replaces the dims of every initializer with that name; an unknown name changes nothing.
  void set(const std::string& name, std::vector<int64_t> dims) {
    for (auto& [n, d] : inits)
      if (n == name) d = std::move(dims);
  }
  void drop(const std::string& name) {
    std::erase_if(inits, [&](const auto& i) { return i.first == name; });
  }
  // Writes one Conv node named pre, then each initializer with dims but no data, in a ModelProto
  // with IR 8 and no opset import. Only names, types and shapes can be read from it.
  std::string write(const std::string& path) const {
    std::vector<uint8_t> graph, model;
    hcNode(graph, "Conv", {"x", "s.pre.weight", preBias}, "y", "pre", {});
    for (const auto& [name, dims] : inits) hcInit(graph, name, name == "s.e1.conv.weight" ? type : 1, dims, nullptr, 0);
    gsPutVarintField(model, 1, 8);
    gsPutBytes(model, 7, graph.data(), graph.size());
    test::spit(path, std::string(model.begin(), model.end()));
    return path;
  }
};

// The unchanged model passes with an empty reason. Each case then breaks one thing on a fresh M4b
// and must get its own reason.
TEST(ConvBackend, AcceptanceTestReadsNamesAndShapes) {
  const std::string dir = test::scratchDir("m4b");
  EXPECT_TRUE(ConvBackend::graphSupported(M4b().write(dir + "/ok.onnx")));
  EXPECT_EQ(ConvBackend::refusalReason(dir + "/ok.onnx"), "");

  struct Case {
    const char* what;
    std::function<void(M4b&)> change;
    std::string reason;
  };
  // Most tensors are named with exact dims. The pre weight and grid32 are reported "absent or
  // ambiguous", and adding another tensor of the same shape under any name triggers that. The pre
  // bias is found only through the pre Conv's third input. A non-float weight reads like a wrong
  // shape.
  const std::vector<Case> cases = {
      {"named weight missing", [](M4b& g) { g.drop("s.tile.3.weight"); }, "s.tile.3.weight (3,32,3,3) absent or wrong shape"},
      {"named weight reshaped", [](M4b& g) { g.set("s.feather", {1, 1, 208, 256}); }, "s.feather (1,1,256,208) absent or wrong shape"},
      {"not float32", [](M4b& g) { g.type = 10; }, "s.e1.conv.weight (144,96,3,3) absent or wrong shape"},
      {"bias of the wrong size", [](M4b& g) { g.set("s.occ.bias", {48}); }, "s.occ.bias (1) absent or wrong shape"},
      {"no pre weight", [](M4b& g) { g.drop("s.pre.weight"); }, "pre weight (96,85,1,1) absent or ambiguous"},
      {"two pre weights", [](M4b& g) { g.inits.push_back({"other", {96, 85, 1, 1}}); }, "pre weight (96,85,1,1) absent or ambiguous"},
      {"pre bias not an initializer", [](M4b& g) { g.preBias = "computed"; }, "pre bias (96) absent"},
      {"two grids", [](M4b& g) { g.inits.push_back({"g2", {1, 1, 32, 32, 2}}); }, "grid32 (1,1,32,32,2) absent or ambiguous"},
      {"no basis", [](M4b& g) { g.drop("/basis"); }, "basis (64,196608) absent or ambiguous"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    M4b g;
    c.change(g);
    const std::string path = g.write(dir + "/case.onnx");
    EXPECT_FALSE(ConvBackend::graphSupported(path));
    EXPECT_EQ(ConvBackend::refusalReason(path), c.reason);
  }
  // Unreadable or malformed models are just not supported.
  test::spit(dir + "/bad.onnx", std::string("\x3a\xff", 2));
  // A two-byte file that does not parse and a path that does not exist both give false rather than
  // throwing.
  EXPECT_FALSE(ConvBackend::graphSupported(dir + "/bad.onnx"));
  EXPECT_FALSE(ConvBackend::graphSupported(dir + "/missing.onnx"));
}

// create applies the same acceptance test first. The tiny director fails on the first tensor
// checked, and its reason is quoted in the message. A graph that passes still throws, because this
// build has no kernel.
TEST(ConvBackend, CreateRefusesOtherGraphsAndIsNotBuiltHere) {
  const std::string dir = test::scratchDir("m4b");
  try {
    ConvBackend::create(test::forged("tiny/model_render.onnx"), 1);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "le_conv: this graph is not the fused m4b topology this kernel implements (s.e0.conv.weight "
                 "(96,96,3,3) absent or wrong shape) — use ORT for it");
  }
  try {
    ConvBackend::create(M4b().write(dir + "/ok.onnx"), 1);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("not built on this platform"));
  }
}

// The render director is replaced by the m4b shapes model, which passes the acceptance test, so
// the throw comes from the bundle's crop of 64.
TEST(Renderer, NeonOnAnM4bGraphNeedsCrop512) {
  const std::string dir = copyOf("tiny");
  M4b().write(dir + "/model_render.onnx");
  Bundle b(dir);
  try {
    Renderer r(b.m, *b.id, "render", 1, "neon");
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "le_conv: only crop=512 m4b bundles");
  }
}

// Without the kernels in this library, "neon" on a graph they would accept is a
// wish ORT can serve: one line, then ORT exactly as on a refused graph. The
// graph passes the prior through; its m4b tensors are declared, not used.
TEST(Renderer, NeonNotBuiltHereRendersThroughOrt) {
  // Builds a crop-512 bundle whose m4b director copies P_rgb to rgb, with the lip template
  // removed.
  const std::string dir = copyOf("tiny");
  fs::remove(dir + "/lip_template.v1.json");
  std::string manifest = test::slurp(dir + "/manifest.json");
  const size_t at = manifest.find("\"crop\": 64");
  ASSERT_NE(at, std::string::npos);
  // Raises the manifest crop to 512, past the check that refuses crop 64 in
  // NeonOnAnM4bGraphNeedsCrop512.
  test::spit(dir + "/manifest.json", manifest.replace(at, 11, "\"crop\": 512"));
  const size_t frame = size_t(3) * 512 * 512;
  // Six frames at the new crop, each one value throughout, so an output can be traced to its
  // frame.
  std::vector<uint16_t> P(6 * frame);
  for (size_t i = 0; i < P.size(); ++i) P[i] = uint16_t(0x3800 + (i / frame));  // 0.5 + a step per frame
  test::spit(dir + "/P.f16", std::string(reinterpret_cast<const char*>(P.data()), P.size() * 2));
  {
    M4b g;
    const std::string path = g.write(dir + "/model_m4b.onnx");
    std::vector<uint8_t> model = readModelFile(path), out;
    // Keeps only GraphProto initializers (field 5) whose TensorProto name (field 8) does not start
    // with "s.pre.". The original node and the data-less pre tensors are dropped.
    gsEditGraphs(GsSlice(model), out, [](GsSlice graph, std::vector<uint8_t>& gb) {
      GsReader r(graph);
      GsField f;
      while (r.next(f))
        if (f.number == 5 && gsFirstStr(f.payload, 8).rfind("s.pre.", 0) != 0) gsPutRaw(gb, f.raw);
      // The pre convolution names its bias; the runtime folds it at load, so it gets data.
      const std::vector<float> w(96 * 85, 0.01f), bias(96, 0.5f), x(85, 1.0f);
      hcInit(gb, "s.pre.weight", 1, {96, 85, 1, 1}, w.data(), w.size() * sizeof(float));
      hcInit(gb, "s.pre.bias", 1, {96}, bias.data(), bias.size() * sizeof(float));
      hcInit(gb, "pre_x", 1, {1, 85, 1, 1}, x.data(), x.size() * sizeof(float));
      hcNode(gb, "Conv", {"pre_x", "s.pre.weight", "s.pre.bias"}, "pre_out", "pre", {});
      // rgb is P_rgb unchanged, so the rendered crop equals the prior frame.
      hcNode(gb, "Identity", {"P_rgb"}, "rgb", "/pass", {});
      const int64_t pooled[4] = {1, 64, 32, 32}, image[4] = {1, 3, 512, 512}, kp[3] = {1, 21, 3};
      gsPutTensorValueInfo(gb, 11, "pooled64", pooled, 4);
      gsPutTensorValueInfo(gb, 11, "P_rgb", image, 4);
      gsPutTensorValueInfo(gb, 11, "kp_driving", kp, 3);
      gsPutTensorValueInfo(gb, 11, "kp_source", kp, 3);
      gsPutTensorValueInfo(gb, 12, "rgb", image, 4);
    });
    // The edited model has no opset import, so opset 17 for the default domain is appended after
    // the edit.
    gsPutOpsetImport(out, "", 17);
    test::spit(path, std::string(out.begin(), out.end()));
    // The edit must keep the graph acceptable, or the test would exercise the refusal instead.
    ASSERT_TRUE(ConvBackend::graphSupported(path));
  }
  Bundle b(dir);
  const Frames f = driveFrames(b.m, {3});
  const std::string line =
      "[le] NEON backend NOT built in this library: m4b is the fused m4b graph, but there is no kernel to run it; "
      "using ORT\n";
  // The switch is set in both iterations, so the empty ep reaches the same NEON request through
  // it. Both iterations must log the not-built line and render through ORT.
  for (const char* ep : {"neon", ""}) {
    SCOPED_TRACE(ep);
    test::ScopedEnv env("LE_CONV_BACKEND", "neon");
    testing::internal::CaptureStderr();
    Renderer r(b.m, *b.id, "m4b", 1, ep);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(line));
    EXPECT_STREQ(r.ep(), "cpu");
    EXPECT_STREQ(r.backend(), "ort");
    const float* out = r.render(f.si.data(), f.xs.data(), f.xd.data(), 1);
    // The first float must match the source frame's first half, and the last, at 3×512×512 − 1,
    // must equal the first, since each frame is constant.
    EXPECT_EQ(out[0], halfRows(dir + "/P.f16", {f.si[0]}, frame)[0]);
    EXPECT_EQ(out[frame - 1], out[0]);
  }
}

// ---- custom nodes of the bundle's own graph -----------------------------------------

// An int8 convolution ahead of the GridSample: the rewritten sampler learns its
// input's shape from the custom node (or declares none), so the Slice after it
// loads; ORT on the unmodified file is the oracle.
TEST(Renderer, Int8ConvolutionAheadOfTheGridSample) {
  Bundle b(test::tinyWithoutLips());
  const std::string path = b.m.modelPath("int8");
  // Writes the custom-node director at the path the bundle resolves for "int8", with no cone.
  test::writeInt8Director(path, false);
  testing::internal::CaptureStderr();
  Renderer r(b.m, *b.id, "int8", 1, "");
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("[le] std GridSample -> com.vantoral::GridSampleFast load-time rewrite: 1 node(s) (int8)\n"));
  // The oracle takes the bytes so that the int8 op gets registered; the path constructor's plain
  // options could not load this file.
  test::expectRendersLikeOracle(r, b, test::Oracle(readModelFile(path)), {0, 3, 5});
}

// ---- the graph's inputs -------------------------------------------------------------

TEST(Renderer, HostKeypointContract) {
  // kp22 declares 22 keypoint rows and must be refused at construction with the full contract
  // message. sym leaves the row count symbolic, must load, and is fed 21 rows.
  const std::string dir = copyOf("tiny");
  fs::remove(dir + "/lip_template.v1.json");  // compared with the director's own alpha
  fs::copy_file(test::forged("graphs/kp22.onnx"), dir + "/model_kp22.onnx");
  fs::copy_file(test::forged("graphs/kp_symbolic.onnx"), dir + "/model_sym.onnx");
  Bundle b(dir);
  try {
    Renderer r(b.m, *b.id, "kp22", 1, "");
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Renderer: HOST KEYPOINT CONTRACT MISMATCH on " + b.m.modelPath("kp22") +
                  " — the graph declares kp_driving with 22 keypoint rows, and this renderer feeds 21 "
                  "(le::kHostKpRows, le/le.h). That is the recipe_v4 / kd_v4 shape: row 21 is the WIDTH ROW (wn, "
                  "seal, 0), fed from the a2x encoder's second output. This engine has no width feed (see "
                  "le_a2x_width / le_a2x_pull_wn in le/le_a2x.h, which nothing on this path calls yet), so it "
                  "cannot drive this director. REFUSING AT LOAD rather than dying inside ORT at the first Run. This "
                  "build must not have been published to a host that links this renderer: "
                  "training/recipe/host_kp_contract.py is the publish gate that exists to prevent it.");
  }
  // Symbolic rows load and are fed 21 rows.
  Renderer r(b.m, *b.id, "sym", 1, "");
  const Frames f = driveFrames(b.m, {4});
  // The symbolic graph is compared with the render director's oracle, so the two files must give
  // the same crops.
  const std::vector<float> want = directorOracle(b, "render", f);
  const float* got = r.render(f.si.data(), f.xs.data(), f.xd.data(), 1);
  EXPECT_LE(maxAbsDiff(got, want.data(), want.size()), kRoundOff);
}

// The feat-synth director takes fs_red, pooled, kd and ks instead of the warp prior. An fs_red row
// is kFsRed = 64×64×64 = 262144 halves.
TEST(Renderer, FeatSynthDirector) {
  Bundle b(test::tinyWithoutLips());
  Renderer r(b.m, *b.id, "fs", 1, "");
  ASSERT_EQ(r.batch(), 1);
  const Frames f = driveFrames(b.m, {7});
  std::vector<float> fsRed = halfRows(b.m.dir + "/fs_red.f16", f.si, kFsRed);
  std::vector<float> pooled = halfRows(b.m.dir + "/pooled64.f16", f.si, kPooled);
  std::vector<float> xd = f.xd, xs = f.xs;
  const std::vector<float> want = oracle(b.m.modelPath("fs"), {{"fs_red", {&fsRed, {1, 64, 64, 64}}},
                                                               {"pooled", {&pooled, {1, 64, 32, 32}}},
                                                               {"kd", {&xd, {1, 21, 3}}},
                                                               {"ks", {&xs, {1, 21, 3}}}});
  const float* got = r.render(f.si.data(), f.xs.data(), f.xd.data(), 1);
  EXPECT_LE(maxAbsDiff(got, want.data(), want.size()), kRoundOff);
}

// The usage counters tell the three ways a frame is rendered apart; a refused
// call renders nothing and counts nothing.
TEST(Renderer, CountsEachFrameByHowItWasRendered) {
  using usage::Counter;
  Bundle b(test::tinyWithoutLips());
  struct Case {
    const char* key;
    const char* warpNode;  // LE_WARP_NODE: the warp node takes the cone, nothing is left to hoist
    int n;
    Counter counted;
  };
  const Counter kinds[] = {Counter::framesRenderedPlain, Counter::framesRenderedHoisted,
                           Counter::framesRenderedBatch};
  // render counts as hoisted unless LE_WARP_NODE is set. fs counts as plain and b4 as batch, with
  // b4 rendered at n = 3 of its 4 slots.
  for (const Case& c : {Case{"render", nullptr, 1, Counter::framesRenderedHoisted},
                        Case{"render", "1", 1, Counter::framesRenderedPlain},
                        Case{"fs", nullptr, 1, Counter::framesRenderedPlain},
                        Case{"b4", nullptr, 3, Counter::framesRenderedBatch}}) {
    SCOPED_TRACE(std::string(c.key) + (c.warpNode ? " with the warp node" : ""));
    test::ScopedEnv warp("LE_WARP_NODE", c.warpNode);
    testing::internal::CaptureStderr();
    Renderer r(b.m, *b.id, c.key, 1, "");
    // Discards the construction log so it stays out of the test output.
    testing::internal::GetCapturedStderr();
    uint64_t before[3];
    // The counters are process-wide, so deltas are taken from values read after construction. Two
    // renders of n frames must add 2n to the expected counter (6 for b4) and nothing elsewhere,
    // and the refused n = 0 adds nothing either.
    for (int k = 0; k < 3; ++k) before[k] = usage::value(kinds[k]);
    const Frames f = driveFrames(b.m, {0, 1, 2});
    for (int run = 0; run < 2; ++run) r.render(f.si.data(), f.xs.data(), f.xd.data(), c.n);
    EXPECT_THROW(r.render(f.si.data(), f.xs.data(), f.xd.data(), 0), std::runtime_error);
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(usage::value(kinds[k]) - before[k], kinds[k] == c.counted ? 2u * c.n : 0u) << "counter " << k;
  }
}

TEST(Renderer, RefusesBundlesWithoutTheTablesItsGraphReads) {
  {
    // A feat-synth graph on a bundle that carries no fs_red.
    const std::string dir = copyOf("tiny_canonical");
    fs::copy_file(test::forged("graphs/featsynth.onnx"), dir + "/model_fs.onnx");
    Bundle b(dir);
    try {
      Renderer r(b.m, *b.id, "fs", 1, "");
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "FeatSynth graph but bundle lacks fs_red.f16");
    }
  }
  {
    // A warp-prior graph on a bundle whose only prior source is fs_red.
    const std::string dir = copyOf("tiny");
    // With P.f16 gone, the tiny bundle has no prior source left, and the render graph must be
    // refused before any session exists.
    fs::remove(dir + "/P.f16");
    Bundle b(dir);
    try {
      Renderer r(b.m, *b.id, "render", 1, "");
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   "m4b graph (P_rgb input) but this bundle carries no warp prior: neither P.f16, nor fs_red.f16, "
                   "nor a P_hevc.mov to play in place is present, so le::Identity mapped NOTHING and "
                   "Identity::P(si) would be an offset from a null pointer — a SEGFAULT on the first frame, not a "
                   "refusal. REFUSING to create a session.");
    }
  }
  {
    // A key with no model file fails at opening, naming the resolved path.
    Bundle b(test::tinyWithoutLips());
    try {
      Renderer r(b.m, *b.id, "nope", 1, "");
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Renderer: cannot open " + b.m.modelPath("nope"));
    }
  }
}

// ---- switches -----------------------------------------------------------------------

TEST(Renderer, GridSampleSwitches) {
  // The baked graph has the custom sampler in the file, so it must be refused under LE_GS_FAST=0.
  // The standard graph loads unrewritten under either switch, and both runs must match one oracle
  // on frame 1.
  const std::string dir = copyOf("tiny");
  fs::remove(dir + "/lip_template.v1.json");  // compared with the director's own alpha
  fs::copy_file(test::forged("graphs/gs_baked.onnx"), dir + "/model_baked.onnx");
  Bundle b(dir);
  const Frames f = driveFrames(b.m, {1});
  const std::vector<float> want = directorOracle(b, "render", f);
  {
    test::ScopedEnv off("LE_GS_FAST", "0");
    try {
      Renderer r(b.m, *b.id, "baked", 1, "");
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Renderer: LE_GS_FAST=0 (or VANTORAL_LUMARIN2_GRIDSAMPLE_FAST=0, which sets it) was asked for, but " +
                    b.m.modelPath("baked") +
                    " has com.vantoral::GridSampleFast BAKED INTO THE GRAPH. That flag disables the custom-op "
                    "registration, so there would be no kernel to bind and this session would die inside ORT with "
                    "'GridSampleFast(-1) is not a registered function/op'. There is no standard-GridSample arm on "
                    "this bundle to measure: the artifact itself is non-standard. Run the A/B on a STANDARD-ONNX "
                    "bundle (the shipping format since INFERENCE_STANDARDIZATION.md #1), or unset the flag to load "
                    "this one.");
    }
    // A standard graph loads as it is and runs ORT's own GridSample.
    testing::internal::CaptureStderr();
    Renderer r(b.m, *b.id, "render", 1, "");
    EXPECT_THAT(testing::internal::GetCapturedStderr(), Not(HasSubstr("GridSampleFast")));
    const float* got = r.render(f.si.data(), f.xs.data(), f.xd.data(), 1);
    EXPECT_LE(maxAbsDiff(got, want.data(), want.size()), kRoundOff);
  }
  {
    test::ScopedEnv off("LE_GS_REWRITE", "0");
    testing::internal::CaptureStderr();
    Renderer r(b.m, *b.id, "render", 1, "");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("[le] LE_GS_REWRITE=0: load-time std GridSample -> com.vantoral::GridSampleFast "
                               "rewrite DISABLED (render); the custom op is still registered, so a baked bundle "
                               "loads and runs its baked kernel. A standard bundle now runs ORT's own "
                               "GridSample.\n"));
    EXPECT_THAT(log, Not(HasSubstr("GridSampleFast load-time rewrite: ")));
    const float* got = r.render(f.si.data(), f.xs.data(), f.xd.data(), 1);
    EXPECT_LE(maxAbsDiff(got, want.data(), want.size()), kRoundOff);
  }
}

TEST(Renderer, ComposeAlphaLines) {
  {
    // This bundle has no lip template, so loading warns about the ellipse.
    Bundle b(test::forged("tiny_canonical"));  // no lip template
    testing::internal::CaptureStderr();
    Renderer r(b.m, *b.id, "render", 1, "");
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("[le] !!! compose alpha: ELLIPSE (render) — this bundle carries no lip_template.v1.json, "
                          "so the director generates the over-covering elliptical region the contour replaces. "
                          "BACKFILL IT: models/lumarin-2/tools/carry_lip_template_fleet.py\n"));
  }
  {
    // This bundle carries a template, so the contour is bound, and no ellipse line may appear.
    Bundle b(test::forged("tiny"));  // carries one
    testing::internal::CaptureStderr();
    Renderer r(b.m, *b.id, "render", 1, "");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("[le] compose alpha: LIP CONTOUR (render) — Min(a, lip_delivery) bound at load, 20 "
                               "verts, feather 2.0 px; the graph's ellipse is not reachable in this session\n"));
    EXPECT_THAT(log, Not(HasSubstr("compose alpha: ELLIPSE")));
  }
}

// With LE_ORT_PROFILE set to a prefix, destroying the renderer prints the profile file's path
// after the tag. Only destruction is captured. The path must start with the prefix and exist.
TEST(Renderer, ProfileFileNamedAtTheEnd) {
  Bundle b(test::tinyWithoutLips());
  const std::string prefix = test::scratchDir("profile") + "/director";
  test::ScopedEnv env("LE_ORT_PROFILE", prefix.c_str());
  auto r = std::make_unique<Renderer>(b.m, *b.id, "render", 1, "");
  const Frames f = driveFrames(b.m, {0});
  r->render(f.si.data(), f.xs.data(), f.xd.data(), 1);
  testing::internal::CaptureStderr();
  r.reset();
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string tag = "[le_ort_profile] ";
  const size_t at = log.find(tag);
  ASSERT_NE(at, std::string::npos) << log;
  // The path runs from the end of the tag to the next newline.
  const std::string file = log.substr(at + tag.size(), log.find('\n', at) - at - tag.size());
  EXPECT_EQ(file.rfind(prefix, 0), 0u) << file;
  EXPECT_TRUE(fs::exists(file)) << file;
}

// ---- the warp prior played from video -----------------------------------------------

TEST(Renderer, PriorPlayedFromVideoRendersLikeTheMappedPrior) {
  // tiny_canonical plays its prior from video, not a memory map, as the priorBackend check
  // asserts. Both bundles render the same drive rows.
  Bundle mapped(test::tinyWithoutLips());
  Bundle played(test::forged("tiny_canonical"));
  ASSERT_EQ(played.id->priorBackend().rfind("mmap", 0), std::string::npos);
  for (const char* key : {"render", "b4"}) {
    SCOPED_TRACE(key);
    Renderer a(mapped.m, *mapped.id, key, 1, "");
    Renderer v(played.m, *played.id, key, 1, "");
    // A ping-pong walk, a repeat and a jump: the cursor serves them all.
    for (const std::vector<int>& rows : {std::vector<int>{0, 1, 2, 3}, {5, 4, 4, 0}, {9, 3, 7, 2}}) {
      // n is the director's batch, 1 for render and 4 for b4, so only the first n rows of each
      // list are used.
      const int n = a.batch();
      const Frames f = driveFrames(mapped.m, std::vector<int>(rows.begin(), rows.begin() + n));
      const float* x = a.render(f.si.data(), f.xs.data(), f.xd.data(), n);
      // The tolerance below works out to 2/255 × 1.5625 ≈ 0.01225, plus kRoundOff.
      const float* y = v.render(f.si.data(), f.xs.data(), f.xd.data(), n);
      // The lossless 4:4:4 prior decodes to within 2 levels of P.f16 after the
      // reader's integer colour conversion; the director's Catmull-Rom warp
      // can grow that by its 1.5625 weight sum.
      EXPECT_LE(maxAbsDiff(x, y, size_t(n) * 3 * 64 * 64), 2.0f / 255 * 1.5625f + kRoundOff);
    }
  }
}

}  // namespace
}  // namespace le
