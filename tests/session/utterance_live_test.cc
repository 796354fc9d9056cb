// The utterance session in live use and under failure: engines that fail at
// every stage of their inference, utterances that follow each other before the
// previous one has finished rendering, and what the stage report counts.
// Failures are injected at the one place the engines run their models; the
// engines themselves are the real ones over the forged models.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "le/audio/a2x_runtime.h"
#include "le/le.h"
#include "tests/session/utt_testing.h"
#include "tests/support/support.h"

namespace {

using le::test::forged;

// Fails every run whose first input is `input`, from its `after`-th run on,
// for as long as it lives.
class InjectedRunFailure {
 public:
  InjectedRunFailure(std::string input, int after) {
    le::a2x::setRunFaultForTesting([input, after, seen = 0](const std::string& first) mutable -> std::string {
      if (first != input) return {};
      return seen++ >= after ? "injected Run failure" : "";
    });
  }
  ~InjectedRunFailure() { le::a2x::setRunFaultForTesting({}); }
  InjectedRunFailure(const InjectedRunFailure&) = delete;
  InjectedRunFailure& operator=(const InjectedRunFailure&) = delete;
};

le_utt_opts defaults() {
  le_utt_opts o{};
  o.steady_model = "-";
  return o;
}

struct Status {
  int code = 0;
  uint64_t failures = 0;
  std::string text;
};
Status status(le_utt* u) {
  Status s;
  char text[512];
  s.code = le_utt_render_status(u, text, sizeof text, &s.failures);
  s.text = text;
  return s;
}

int state(le_utt* u) {
  le_utt_stats st{};
  le_utt_get_stats(u, &st);
  return st.state;
}

// What the host saw of a run of utterances: each one's speech frames (their
// seq must count from 0 without a gap) and the ramp after it.
struct Seen {
  struct Utt {
    int speech = 0, ramp = 0;
  };
  std::vector<Utt> utts;
  int trailingIdle = 0;
  bool orderOk = true;

  void add(const le_utt_frame_info& f) {
    if (f.kind == 0) {
      ++trailingIdle;
      return;
    }
    const bool startsOne = utts.empty() || (f.kind == 1 && (utts.back().ramp > 0 || trailingIdle > 0));
    if (startsOne) utts.push_back({});
    trailingIdle = 0;
    Utt& u = utts.back();
    if (f.kind == 1) {
      if (u.ramp > 0 || f.seq != static_cast<uint32_t>(u.speech)) orderOk = false;
      ++u.speech;
    } else {
      ++u.ramp;
    }
  }
};

// The utterances seen, as (speech, ramp) frame counts, and their order.
void expectUtterances(const Seen& seen, const std::vector<std::pair<int, int>>& want) {
  ASSERT_EQ(seen.utts.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(seen.utts[k].speech, want[k].first) << "utterance " << k;
    EXPECT_EQ(seen.utts[k].ramp, want[k].second) << "utterance " << k;
  }
  EXPECT_TRUE(seen.orderOk);
}

// Pulls until `utterances` utterances have ramped back (or, having spoken
// nothing, ended) and idle frames follow.
Seen pullUtterances(le::test::UttHarness& s, size_t utterances) {
  Seen seen;
  for (int i = 0; i < 2000; ++i) {
    seen.add(s.pull());
    if (seen.utts.size() == utterances && seen.trailingIdle >= 3) break;
  }
  return seen;
}

// 1.2 s of speech, ended: the whole utterance must come out, 30 speech frames
// in order and the default ramp of 6.
void speaksWhole(le::test::UttHarness& s) {
  s.push(le::test::speechPcm(1.2));
  le_utt_end_utterance(s.utt());
  expectUtterances(pullUtterances(s, 1), {{30, 6}});
}

// ---- engine failures ---------------------------------------------------------

// A run fails in the middle of speech, at each stage of either engine: the
// utterance ends with the frames made so far (in order, then the ramp back),
// the failure is noted, idle frames follow, and the next utterance, with the
// fault gone, is whole again.
TEST(UtteranceLive, EngineFailureEndsTheUtteranceAndTheNextOneIsWhole) {
  struct Case {
    const char* engine;  // motion directory
    const char* input;   // first input of the failing model
    int after;           // its runs that succeed first
    int speech;          // speech frames delivered before the end, -1: any
  } cases[] = {
      {"a2x", "input_values", 0, 0},  // audio feature trunk
      {"a2x", "rows", 1, -1},         // feature head, second block
      {"a2x", "feat", 0, 0},          // encoder
      {"a2x", "ctx_t", 10, 10},       // decoder: one run per frame
      {"motion", "mel", 0, 0},        // speech-feature network
      {"motion", "kp", 0, 0},         // motion model
      {"motion", "xs", 12, -1},       // stitching network: one run per frame
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + " failing " + c.input + " after " + std::to_string(c.after));
    le::test::UttHarness s(forged("tiny"), defaults(), forged(c.engine));
    ASSERT_EQ(s.waitReady(), 1) << le_utt_last_error();
    {
      InjectedRunFailure fault(c.input, c.after);
      s.push(le::test::speechPcm(1.2));
      le_utt_end_utterance(s.utt());
      Seen seen;
      for (int i = 0; i < 2000 && (status(s.utt()).failures == 0 || state(s.utt()) != 0); ++i) seen.add(s.pull());
      for (int i = 0; i < 12; ++i) seen.add(s.pull());  // more than the ring holds
      EXPECT_TRUE(seen.orderOk);
      EXPECT_GE(seen.trailingIdle, 3) << "idle after the failed utterance";
      ASSERT_LE(seen.utts.size(), 1u);
      const int spoke = seen.utts.empty() ? 0 : seen.utts[0].speech;
      if (c.speech >= 0) {
        EXPECT_EQ(spoke, c.speech);
      }
      EXPECT_LT(spoke, 30);
      EXPECT_EQ(seen.utts.empty() ? 0 : seen.utts[0].ramp, spoke > 0 ? 6 : 0) << "a ramp back after speech";
      const Status st = status(s.utt());
      EXPECT_EQ(st.code, 0) << "an engine failure is not a render failure";
      EXPECT_EQ(st.failures, 1u);
      EXPECT_NE(st.text.find(" engine: "), std::string::npos) << st.text;
      EXPECT_NE(st.text.find("injected Run failure"), std::string::npos) << st.text;
    }
    speaksWhole(s);
  }
}

// ---- utterances back to back ---------------------------------------------------

// Audio pushed after an end, while the previous utterance still renders, is
// the next utterance: its own seq from 0, its own ramp, every frame of both.
TEST(UtteranceLive, AudioAfterAnEndIsTheNextUtterance) {
  for (const char* engine : {"a2x", "motion"}) {
    SCOPED_TRACE(engine);
    le::test::UttHarness s(forged("tiny"), defaults(), forged(engine));
    ASSERT_EQ(s.waitReady(), 1) << le_utt_last_error();
    // Pushed and ended before the producer can have rendered anything.
    s.push(le::test::speechPcm(1.2));
    le_utt_end_utterance(s.utt());
    s.push(le::test::speechPcm(0.8));
    le_utt_end_utterance(s.utt());
    le_utt_end_utterance(s.utt());  // a repeated end adds no utterance
    expectUtterances(pullUtterances(s, 2), {{30, 6}, {20, 6}});
    le_utt_stats st{};
    le_utt_get_stats(s.utt(), &st);
    EXPECT_EQ(st.utterances, 2u);
    EXPECT_EQ(st.speech_frames, 50u);
  }
}

// The silence timeout ends an utterance too: audio that comes once the host
// has seen the ramp begin starts a new one.
TEST(UtteranceLive, AudioAfterTheSilenceTimeoutIsTheNextUtterance) {
  le_utt_opts o = defaults();
  o.silence_s = 0.05;
  le::test::UttHarness s(forged("tiny"), o, forged("a2x"));
  ASSERT_EQ(s.waitReady(), 1) << le_utt_last_error();
  s.push(le::test::speechPcm(0.64));
  Seen seen;
  le_utt_frame_info f{};
  while (f.kind != 2) {
    f = s.pull();
    seen.add(f);
  }
  s.push(le::test::speechPcm(0.64));
  for (int i = 0; i < 2000 && !(seen.utts.size() == 2 && seen.trailingIdle >= 3); ++i) seen.add(s.pull());
  expectUtterances(seen, {{16, 6}, {16, 6}});
}

// ---- stage report ----------------------------------------------------------------

TEST(UtteranceLive, StageReportCountsSpeechFramesOnly) {
  le::test::ScopedEnv pipe("LE_UTT_PIPELINE_PASTE", "1"), report("LE_UTT_STAGE_REPORT", "1");
  std::string err;
  {
    le::test::UttHarness s(forged("tiny"), defaults(), forged("a2x"));
    ASSERT_EQ(s.waitReady(), 1) << le_utt_last_error();
    speaksWhole(s);
    testing::internal::CaptureStderr();
  }  // the report is printed when the session goes
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[le_utt-stage] pipe=0 "), std::string::npos) << err;
  EXPECT_NE(err.find(" over 30 speech frames\n"), std::string::npos) << err;
}

}  // namespace
