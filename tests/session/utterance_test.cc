// The utterance session through its C calls: the forged tiny bundle as the
// context, the forged a2x models as the motion directory.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "le/le.h"
#include "tests/session/utt_testing.h"
#include "tests/support/support.h"

namespace {

using le::test::forged;
constexpr uint32_t kNoSeq = 0xFFFFFFFFu;

// Every test here uses the short-window feature models; the feature sessions
// are shared by the whole process, so the choice is made once.
class UttEnv : public ::testing::Environment {
 public:
  void SetUp() override { setenv("W2V_ONNX", forged("w2v/window/w2v.onnx").c_str(), 1); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new UttEnv);

std::vector<int16_t> speech(double seconds) { return le::test::speechPcm(seconds); }

struct Frame {
  le_utt_frame_info info;
};

// The harness with the checks every frame of these tests must satisfy.
class Session : public le::test::UttHarness {
 public:
  explicit Session(le_utt_opts opts, const std::string& motion = forged("a2x"))
      : UttHarness(forged("tiny"), opts, motion) {}

  le_utt_frame_info next() {
    le_utt_frame_info info = pull();
    if (any_) {
      EXPECT_GT(info.frame_no, last_.frame_no) << "frame_no must increase";
    }
    if (info.kind == 1) {
      EXPECT_NE(info.seq, kNoSeq);
    } else {
      EXPECT_EQ(info.seq, kNoSeq) << "idle and ramp frames carry no seq";
    }
    EXPECT_LT(info.driver_index, 6u);
    last_ = info;
    any_ = true;
    return info;
  }

 private:
  le_utt_frame_info last_{};
  bool any_ = false;
};

le_utt_opts defaults() {
  le_utt_opts o{};
  o.steady_model = "-";
  return o;
}

// Pulls one whole utterance: frames until the first speech frame, the speech
// frames (seq 0, 1, 2, ...), the ramp, and the first idle frame after it.
struct Utterance {
  int leadingIdle = 0, speech = 0, ramp = 0;
  le_utt_frame_info lastSpeech{};
};
Utterance pullUtterance(Session& s) {
  Utterance u;
  le_utt_frame_info f = s.next();
  while (f.kind == 0) {
    ++u.leadingIdle;
    f = s.next();
  }
  while (f.kind == 1) {
    EXPECT_EQ(f.seq, static_cast<uint32_t>(u.speech)) << "speech frames come in order";
    if (u.speech > 0) {
      EXPECT_EQ(f.driver_index, (u.lastSpeech.driver_index + 1) % 6) << "the driver walks on";
    }
    u.lastSpeech = f;
    ++u.speech;
    f = s.next();
  }
  uint32_t expectIdx = (u.lastSpeech.driver_index + 1) % 6;
  while (f.kind == 2) {
    EXPECT_EQ(f.driver_index, expectIdx) << "the ramp continues the walk";
    expectIdx = (expectIdx + 1) % 6;
    ++u.ramp;
    f = s.next();
  }
  EXPECT_EQ(f.kind, 0u) << "idle after the ramp";
  EXPECT_EQ(f.driver_index, expectIdx) << "idle continues where the ramp ended";
  return u;
}

TEST(Utterance, ArgumentErrors) {
  EXPECT_EQ(le_utt_create(nullptr, nullptr), nullptr);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_create: NULL ctx/opts");
  le_ctx* ctx = le_create(forged("tiny").c_str(), "render", 1, nullptr);
  ASSERT_NE(ctx, nullptr) << le_last_error();
  le_utt_opts o{};
  EXPECT_EQ(le_utt_create(ctx, &o), nullptr);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_create: opts.motion_dir required");
  le_destroy(ctx);

  int16_t pcm[4] = {0};
  uint8_t px[3] = {0};
  EXPECT_EQ(le_utt_push_audio(nullptr, pcm, 4), 0);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_push_audio: bad args");
  EXPECT_EQ(le_utt_pull_frame(nullptr, px, sizeof px, nullptr), 0);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_pull_frame: bad args");
  EXPECT_EQ(le_utt_ready(nullptr), -1);
  EXPECT_EQ(le_utt_frames_available(nullptr), 0);
  le_utt_end_utterance(nullptr);
  le_utt_interrupt(nullptr);
  le_utt_destroy(nullptr);
}

// While a session lives its context is its alone (its threads render and
// paste through it); once the session is gone the context serves the host,
// or the next session, again.
TEST(Utterance, ASessionHasItsContextToItself) {
  le_ctx* ctx = le_create(forged("tiny").c_str(), "render", 1, nullptr);
  ASSERT_NE(ctx, nullptr) << le_last_error();
  le_utt_opts bad{};
  EXPECT_EQ(le_utt_create(ctx, &bad), nullptr);  // a create that fails lends nothing
  const std::string motion = forged("a2x");
  le_utt_opts o = defaults();
  o.motion_dir = motion.c_str();
  le_utt* u = le_utt_create(ctx, &o);
  ASSERT_NE(u, nullptr) << le_utt_last_error();
  EXPECT_EQ(le_utt_create(ctx, &o), nullptr);
  EXPECT_STREQ(le_utt_last_error(),
               "le_utt_create: this context already serves an utterance session, and one session at a time renders "
               "through a context — give the other session a context of its own");

  const std::string lent =
      ": this context is lent to an utterance session, which renders and pastes through it — use a context of its "
      "own";
  float kp[63] = {0};
  std::vector<float> crop(64 * 64 * 3, 0.5f);
  std::vector<uint8_t> rgb(160 * 96 * 4);
  EXPECT_EQ(le_render_kp_crop(ctx, 0, kp, kp), nullptr);
  EXPECT_EQ(le_last_error(), "le_render_kp_crop" + lent);
  EXPECT_EQ(le_render_drive_rgba(ctx, 0, rgb.data(), rgb.size()), 0);
  EXPECT_EQ(le_last_error(), "le_render_kp_crop" + lent);
  EXPECT_EQ(le_paste_crop(ctx, 0, crop.data(), rgb.data(), rgb.size()), 0);
  EXPECT_EQ(le_last_error(), "le_paste_crop" + lent);
  EXPECT_EQ(le_target_frame(ctx, 0), nullptr);
  EXPECT_EQ(le_last_error(), "le_target_frame" + lent);

  le_utt_destroy(u);
  EXPECT_NE(le_render_kp_crop(ctx, 0, kp, kp), nullptr) << le_last_error();
  u = le_utt_create(ctx, &o);
  EXPECT_NE(u, nullptr) << le_utt_last_error();
  le_utt_destroy(u);
  le_destroy(ctx);
}

TEST(Utterance, IdleFramesWalkTheDriverAndShortBuffersKeepTheFrame) {
  Session s(defaults());
  le_utt_frame_info info{};
  // Wait for the first idle frame, then ask with a buffer one byte short.
  while (le_utt_frames_available(s.utt()) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(le_utt_pull_frame(s.utt(), s.pixels().data(), s.pixels().size() - 1, &info), 0);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_pull_frame: buffer too small");
  le_utt_frame_info first = s.next();
  EXPECT_EQ(first.frame_no, 0u) << "the refused frame is still the first one";
  EXPECT_EQ(first.kind, 0u);
  EXPECT_EQ(first.driver_index, 0u);
  for (uint32_t i = 1; i < 8; ++i) {
    le_utt_frame_info f = s.next();
    EXPECT_EQ(f.kind, 0u);
    EXPECT_EQ(f.driver_index, i % 6);
  }
}

TEST(Utterance, SpeechThenRampThenIdle) {
  Session s(defaults());
  ASSERT_EQ(s.waitReady(), 1) << le_utt_last_error();
  auto pcm = speech(1.2);
  s.push(pcm);
  le_utt_end_utterance(s.utt());
  Utterance u = pullUtterance(s);
  EXPECT_EQ(u.speech, 30) << "1.2 s of audio is 30 frames";
  EXPECT_EQ(u.ramp, 6) << "the default end ramp";

  le_utt_stats st{};
  le_utt_get_stats(s.utt(), &st);
  EXPECT_EQ(st.utterances, 1u);
  EXPECT_EQ(st.speech_frames, 30u);
  EXPECT_GT(st.render_ms, 0.0);
  EXPECT_GT(st.first_latency_ms, 0.0);
  char text[256];
  uint64_t failures = 99;
  EXPECT_EQ(le_utt_render_status(s.utt(), text, sizeof text, &failures), 0);
  EXPECT_EQ(failures, 0u) << text;

  // A second utterance starts again at seq 0.
  s.push(pcm);
  le_utt_end_utterance(s.utt());
  EXPECT_EQ(pullUtterance(s).speech, 30);
}

// Inline or pipelined paste, plain or hybrid eager: the same utterance.
TEST(Utterance, EveryPipelineShapeDeliversTheWholeUtterance) {
  struct Case {
    const char* pipeline;
    const char* hybrid;
  } cases[] = {{"0", "0"}, {"1", "0"}, {"0", "1"}, {"1", "1"}};
  for (const Case& c : cases) {
    le::test::ScopedEnv pipe("LE_UTT_PIPELINE_PASTE", c.pipeline), hybrid("LE_UTT_HYBRID", c.hybrid);
    Session s(defaults());
    ASSERT_EQ(s.waitReady(), 1) << le_utt_last_error();
    s.push(speech(1.2));
    le_utt_end_utterance(s.utt());
    Utterance u = pullUtterance(s);
    EXPECT_EQ(u.speech, 30) << "pipeline " << c.pipeline << " hybrid " << c.hybrid;
    EXPECT_EQ(u.ramp, 6);
  }
}

TEST(Utterance, SilenceEndsTheUtteranceUnlessDisabled) {
  {
    Session s(defaults());  // silence_s 0: 0.6 s
    ASSERT_EQ(s.waitReady(), 1) << le_utt_last_error();
    s.push(speech(0.64));
    Utterance u = pullUtterance(s);  // never told that the utterance ended
    EXPECT_EQ(u.speech, 16);
    EXPECT_EQ(u.ramp, 6);
  }
  {
    le_utt_opts o = defaults();
    o.silence_s = -1;
    o.end_ramp = 2;
    Session s(o);
    ASSERT_EQ(s.waitReady(), 1) << le_utt_last_error();
    s.push(speech(2.0));
    // Without an end the engine releases whole blocks only; the session must
    // keep waiting however long the silence lasts.
    for (int i = 0; i < 8;) i += s.next().kind == 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    le_utt_stats st{};
    le_utt_get_stats(s.utt(), &st);
    EXPECT_NE(st.state, 3) << "no ramp without an end";
    EXPECT_NE(st.state, 0);
    le_utt_end_utterance(s.utt());
    le_utt_frame_info f = s.next();
    int speechLeft = 0, ramp = 0;
    while (f.kind != 0) {
      (f.kind == 1 ? speechLeft : ramp)++;
      f = s.next();
    }
    EXPECT_EQ(8 + speechLeft, 50);
    EXPECT_EQ(ramp, 2);
  }
}

TEST(Utterance, InterruptDropsQueuedFramesAndRampsBack) {
  le_utt_opts o = defaults();
  o.interrupt_ramp = 0;  // 4
  Session s(o);
  ASSERT_EQ(s.waitReady(), 1) << le_utt_last_error();
  s.push(speech(2.0));
  le_utt_end_utterance(s.utt());
  le_utt_frame_info f = s.next();
  while (f.kind != 1 || f.seq < 3) f = s.next();
  le_utt_interrupt(s.utt());
  EXPECT_EQ(le_utt_frames_available(s.utt()), 0);
  uint32_t idx = (f.driver_index + 1) % 6;
  for (int i = 0; i < 4; ++i) {
    le_utt_frame_info r = s.next();
    EXPECT_EQ(r.kind, 2u) << "ramp frame " << i << ", never a stale speech frame";
    EXPECT_EQ(r.driver_index, idx);
    idx = (idx + 1) % 6;
  }
  for (int i = 0; i < 10; ++i) {
    le_utt_frame_info r = s.next();
    EXPECT_EQ(r.kind, 0u) << "only idle frames until new audio";
    EXPECT_EQ(r.driver_index, idx);
    idx = (idx + 1) % 6;
  }
}

TEST(Utterance, ChunkRendererGivesTheSameFramesAsSingleFrames) {
  auto pcm = speech(1.2);
  std::vector<std::vector<uint8_t>> frames[2];
  for (int chunked = 0; chunked < 2; ++chunked) {
    le_utt_opts o = defaults();
    o.steady_model = chunked ? "b4" : "-";
    Session s(o);
    ASSERT_EQ(s.waitReady(), 1) << le_utt_last_error();
    s.push(pcm);
    le_utt_end_utterance(s.utt());
    le_utt_frame_info f = s.next();
    while (f.kind != 1) f = s.next();
    while (f.kind == 1) {
      frames[chunked].push_back(s.pixels());
      f = s.next();
    }
    char text[256];
    uint64_t failures = 0;
    le_utt_render_status(s.utt(), text, sizeof text, &failures);
    EXPECT_EQ(failures, 0u) << text;
  }
  ASSERT_EQ(frames[0].size(), frames[1].size());
  for (size_t i = 0; i < frames[0].size(); ++i) {
    int worst = 0;
    for (size_t k = 0; k < frames[0][i].size(); ++k)
      worst = std::max(worst, std::abs(frames[0][i][k] - frames[1][i][k]));
    EXPECT_LE(worst, 1) << "speech frame " << i;
  }
}

TEST(Utterance, MissingChunkModelIsNotedAndRenderingGoesOn) {
  le_utt_opts o = defaults();
  o.steady_model = nullptr;  // "b24_fp32", which the tiny bundle does not carry
  Session s(o);
  ASSERT_EQ(s.waitReady(), 1) << le_utt_last_error();
  char text[512];
  uint64_t failures = 0;
  EXPECT_EQ(le_utt_render_status(s.utt(), text, sizeof text, &failures), 0) << "not fatal";
  EXPECT_EQ(failures, 1u);
  EXPECT_EQ(std::string(text).rfind("ep=cpu warm-up: ", 0), 0u) << text;
  s.push(speech(0.4));
  le_utt_end_utterance(s.utt());
  EXPECT_EQ(pullUtterance(s).speech, 10);
}

// A motion directory without the a2x encoder is served by the motion generator.
TEST(Utterance, MotionGeneratorDrivesTheSessionToo) {
  Session s(defaults(), forged("motion"));
  ASSERT_EQ(s.waitReady(), 1) << le_utt_last_error();
  s.push(speech(1.2));
  le_utt_end_utterance(s.utt());
  Utterance u = pullUtterance(s);
  EXPECT_EQ(u.speech, 30);
  EXPECT_EQ(u.ramp, 6);
}

TEST(Utterance, WithoutAnEngineAudioIsDroppedAndIdleFlows) {
  Session s(defaults(), forged("tiny_canonical"));  // neither a2x nor motion generator members there
  EXPECT_EQ(s.waitReady(), -1);
  EXPECT_EQ(std::string(le_utt_last_error()),
            "le_motion_create: cannot open " + forged("tiny_canonical") + "/meta.json");
  s.push(speech(0.5));
  le_utt_end_utterance(s.utt());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(s.next().kind, 0u);
}

// A driver video that stops decoding has failed for good: the session reports
// that as fatal instead of going quiet with nothing to show.
TEST(Utterance, AFailedVideoIsAFatalFailureNotASilence) {
  const std::string dir = le::test::scratchDir("badvideo") + "/tiny";
  std::filesystem::copy(forged("tiny"), dir, std::filesystem::copy_options::recursive);
  const std::string bad = dir + "/target_frames/frame_000003.jpg";
  le::test::spit(bad, le::test::slurp(bad).substr(0, 100));
  le::test::UttHarness s(dir, defaults(), forged("a2x"));
  ASSERT_EQ(s.waitReady(), 1) << le_utt_last_error();
  char text[512] = {0};
  int status = 0;
  for (int i = 0; i < 6000 && status == 0; ++i) {
    le_utt_pull_frame(s.utt(), s.pixels().data(), s.pixels().size(), nullptr);
    status = le_utt_render_status(s.utt(), text, sizeof text, nullptr);
    if (status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, -1);
  EXPECT_EQ(std::string(text), "ep=cpu paste: le_driver: decode failed: " + bad);
}

TEST(Utterance, DestroyDuringSpeechJoinsEveryThread) {
  {
    // The feature models' sessions are shared by the process and outlive a
    // session: have them made before counting.
    Session warm(defaults());
    ASSERT_EQ(warm.waitReady(), 1) << le_utt_last_error();
  }
  const int before = le::test::threadCount();
  {
    Session s(defaults());
    ASSERT_EQ(s.waitReady(), 1) << le_utt_last_error();
    s.push(speech(3.0));
    le_utt_frame_info f = s.next();
    while (f.kind != 1) f = s.next();
  }
  EXPECT_EQ(le::test::threadCountAfterJoins(before), before);
}

}  // namespace
