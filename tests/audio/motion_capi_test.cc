// The le_motion_* calls: creation and its refusals, the provider choice, the
// lifecycle of an utterance, the source walk and the error boundary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "le/le.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using le::test::forged;
using le::test::slurp;
using le::test::spit;
using testing::HasSubstr;

// Each pulled frame row holds kKp floats of xs and as many of xd, so every output buffer below is
// sized frames * kKp.
constexpr int kKp = 63;

using Handle = std::unique_ptr<le_motion, decltype(&le_motion_destroy)>;

// Threads are fixed at 1 and the empty ep string selects the default provider; a refused create
// yields an empty Handle, with the reason left in le_motion_last_error.
Handle create(const std::string& dir, const char* ep = "") {
  return Handle(le_motion_create(dir.c_str(), 1, ep), &le_motion_destroy);
}

// Each caller gets its own scratch copy of the forged directory, so a case can delete or overwrite
// files without touching the shared forged one or the other cases.
std::string copyOf(const std::string& name) {
  const std::string dir = le::test::scratchDir("motion");
  fs::copy(forged(name), dir, fs::copy_options::recursive);
  return dir;
}

// Replaces meta.json whole, so every key the case wants kept must be written again.
void writeMeta(const std::string& dir, const std::string& text) { spit(dir + "/meta.json", text); }

// Keeps the first `bytes` bytes; a file already shorter stays as it was, since substr stops at the
// end.
void truncate(const std::string& path, size_t bytes) { spit(path, slurp(path).substr(0, bytes)); }

// A copy of the forged directory cut down to its first nt source frames.
std::string withFrames(int nt) {
  // nt and n_src are written equal because create refuses them when they differ (see the "n_src
  // differs" case).
  const std::string dir = copyOf("motion");
  writeMeta(dir, "{\"nt\": " + std::to_string(nt) + ", \"n_src\": " + std::to_string(nt) + ", \"n_emo\": 3}");
  // 63 floats of 4 bytes per driver frame; for nt 3 that is 3 * 63 * 4 = 756 bytes.
  truncate(dir + "/xs_target.bin", static_cast<size_t>(nt) * kKp * 4);
  // One 328-float record per source frame; for nt 3, 3 * 328 * 4 = 3936 bytes.
  truncate(dir + "/src_xs_info.bin", static_cast<size_t>(nt) * 328 * 4);
  return dir;
}

// Finishes `frames` frames of silence and returns the source index of each.
std::vector<int> walk(le_motion* m, int frames) {
  // 640 samples per frame and a whole number of frames, so the finished total is exactly `frames`.
  const std::vector<float> silence(static_cast<size_t>(frames) * 640, 0.0f);
  EXPECT_EQ(le_motion_push(m, silence.data(), static_cast<int>(silence.size())), 1);
  // Finishing first makes every frame, including the last ones, ready for a single pull.
  le_motion_finish(m);
  std::vector<int> idx(frames);
  std::vector<float> xs(static_cast<size_t>(frames) * kKp), xd(xs.size());
  EXPECT_EQ(le_motion_pull(m, idx.data(), xs.data(), xd.data(), frames), frames) << le_motion_last_error();
  return idx;
}

TEST(MotionCreate, RefusalsNameWhatIsWrong) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> alter;
    // Only the first "%s" is replaced, by the scratch directory of that case.
    std::string message;  // after "le_motion_create: "; "%s" stands for the directory
  } cases[] = {
      {"no meta", [](const std::string& d) { fs::remove(d + "/meta.json"); }, "cannot open %s/meta.json"},
      {"nt missing", [](const std::string& d) { writeMeta(d, R"({"n_src": 6, "n_emo": 3})"); },
       "meta.json: missing nt"},
      {"nt not a number", [](const std::string& d) { writeMeta(d, R"({"nt": "six", "n_src": 6, "n_emo": 3})"); },
       "meta.json: bad nt"},
      {"no emotion rows", [](const std::string& d) { writeMeta(d, R"({"nt": 6, "n_src": 6, "n_emo": 0})"); },
       "meta.json: bad n_emo"},
      {"bad s_bridge",
       [](const std::string& d) { writeMeta(d, R"({"nt": 6, "n_src": 6, "n_emo": 3, "s_bridge": x})"); },
       "meta.json: bad s_bridge"},
      {"n_src differs", [](const std::string& d) { writeMeta(d, R"({"nt": 6, "n_src": 5, "n_emo": 3})"); },
       "le_motion: n_src != nt unsupported"},
      {"emotion rows short", [](const std::string& d) { truncate(d + "/emo.bin", 23 * 4); },
       "%s/emo.bin: 23 floats, expected 24"},
      {"bounds with a partial float", [](const std::string& d) { spit(d + "/v_min_max.bin", std::string(10, '\0')); },
       "%s/v_min_max.bin: 2.5 floats, expected 530"},
      {"source records for other frames", [](const std::string& d) { truncate(d + "/src_xs_info.bin", 5 * 328 * 4); },
       "%s/src_xs_info.bin: 1640 floats, expected 1968"},
      {"no driver keypoints", [](const std::string& d) { fs::remove(d + "/xs_target.bin"); },
       "cannot open %s/xs_target.bin"},
      {"no stitcher", [](const std::string& d) { fs::remove(d + "/stitch.onnx"); }, "cannot open %s/stitch.onnx"},
      {"motion model without its inputs",
       [](const std::string& d) { fs::copy_file(d + "/stitch.onnx", d + "/lmdm.onnx", fs::copy_options::overwrite_existing); },
       "%s/lmdm.onnx: expected an input of 265 keypoint values and one of 80 x 1103 condition values"},
      {"source scale zero",
       [](const std::string& d) {
         // Float 258 of source record 0 holds the scale the expected message names; zeroing bytes
         // 1032 to 1035 sets it to 0.
         std::string b = slurp(d + "/src_xs_info.bin");
         std::memset(&b[258 * 4], 0, 4);
         spit(d + "/src_xs_info.bin", b);
       },
       "%s/src_xs_info.bin: source record 0 has scale 0.000000, which gives no expression gain"},
  };
  // Each case alters a fresh copy, so only one fault is present at a time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = copyOf("motion");
    c.alter(dir);
    EXPECT_FALSE(create(dir));
    std::string want = "le_motion_create: " + c.message;
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, dir);
    EXPECT_EQ(le_motion_last_error(), want);
  }
  // A null directory is refused before anything is read.
  EXPECT_EQ(le_motion_create(nullptr, 1, ""), nullptr);
  EXPECT_STREQ(le_motion_last_error(), "le_motion_create: NULL motion_dir");
}

// Only CoreML is a provider of its own; where the runtime has none the
// engine says so and serves from the CPU.
TEST(MotionCreate, ProviderIsTheCpuOrCoreMLWithAFallback) {
  // CoreML in either form is attempted, refused by this runtime and replaced by the CPU, so
  // creation still succeeds and only the log shows the fallback.
  for (const char* ep : {"coreml", "coreml:ane"}) {
    SCOPED_TRACE(ep);
    testing::internal::CaptureStderr();
    Handle m = create(forged("motion"), ep);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(m) << le_motion_last_error();
    EXPECT_THAT(log, HasSubstr("[le_motion] CoreML EP session refused: "));
    EXPECT_THAT(log, HasSubstr(" — falling back to the ORT CPU EP\n"));
    EXPECT_THAT(log, HasSubstr("[le_motion] motion generator ep=cpu (ORT CPU EP), nt=6, threads=1\n"));
  }
  // Any other non-empty name, "cpu" included, is refused outright rather than falling back.
  for (const char* ep : {"cuda", "cpu", "xnnpack"}) {
    SCOPED_TRACE(ep);
    EXPECT_FALSE(create(forged("motion"), ep));
    EXPECT_EQ(le_motion_last_error(), "le_motion_create: le_motion: unknown ep '" + std::string(ep) + "'");
  }
  // Zero threads and a null ep string are both accepted.
  EXPECT_TRUE(Handle(le_motion_create(forged("motion").c_str(), 0, nullptr), &le_motion_destroy));
}

TEST(MotionCapi, UtteranceLifecycle) {
  Handle h = create(forged("motion"));
  ASSERT_TRUE(h);
  le_motion* m = h.get();
  int idx[4];
  float xs[4 * kKp], xd[4 * kKp];
  EXPECT_EQ(le_motion_nt(m), 6);
  // The total is -1 until finish fixes the length of the utterance.
  EXPECT_EQ(le_motion_total(m), -1);
  EXPECT_EQ(le_motion_avail(m), 0);
  EXPECT_EQ(le_motion_pull(m, idx, xs, xd, 4), 0);  // nothing pushed yet
  EXPECT_STREQ(le_motion_last_error(), "");

  const std::vector<float> audio(641, 0.25f);
  ASSERT_EQ(le_motion_push(m, audio.data(), 641), 1);
  // A push of zero samples with a valid pointer is accepted while the utterance is open.
  EXPECT_EQ(le_motion_push(m, audio.data(), 0), 1);
  EXPECT_EQ(le_motion_total(m), -1);
  le_motion_finish(m);
  // A second finish changes nothing.
  le_motion_finish(m);
  // Frames round up: 641 / 640 gives one whole frame plus one sample, so 2.
  EXPECT_EQ(le_motion_total(m), 2);  // 641 samples: a whole frame and one sample
  EXPECT_EQ(le_motion_push(m, audio.data(), 1), 0);
  EXPECT_STREQ(le_motion_last_error(), "le_motion_push: bad args / already finished");
  EXPECT_EQ(le_motion_total(m), 2);
  EXPECT_EQ(le_motion_avail(m), 2);
  EXPECT_EQ(le_motion_pull(m, nullptr, xs, xd, 0), 0);
  EXPECT_EQ(le_motion_pull(m, nullptr, xs, xd, 4), 2);  // the index is optional
  // Frames already pulled are not handed out again.
  EXPECT_EQ(le_motion_pull(m, idx, xs, xd, 4), 0);
  EXPECT_EQ(le_motion_avail(m), 0);

  // Reset reopens the handle, starting the walk at source frame 3 going forward with looping.
  le_motion_reset(m, 3, 1, 1);
  EXPECT_EQ(le_motion_total(m), -1);
  EXPECT_EQ(le_motion_avail(m), 0);
  ASSERT_EQ(le_motion_push(m, audio.data(), 640), 1);
  le_motion_finish(m);
  EXPECT_EQ(le_motion_total(m), 1);
  ASSERT_EQ(le_motion_pull(m, idx, xs, xd, 4), 1);
  EXPECT_EQ(idx[0], 3);
  // The first frame of an utterance is its own reference: no expression yet.
  for (int i = 0; i < kKp; ++i) EXPECT_EQ(xd[i], xs[i]) << i;
}

// After a reset the handle serves an utterance exactly as a new one would:
// nothing of the last utterance, its reference expression included, is kept.
TEST(MotionCapi, ResetForgetsThePreviousUtterance) {
  // The raw float32 clip, read as bytes and copied into floats.
  const std::vector<float> clip = [] {
    const std::string b = slurp(forged("motion/oracle/clip.f32"));
    std::vector<float> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), b.size());
    return v;
  }();
  // 40000 samples taken from inside the clip, so they do not start with the clip's opening.
  std::vector<float> loud(clip.begin() + 20000, clip.begin() + 60000);
  auto utterance = [](le_motion* m, const std::vector<float>& audio) {
    EXPECT_EQ(le_motion_push(m, audio.data(), static_cast<int>(audio.size())), 1);
    le_motion_finish(m);
    const int n = le_motion_total(m);
    std::vector<float> xs(static_cast<size_t>(n) * kKp), xd(xs.size());
    std::vector<int> idx(n);
    EXPECT_EQ(le_motion_pull(m, idx.data(), xs.data(), xd.data(), n), n);
    return xd;
  };
  Handle used = create(forged("motion"));
  Handle fresh = create(forged("motion"));
  ASSERT_TRUE(used && fresh);
  // The used handle runs a full utterance first, so any state it kept would show up in the
  // comparison.
  utterance(used.get(), clip);
  le_motion_reset(used.get(), 0, 1, 1);
  // The driven rows must match exactly, not merely closely.
  EXPECT_EQ(utterance(used.get(), loud), utterance(fresh.get(), loud));
}

// With loop 1 the walk wraps from the last frame to the first; with loop 0 it reverses at either
// end. Example: nt 3, start 0, forward, bounce gives 0, 1, 2, 1, 0.
TEST(MotionCapi, SourceWalkLoopsOrBounces) {
  struct Case {
    int nt, start, direction, loop;
    std::vector<int> want;
  } cases[] = {
      {3, 0, 1, 0, {0, 1, 2, 1, 0, 1, 2, 1}},
      {3, 0, 1, 1, {0, 1, 2, 0, 1, 2, 0, 1}},
      {3, 9, -1, 1, {2, 1, 0, 2, 1, 0, 2, 1}},   // the start is clamped to the last frame
      {3, -4, -1, 0, {0, 1, 2, 1, 0, 1, 2, 1}},  // ... and to the first
      {2, 1, 1, 0, {1, 0, 1, 0, 1, 0, 1, 0}},
      {1, 0, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0}},    // one frame never walks off
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "nt " << c.nt << " start " << c.start << " dir " << c.direction << " loop "
                                    << c.loop);
    // The directory is cut to nt frames, so the walk turns at nt - 1.
    Handle m = create(withFrames(c.nt));
    ASSERT_TRUE(m) << le_motion_last_error();
    le_motion_reset(m.get(), c.start, c.direction, c.loop);
    EXPECT_EQ(walk(m.get(), 8), c.want);
  }
}

TEST(MotionCapi, NullHandlesAndBadArgumentsFailCleanly) {
  float buf[kKp] = {};
  int idx[1];
  EXPECT_EQ(le_motion_push(nullptr, buf, 1), 0);
  EXPECT_STREQ(le_motion_last_error(), "le_motion_push: bad args / already finished");
  EXPECT_EQ(le_motion_avail(nullptr), 0);
  EXPECT_STREQ(le_motion_last_error(), "le_motion_avail: bad args");
  EXPECT_EQ(le_motion_pull(nullptr, idx, buf, buf, 1), 0);
  EXPECT_STREQ(le_motion_last_error(), "le_motion_pull: bad args");
  EXPECT_EQ(le_motion_total(nullptr), -1);
  EXPECT_EQ(le_motion_nt(nullptr), 0);
  // le_motion_total and le_motion_nt return their sentinels without touching the error, which
  // still names the earlier pull.
  EXPECT_STREQ(le_motion_last_error(), "le_motion_pull: bad args");  // accessors leave the last error alone
  // These void calls take a null handle without crashing.
  le_motion_finish(nullptr);
  le_motion_reset(nullptr, 0, 1, 1);
  le_motion_set_eager(nullptr, 3);
  le_motion_destroy(nullptr);

  Handle h = create(forged("motion"));
  ASSERT_TRUE(h);
  // A null pointer is refused even for zero samples, unlike the zero-length push with a buffer in
  // UtteranceLifecycle.
  EXPECT_EQ(le_motion_push(h.get(), nullptr, 0), 0);
  EXPECT_STREQ(le_motion_last_error(), "le_motion_push: bad args / already finished");
  EXPECT_EQ(le_motion_push(h.get(), buf, -1), 0);
  EXPECT_STREQ(le_motion_last_error(), "le_motion_push: bad args / already finished");
  // xs and xd are both required, while idx may be null.
  EXPECT_EQ(le_motion_pull(h.get(), idx, nullptr, buf, 1), 0);
  EXPECT_STREQ(le_motion_last_error(), "le_motion_pull: bad args");
  EXPECT_EQ(le_motion_pull(h.get(), idx, buf, nullptr, 1), 0);
  EXPECT_STREQ(le_motion_last_error(), "le_motion_pull: bad args");
}

// A network that fails at run time fails the call that ran it, with the
// call's name, and hands out nothing.
TEST(MotionCapi, InferenceFailuresAreReported) {
  const std::string dir = copyOf("motion");
  // The faulty student network still loads, so create succeeds and the failure only shows once
  // audio runs through it.
  fs::copy_file(dir + "/faults/hubert_student.onnx", dir + "/hubert_student.onnx", fs::copy_options::overwrite_existing);
  Handle m = create(dir);
  ASSERT_TRUE(m) << le_motion_last_error();
  const std::vector<float> audio(640 * 10, 0.1f);
  ASSERT_EQ(le_motion_push(m.get(), audio.data(), static_cast<int>(audio.size())), 1);
  le_motion_finish(m.get());
  // The network returns 1680 values where the engine expects 20480.
  const std::string why = "hubert_student.onnx output feat has 1680 values, expected 20480";
  // avail is what runs the network here: it reports 0 frames and records the failure under its own
  // name.
  EXPECT_EQ(le_motion_avail(m.get()), 0);
  EXPECT_EQ(le_motion_last_error(), "le_motion_avail: " + why);
  int idx[4];
  float xs[4 * kKp], xd[4 * kKp];
  // pull hits the same failure, hands out no frames and reports it under its own name.
  EXPECT_EQ(le_motion_pull(m.get(), idx, xs, xd, 4), 0);
  EXPECT_EQ(le_motion_last_error(), "le_motion_pull: " + why);
}

}  // namespace
