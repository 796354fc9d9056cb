// The motion generator over the forged motion directory (tools/forge/motion.py
// says what its toy networks compute and how its oracle was made).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "le/le.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using le::test::forged;
using le::test::ScopedEnv;
using le::test::slurp;
using le::test::spit;

constexpr int kKp = 63;

template <class T>
std::vector<T> raw(const std::string& path) {
  const std::string b = slurp(path);
  std::vector<T> v(b.size() / sizeof(T));
  std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}

const std::vector<float>& clip() {
  static const std::vector<float> c = raw<float>(forged("motion/oracle/clip.f32"));
  return c;
}

using Handle = std::unique_ptr<le_motion, decltype(&le_motion_destroy)>;

Handle open(const std::string& dir) {
  Handle h(le_motion_create(dir.c_str(), 1, ""), &le_motion_destroy);
  EXPECT_TRUE(h) << le_motion_last_error();
  return h;
}

struct Frames {
  std::vector<int> idx;
  std::vector<float> xs, xd;
  int count() const { return static_cast<int>(idx.size()); }
  float lipGap(int t) const {  // lower lip y minus upper lip y, driven minus own
    const float* s = &xs[static_cast<size_t>(t) * kKp];
    const float* d = &xd[static_cast<size_t>(t) * kKp];
    return (d[18 * 3 + 1] - d[17 * 3 + 1]) - (s[18 * 3 + 1] - s[17 * 3 + 1]);
  }
};

// Pulls in sevens until nothing is ready.
void pullAll(le_motion* m, Frames& f) {
  for (;;) {
    int idx[7];
    float xs[7 * kKp], xd[7 * kKp];
    const int n = le_motion_pull(m, idx, xs, xd, 7);
    ASSERT_GE(n, 0);
    if (n == 0) return;
    f.idx.insert(f.idx.end(), idx, idx + n);
    f.xs.insert(f.xs.end(), xs, xs + n * kKp);
    f.xd.insert(f.xd.end(), xd, xd + n * kKp);
  }
}

// Pushes `audio` in pieces of `chunk` samples (0: at once), pulling what is
// ready after each, then finishes and pulls the rest.
Frames stream(le_motion* m, const std::vector<float>& audio, size_t chunk) {
  Frames f;
  if (chunk == 0) chunk = audio.size();
  for (size_t at = 0; at < audio.size(); at += chunk) {
    const int n = static_cast<int>(std::min(chunk, audio.size() - at));
    EXPECT_EQ(le_motion_push(m, audio.data() + at, n), 1) << le_motion_last_error();
    pullAll(m, f);
  }
  le_motion_finish(m);
  pullAll(m, f);
  EXPECT_STREQ(le_motion_last_error(), "");
  return f;
}

void expectNear(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  size_t worst = 0;
  double err = 0.0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double e = std::fabs(double(got[i]) - want[i]) / (1e-4 + 1e-5 * std::fabs(want[i]));
    if (e > err) err = e, worst = i;
  }
  EXPECT_LE(err, 1.0) << what << "[" << worst << "] = " << got[worst] << ", expected " << want[worst];
}

// ---- against the numpy reference -------------------------------------------------

// Every stage's intermediate values (through LE_MOTION_DUMP) and the frames
// themselves: log bands, student features, condition rows, the first chunk's
// inputs and output, the cross-faded, smoothed, truncated and clamped rows,
// the keypoints before and after the stitcher, the source walk.
TEST(MotionOracle, EveryStageMatchesTheReference) {
  struct Case {
    const char* dir;
    int start, direction, loop;  // the walk of the oracle
  } cases[] = {{"motion", 0, 1, 1}, {"motion_tilt", 4, -1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string dump = le::test::scratchDir("motion-dump");
    ScopedEnv env("LE_MOTION_DUMP", dump.c_str());
    Handle m = open(forged(c.dir));
    ASSERT_TRUE(m);
    le_motion_reset(m.get(), c.start, c.direction, c.loop);
    const std::string oracle = forged(std::string(c.dir) + "/oracle/");
    const std::vector<float> audio = raw<float>(oracle + "clip.f32");

    ASSERT_EQ(le_motion_push(m.get(), audio.data(), static_cast<int>(audio.size())), 1);
    EXPECT_EQ(le_motion_avail(m.get()), raw<int>(oracle + "live.i32").at(0));
    Frames f;
    pullAll(m.get(), f);
    EXPECT_EQ(le_motion_total(m.get()), -1);
    le_motion_finish(m.get());
    EXPECT_EQ(le_motion_total(m.get()), 160);  // 102000 samples: 159 whole frames and a part
    pullAll(m.get(), f);
    EXPECT_STREQ(le_motion_last_error(), "");

    EXPECT_EQ(f.idx, raw<int>(oracle + "idx.i32"));
    expectNear(f.xs, raw<float>(oracle + "xs.bin"), "pulled xs");
    expectNear(f.xd, raw<float>(oracle + "xd.bin"), "pulled xd");
    for (const char* name : {"mel0", "feat0", "lmdm0_kp", "lmdm0_aud", "lmdm0_pred", "final", "res_post", "xsla",
                             "xdla", "xs", "xd"}) {
      const std::string file = std::string(name) + ".bin";
      expectNear(raw<float>(dump + "/" + file), raw<float>(oracle + file), file);
    }
  }
}

// ---- streaming -----------------------------------------------------------------------

TEST(MotionStream, OutputDoesNotDependOnPushSizes) {
  Handle whole = open(forged("motion"));
  ASSERT_TRUE(whole);
  const Frames want = stream(whole.get(), clip(), 0);
  ASSERT_EQ(want.count(), 160);
  for (size_t chunk : {640, 997, 4481}) {
    SCOPED_TRACE(chunk);
    Handle m = open(forged("motion"));
    const Frames got = stream(m.get(), clip(), chunk);
    EXPECT_EQ(got.idx, want.idx);
    EXPECT_EQ(got.xs, want.xs);
    EXPECT_EQ(got.xd, want.xd);
  }
}

// The first motion chunk needs 80 condition rows: 16 speech windows, the last
// of which waits for 4480 samples past frame 75. Its rows then settle up to 11
// short of its end.
TEST(MotionStream, FramesWaitForTheirLookAhead) {
  Handle m = open(forged("motion"));
  ASSERT_TRUE(m);
  const std::vector<float>& audio = clip();
  struct Step {
    int samples;  // pushed in total
    int avail;
  } steps[] = {{640 * 25, 0}, {640 * 75 + 4479, 0}, {640 * 75 + 4480, 69}, {640 * 145 + 4479, 69},
               {640 * 145 + 4480, 139}};
  int pushed = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.samples);
    ASSERT_EQ(le_motion_push(m.get(), audio.data() + pushed, s.samples - pushed), 1);
    pushed = s.samples;
    EXPECT_EQ(le_motion_avail(m.get()), s.avail);
  }
}

TEST(MotionStream, SpeechMovesTheMouthAndSilenceDoesNot) {
  Handle m = open(forged("motion"));
  ASSERT_TRUE(m);
  const Frames f = stream(m.get(), clip(), 3200);
  ASSERT_EQ(f.count(), 160);
  // The clip: 1 s of digital silence, syllables until about 5.4 s, silence.
  int open = 0;
  for (int t = 0; t < f.count(); ++t) {
    SCOPED_TRACE(t);
    const bool silent = t < 20 || t >= 145;
    if (silent) {
      EXPECT_NEAR(f.lipGap(t), 0.0f, 1e-6f);
    } else if (f.lipGap(t) > 0.02f) {
      ++open;
    }
    // Away from the lips and the jaw nothing moves: the head stays as filmed.
    for (int row : {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 13, 15, 16})
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(f.xd[static_cast<size_t>(t) * kKp + row * 3 + c], f.xs[static_cast<size_t>(t) * kKp + row * 3 + c]);
  }
  EXPECT_GT(open, 60);  // most speech frames part the lips
}

// Bounds pinned to one row hold the mouth however loud the speech.
TEST(MotionStream, MotionIsClampedBeforeTheKeypoints) {
  const std::string dir = le::test::scratchDir("motion-pinned");
  fs::copy(forged("motion"), dir, fs::copy_options::recursive);
  std::vector<float> bounds = raw<float>(dir + "/v_min_max.bin");
  std::copy(bounds.begin(), bounds.begin() + 265, bounds.begin() + 265);  // upper := lower
  spit(dir + "/v_min_max.bin", std::string(reinterpret_cast<const char*>(bounds.data()), bounds.size() * 4));
  Handle m = open(dir);
  ASSERT_TRUE(m);
  const Frames f = stream(m.get(), clip(), 0);
  ASSERT_EQ(f.count(), 160);
  EXPECT_EQ(f.xd, f.xs);
}

// Eager frames come before their look-ahead, as soon as the audio has grown
// by the lead; no frame is pulled twice and the utterance still ends at its
// total.
TEST(MotionStream, EagerReleasesFramesAheadOfTheirLookAhead) {
  Handle m = open(forged("motion"));
  ASSERT_TRUE(m);
  le_motion_set_eager(m.get(), 10);
  const std::vector<float>& audio = clip();
  int pushed = 0;
  auto pushTo = [&](int frames) {
    ASSERT_EQ(le_motion_push(m.get(), audio.data() + pushed, frames * 640 - pushed), 1);
    pushed = frames * 640;
  };
  Frames f;
  pushTo(9);
  EXPECT_EQ(le_motion_avail(m.get()), 0);  // 9 frames of audio: short of the lead
  pushTo(10);
  EXPECT_EQ(le_motion_avail(m.get()), 10);
  int idx[4];
  float xs[4 * kKp], xd[4 * kKp];
  ASSERT_EQ(le_motion_pull(m.get(), idx, xs, xd, 4), 4);
  // Five more frames of audio settle nothing yet, and the rows they replace
  // were promised: the advance runs again and releases up to the audio.
  pushTo(15);
  EXPECT_EQ(le_motion_avail(m.get()), 11);
  f.idx.assign(idx, idx + 4);
  for (int frames = 20; frames * 640 <= static_cast<int>(audio.size()); frames += 5) {
    pushTo(frames);
    pullAll(m.get(), f);
    EXPECT_GE(f.count(), frames - 10) << "eager frames keep up with the audio";
  }
  ASSERT_EQ(le_motion_push(m.get(), audio.data() + pushed, static_cast<int>(audio.size()) - pushed), 1);
  le_motion_finish(m.get());
  pullAll(m.get(), f);
  EXPECT_STREQ(le_motion_last_error(), "");
  ASSERT_EQ(f.count(), 160);
  for (int t = 0; t < f.count(); ++t) EXPECT_EQ(f.idx[t], t % 6) << t;
}

}  // namespace
