// The usage counters against the work the C calls were asked to do: a context
// rendering and pasting, an utterance session delivering its frames, and the
// same from two threads at once, counted exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "le/le.h"
#include "le/usage/counters.h"
#include "tests/session/utt_testing.h"
#include "tests/support/support.h"

namespace {

using le::test::forged;
using le::usage::Counter;

// Every counter at construction; since() is how far one has moved.
class Since {
 public:
  Since() {
    for (const auto& c : le::usage::kCounters) at_[static_cast<size_t>(c.id)] = le::usage::value(c.id);
  }
  uint64_t operator()(Counter c) const { return le::usage::value(c) - at_[static_cast<size_t>(c)]; }
  uint64_t rendered() const {
    return (*this)(Counter::framesRenderedPlain) + (*this)(Counter::framesRenderedHoisted) +
           (*this)(Counter::framesRenderedBatch);
  }

 private:
  uint64_t at_[le::usage::kCounterCount] = {};
};

// What one host thread did and saw.
struct Work {
  int crops = 0;          // rendered and pasted through the context
  uint64_t kinds[3] = {};  // frames pulled from the session: idle, speech, ramp
};

// A context that renders and pastes `crops` idle-loop frames; then another
// with an utterance session (no chunk renderer) that plays `seconds` of
// speech and is pulled up to the first idle frame after its ramp; then one
// interrupt. (A session renders through its context from its own threads: the
// host renders on a context of its own.)
Work hostThread(int crops, double seconds) {
  Work w;
  if (le_ctx* ctx = le_create(forged("tiny").c_str(), "render", 1, nullptr)) {
    std::vector<uint8_t> rgb(static_cast<size_t>(le_width(ctx)) * le_height(ctx) * 3);
    for (int f = 0; f < crops; ++f) {
      const float* crop = le_render_drive_crop(ctx, f);
      EXPECT_NE(crop, nullptr) << le_last_error();
      EXPECT_EQ(le_paste_crop(ctx, 0, crop, rgb.data(), rgb.size()), 1) << le_last_error();
      ++w.crops;
    }
    le_destroy(ctx);
  } else {
    ADD_FAILURE() << le_last_error();
  }
  le_utt_opts o{};
  o.steady_model = "-";
  le::test::UttHarness h(forged("tiny"), o, forged("a2x"));
  if (!h.ctx() || !h.utt()) return w;
  EXPECT_EQ(h.waitReady(), 1) << le_utt_last_error();
  h.push(le::test::speechPcm(seconds));
  le_utt_end_utterance(h.utt());
  bool spoke = false;
  for (;;) {
    const le_utt_frame_info f = h.pull();
    if (f.kind > 2) {
      ADD_FAILURE() << "kind " << f.kind;
      break;
    }
    ++w.kinds[f.kind];
    spoke = spoke || f.kind == 1;
    if ((spoke && f.kind == 0) || ::testing::Test::HasFailure()) break;
  }
  le_utt_interrupt(h.utt());  // after the idle frame: nothing to ramp back from
  return w;
}

TEST(UsageCounters, CountTheWorkExactlyFromOneThreadOrTwo) {
  for (int threads : {1, 2}) {
    SCOPED_TRACE(std::to_string(threads) + " thread(s)");
    const Since since;
    std::vector<Work> work(static_cast<size_t>(threads));
    {
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; ++t)
        pool.emplace_back([&work, t] { work[static_cast<size_t>(t)] = hostThread(3 + t, 0.6 + 0.2 * t); });
      for (std::thread& t : pool) t.join();
    }
    ASSERT_FALSE(::testing::Test::HasFailure());
    uint64_t crops = 0, idle = 0, speech = 0, ramp = 0;
    for (const Work& w : work) {
      crops += static_cast<uint64_t>(w.crops);
      idle += w.kinds[0];
      speech += w.kinds[1];
      ramp += w.kinds[2];
    }
    const uint64_t n = static_cast<uint64_t>(threads);
    EXPECT_EQ(since(Counter::contextsCreated), 2 * n);
    EXPECT_EQ(since(Counter::contextsDestroyed), 2 * n);
    EXPECT_EQ(since(Counter::utteranceSessionsCreated), n);
    EXPECT_EQ(since(Counter::interrupts), n);
    EXPECT_EQ(since(Counter::framesDeliveredIdle), idle);
    EXPECT_EQ(since(Counter::framesDeliveredSpeech), speech);
    EXPECT_EQ(since(Counter::framesDeliveredRamp), ramp);
    EXPECT_EQ(speech, 15u * n + 5u * n * (n - 1) / 2) << "0.6 s and 0.8 s of speech";
    // Each session renders one warm-up frame and every speech and ramp frame
    // it delivers; it pastes the latter. Idle frames are the driver's own.
    EXPECT_EQ(since.rendered(), crops + n + speech + ramp);
    EXPECT_EQ(since(Counter::framesPasted), crops + speech + ramp);
    EXPECT_EQ(since(Counter::engineFailures) + since(Counter::renderFailures), 0u);
    EXPECT_EQ(since(Counter::streamSessionsCreated), 0u);
  }
}

TEST(UsageCounters, FailuresASessionNotesAreCountedByKind) {
  le_ctx* ctx = le_create(forged("tiny").c_str(), "render", 1, nullptr);
  ASSERT_NE(ctx, nullptr) << le_last_error();
  struct Case {
    const char* what;
    std::string motion;
    const char* steady;
    int ready;
    uint64_t engine, render;
  };
  const Case cases[] = {
      {"no motion models", forged("a2x") + "/nowhere", "-", -1, 1, 0},
      {"a chunk model that does not load", forged("a2x"), "nosuch", 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Since since;
    le_utt_opts o{};
    o.motion_dir = c.motion.c_str();
    o.steady_model = c.steady;
    le::test::UttHarness h(forged("tiny"), o, c.motion);
    EXPECT_EQ(h.waitReady(), c.ready);
    EXPECT_EQ(since(Counter::engineFailures), c.engine);
    EXPECT_EQ(since(Counter::renderFailures), c.render);
    EXPECT_EQ(since(Counter::utteranceSessionsCreated), 1u);
  }
  const Since since;
  le_utt_opts none{};
  EXPECT_EQ(le_utt_create(ctx, &none), nullptr);
  EXPECT_EQ(since(Counter::utteranceSessionsCreated), 0u) << "a refused create is no session";
  le_destroy(ctx);
}

}  // namespace
