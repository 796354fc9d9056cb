// The fca delta engine through its C calls, over the forged encoder and head
// (tools/forge/fca.py says what they compute; its numpy oracle follows the
// engine's rules independently).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "le/le.h"
#include "tests/support/support.h"

namespace {

using le::test::forged;
using le::test::slurp;
using testing::HasSubstr;
using testing::StartsWith;

constexpr int kKp = 63;
constexpr float kUntouched = -12345.0f;

std::vector<float> floats(const std::string& path) {
  const std::string b = slurp(path);
  std::vector<float> v(b.size() / sizeof(float));
  std::memcpy(v.data(), b.data(), v.size() * sizeof(float));
  return v;
}

using Handle = std::unique_ptr<le_fca, decltype(&le_fca_destroy)>;

Handle open(const std::string& encoder = forged("fca/encoder.onnx")) {
  Handle h(le_fca_create(encoder.c_str(), forged("fca/fca_stream.onnx").c_str(), 1), &le_fca_destroy);
  EXPECT_TRUE(h) << le_fca_last_error();
  return h;
}

int frames(int n) { return (n + 639) / 640; }

// Largest absolute difference, after checking the sizes agree.
float maxDiff(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  float m = 0.0f;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

std::vector<float> run(le_fca* h, const std::vector<float>& pcm, int n) {
  std::vector<float> out(static_cast<size_t>(frames(n)) * kKp, kUntouched);
  EXPECT_EQ(le_fca_deltas(h, pcm.data(), n, out.data(), frames(n)), frames(n)) << le_fca_last_error();
  return out;
}

// 243 frames: three encoder windows, the last one part-filled, speech from the
// first frame on (the warm-up frames count as voiced) with pauses between
// syllables. Its first 128000 samples are exactly 200 frames: the encoder
// runs twice, the second window adds nothing, and the last frames take their
// look-ahead from frame 199.
TEST(Fca, WholeClipDeltasMatchTheOracleAndEveryCallStartsFromSilence) {
  const std::vector<float> clip = floats(forged("fca/oracle/clip.f32"));
  const std::vector<float> want = floats(forged("fca/oracle/deltas.f32"));
  const std::vector<float> wantPrefix = floats(forged("fca/oracle/prefix_deltas.f32"));
  ASSERT_EQ(frames(static_cast<int>(clip.size())), 243);
  Handle h = open();
  ASSERT_TRUE(h);

  const std::vector<float> got = run(h.get(), clip, static_cast<int>(clip.size()));
  EXPECT_LT(maxDiff(got, want), 1e-5f);
  EXPECT_LT(maxDiff(run(h.get(), clip, 128000), wantPrefix), 1e-5f);
  // Nothing of the previous calls (audio, features, recurrent state) carries over.
  EXPECT_EQ(run(h.get(), clip, static_cast<int>(clip.size())), got);
  EXPECT_STREQ(le_fca_last_error(), "");
}

TEST(Fca, FrameCountsAndSilence) {
  Handle h = open();
  ASSERT_TRUE(h);
  const std::vector<float> silence(1300, 0.0f);
  struct Case {
    int n, rows;
  } cases[] = {{1, 1}, {640, 1}, {641, 2}, {1300, 3}, {0, 0}, {-5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<float> out(4 * kKp, kUntouched);
    EXPECT_EQ(le_fca_deltas(h.get(), silence.data(), c.n, out.data(), 4), c.rows);
    // Silence drives nothing; no row beyond the count is written.
    for (int i = 0; i < 4 * kKp; ++i) ASSERT_EQ(out[i], i < c.rows * kKp ? 0.0f : kUntouched) << i;
  }
}

TEST(Fca, AClipLongerThanMaxFramesLeavesOutAndTheLastErrorAlone) {
  Handle h = open();
  ASSERT_TRUE(h);
  const std::vector<float> pcm(641, 0.25f);
  std::vector<float> out(2 * kKp, kUntouched);
  ASSERT_EQ(le_fca_deltas(h.get(), nullptr, 641, out.data(), 2), -1);
  ASSERT_STREQ(le_fca_last_error(), "le_fca_deltas: bad args");

  EXPECT_EQ(le_fca_deltas(h.get(), pcm.data(), 641, out.data(), 1), -1);
  EXPECT_STREQ(le_fca_last_error(), "le_fca_deltas: bad args");
  for (float v : out) ASSERT_EQ(v, kUntouched);

  EXPECT_EQ(le_fca_deltas(h.get(), pcm.data(), 641, out.data(), 2), 2);
  EXPECT_STREQ(le_fca_last_error(), "");
}

TEST(Fca, CreateFailuresAndArgumentErrors) {
  const std::string head = forged("fca/fca_stream.onnx");
  const std::string encoder = forged("fca/encoder.onnx");
  EXPECT_EQ(le_fca_create(nullptr, head.c_str(), 1), nullptr);
  EXPECT_STREQ(le_fca_last_error(), "le_fca_create: NULL encoder_path/head_path");
  EXPECT_EQ(le_fca_create(encoder.c_str(), nullptr, 1), nullptr);
  EXPECT_STREQ(le_fca_last_error(), "le_fca_create: NULL encoder_path/head_path");

  const std::string missing = forged("fca/no_such_head.onnx");
  EXPECT_EQ(le_fca_create(encoder.c_str(), missing.c_str(), 1), nullptr);
  EXPECT_THAT(le_fca_last_error(), StartsWith("le_fca_create: "));
  EXPECT_THAT(le_fca_last_error(), HasSubstr("no_such_head.onnx"));
  // The encoder where the head belongs: refused at create, naming what it lacks.
  EXPECT_EQ(le_fca_create(encoder.c_str(), encoder.c_str(), 1), nullptr);
  EXPECT_EQ(std::string(le_fca_last_error()), "le_fca_create: " + encoder + ": no input \"cond\"");

  // Errors are per thread: another thread starts clear and leaves ours alone.
  std::string other = "unset";
  std::thread([&] { other = le_fca_last_error(); }).join();
  EXPECT_EQ(other, "");
  EXPECT_THAT(le_fca_last_error(), StartsWith("le_fca_create: "));

  float out[kKp];
  const float pcm[1] = {0.0f};
  EXPECT_EQ(le_fca_deltas(nullptr, pcm, 1, out, 1), -1);
  EXPECT_STREQ(le_fca_last_error(), "le_fca_deltas: bad args");
  Handle h = open();
  ASSERT_TRUE(h);
  EXPECT_EQ(le_fca_deltas(h.get(), pcm, 1, nullptr, 1), -1);
  EXPECT_STREQ(le_fca_last_error(), "le_fca_deltas: bad args");
  le_fca_destroy(nullptr);
}

TEST(Fca, AnEncoderOfTheWrongShapeFailsTheCallAndTheHandleStaysUsable) {
  Handle h = open(forged("fca/encoder_short.onnx"));
  ASSERT_TRUE(h);
  const std::vector<float> pcm(1280, 0.5f);
  std::vector<float> out(2 * kKp);
  EXPECT_EQ(le_fca_deltas(h.get(), pcm.data(), 1280, out.data(), 2), -1);
  EXPECT_STREQ(le_fca_last_error(),
               "le_fca_deltas: encoder output \"audio_emb\" is [12, 100, 768], expected [L >= 10, 200, 768]");
  EXPECT_EQ(le_fca_deltas(h.get(), pcm.data(), 0, out.data(), 2), 0);
  EXPECT_STREQ(le_fca_last_error(), "");
}

}  // namespace
