// The stream session through its C calls, on the forged tiny bundle that
// carries the fca head (tiny_fca) and the forged fca encoder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "le/le.h"
#include "le/usage/counters.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using le::test::forged;
using le::test::slurp;
using le::test::spit;
using testing::HasSubstr;
using testing::StartsWith;

// One keypoint set is 63 floats: 21 points of 3 floats each.
constexpr int kKp = 63;

std::vector<float> floats(const std::string& path) {
  const std::string b = slurp(path);
  // The size is rounded down, so trailing bytes that do not fill a whole float are dropped.
  std::vector<float> v(b.size() / sizeof(float));
  std::memcpy(v.data(), b.data(), v.size() * sizeof(float));
  return v;
}

std::string encoder() { return forged("fca/encoder.onnx"); }

// 3 s of the forged speech (from its first sample) and a part frame: 76 frames.
const std::vector<float>& speech() {
  // The clip is built once on first use. resize cuts it to 48100 samples, or pads with zeros if
  // the file is shorter. At 640 samples a frame, 48100 gives 75 whole frames plus a part, so 76
  // frames.
  static const std::vector<float> clip = [] {
    std::vector<float> c = floats(forged("fca/oracle/clip.f32"));
    c.resize(48100);
    return c;
  }();
  return clip;
}

// What a run handed to the callback, in the order it came.
struct Delivered {
  std::vector<int> index;
  std::vector<std::string> rgb;
  int width = 0, height = 0;

  // The signature matches the C frame callback, and the user pointer is the Delivered being
  // filled. The pixels are copied during the call, so later changes to that buffer do not affect
  // what was recorded.
  static void add(void* user, int32_t index, const uint8_t* rgb, int32_t w, int32_t h) {
    auto* d = static_cast<Delivered*>(user);
    d->index.push_back(index);
    // Each frame is w*h*3 bytes, which is 46080 for 160x96.
    d->rgb.emplace_back(reinterpret_cast<const char*>(rgb), static_cast<size_t>(w) * h * 3);
    d->width = w;
    d->height = h;
  }
};

using Stream = std::unique_ptr<le_stream, decltype(&le_stream_destroy)>;

Stream open(const std::string& bundle = forged("tiny_fca"), int leadIn = 0, float gain = 1.0f) {
  // Uses one thread. On failure the error is logged but a null stream is still returned, so every
  // caller asserts on it before use.
  Stream s(le_stream_create(bundle.c_str(), encoder().c_str(), 1, leadIn, gain), &le_stream_destroy);
  EXPECT_TRUE(s) << le_stream_last_error();
  return s;
}

Delivered runOf(le_stream* s, const std::vector<float>& pcm, int expect) {
  Delivered d;
  // Checks the frame count that le_stream_run returns against the expected one.
  EXPECT_EQ(le_stream_run(s, pcm.data(), static_cast<int>(pcm.size()), &Delivered::add, &d), expect)
      << le_stream_last_error();
  return d;
}

// The frames the context itself draws for the clip, one call after another:
// audio frame i on driver frame i mod NT, its keypoints moved by gain x row i.
std::vector<std::string> drawnByHand(const std::vector<float>& pcm, float gain) {
  const std::string bundle = forged("tiny_fca");
  le_ctx* ctx = le_create(bundle.c_str(), "render", 1, nullptr);
  // The encoder and the bundle's fca_stream.onnx head are loaded separately from the context, as
  // the stream session must combine them.
  le_fca* fca = le_fca_create(encoder().c_str(), (bundle + "/fca_stream.onnx").c_str(), 1);
  EXPECT_TRUE(ctx && fca);
  // The frame count is a ceiling division: 48100 samples gives (48100+639)/640 = 76.
  const int n = static_cast<int>(pcm.size()), frames = (n + 639) / 640, NT = le_nt(ctx);
  std::vector<float> deltas(static_cast<size_t>(frames) * kKp);
  // One 63-float delta row per audio frame; all 76 rows must be produced.
  EXPECT_EQ(le_fca_deltas(fca, pcm.data(), n, deltas.data(), frames), frames);
  const std::vector<float> targets = floats(bundle + "/xs_target.bin");
  std::vector<uint8_t> rgb(static_cast<size_t>(le_width(ctx)) * le_height(ctx) * 3);
  std::vector<std::string> out;
  for (int i = 0; i < frames; ++i) {
    // The driver frame cycles: with NT 6, audio frame 13 is drawn on source frame 1.
    const int si = i % NT;
    const float* xs = &targets[static_cast<size_t>(si) * kKp];
    float xd[kKp];
    // The driven keypoints are the source keypoints moved by gain times the delta. With gain 0 or
    // all-zero deltas they equal the source.
    for (int k = 0; k < kKp; ++k) xd[k] = xs[k] + gain * deltas[static_cast<size_t>(i) * kKp + k];
    const float* crop = le_render_kp_crop(ctx, si, xs, xd);
    EXPECT_TRUE(crop) << le_last_error();
    // The crop is pasted onto the same source frame it was rendered for.
    EXPECT_EQ(le_paste_crop(ctx, si, crop, rgb.data(), rgb.size()), 1) << le_last_error();
    out.emplace_back(reinterpret_cast<const char*>(rgb.data()), rgb.size());
  }
  le_fca_destroy(fca);
  le_destroy(ctx);
  return out;
}

std::vector<int> iota(int n, int from = 0) {
  std::vector<int> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[i] = from + i;
  return v;
}

TEST(Stream, AWholeClipArrivesInOrderAsTheContextDrawsIt) {
  const uint64_t streams = le::usage::value(le::usage::Counter::streamSessionsCreated);
  Stream s = open(forged("tiny_fca"), 0, 1.5f);
  ASSERT_TRUE(s);
  EXPECT_EQ(le::usage::value(le::usage::Counter::streamSessionsCreated) - streams, 1u);
  EXPECT_EQ(le_stream_width(s.get()), 160);
  EXPECT_EQ(le_stream_height(s.get()), 96);
  const Delivered d = runOf(s.get(), speech(), 76);
  // Indices must arrive as 0 to 75, in order, with none skipped or repeated.
  EXPECT_EQ(d.index, iota(76));
  EXPECT_EQ(d.width, 160);
  EXPECT_EQ(d.height, 96);
  const std::vector<std::string> want = drawnByHand(speech(), 1.5f);
  ASSERT_EQ(d.rgb.size(), want.size());
  // Each delivered frame must be byte for byte what the one-call-at-a-time path draws.
  for (size_t j = 0; j < want.size(); ++j) EXPECT_TRUE(d.rgb[j] == want[j]) << "frame " << j;
  // A whole successful run must leave no error text.
  EXPECT_STREQ(le_stream_last_error(), "");
}

// Pixel (x, y) of the canvas lies within r pixels of the lips of driver frame si.
bool nearLips(const std::vector<float>& M, const std::vector<float>& kp, int si, int x, int y, float r) {
  // M holds 6 floats per driver frame: a row-major 2x3 affine from crop to canvas.
  const float* m = &M[static_cast<size_t>(si) * 6];
  const float* k = &kp[static_cast<size_t>(si) * kKp];
  // The lip centre is the mean of keypoints 17 and 18. (v+1)*32 maps -1..1 onto the 64-pixel crop,
  // so v = 0 lands on pixel 32.
  const float cx = (0.5f * (k[17 * 3] + k[18 * 3]) + 1.0f) * 32.0f;  // crop 64
  const float cy = (0.5f * (k[17 * 3 + 1] + k[18 * 3 + 1]) + 1.0f) * 32.0f;
  // The affine maps the crop point onto the canvas, and the pixel counts as near when it lies
  // within radius r of that point.
  const float X = m[0] * cx + m[1] * cy + m[2], Y = m[3] * cx + m[4] * cy + m[5];
  return std::hypot(x - X, y - Y) <= r;
}

TEST(Stream, SpeechMovesTheMouthAndSilenceDoesNot) {
  Stream s = open();
  ASSERT_TRUE(s);
  const std::vector<float> silence(speech().size(), 0.0f);
  // The same handle runs twice, first on silence and then on speech, so frames are compared
  // position by position between the two runs.
  const Delivered quiet = runOf(s.get(), silence, 76);
  // Silence leaves every frame as the driver's own keypoints draw it.
  const std::vector<std::string> still = drawnByHand(silence, 1.0f);
  ASSERT_EQ(quiet.rgb.size(), still.size());
  for (size_t j = 0; j < still.size(); ++j) ASSERT_TRUE(quiet.rgb[j] == still[j]) << "frame " << j;

  const Delivered talk = runOf(s.get(), speech(), 76);
  ASSERT_EQ(talk.rgb.size(), quiet.rgb.size());
  const std::vector<float> M = floats(forged("tiny_fca/M.f32"));
  const std::vector<float> kp = floats(forged("tiny_fca/xs_target.bin"));
  int moved = 0, far = 0;
  for (size_t j = 0; j < talk.rgb.size(); ++j) {
    bool differs = false;
    for (int y = 0; y < 96; ++y)
      for (int x = 0; x < 160; ++x) {
        const size_t p = (static_cast<size_t>(y) * 160 + x) * 3;
        if (std::memcmp(&talk.rgb[j][p], &quiet.rgb[j][p], 3) == 0) continue;
        differs = true;
        // NT is 6 for this bundle, so frame j sits on driver frame j % 6. Any changed pixel more
        // than 20 pixels from the lips counts as far.
        if (!nearLips(M, kp, static_cast<int>(j % 6), x, y, 20.0f)) ++far;
      }
    moved += differs;
  }
  // More than 10 of the 76 frames must change, and every change must lie near the lips.
  EXPECT_GT(moved, 10);
  EXPECT_EQ(far, 0);
}

TEST(Stream, LeadInFramesAreHeardButNotShown) {
  Stream s0 = open(forged("tiny_fca"), 0, 2.0f);
  Stream s7 = open(forged("tiny_fca"), 7, 2.0f);
  ASSERT_TRUE(s0 && s7);
  const Delivered all = runOf(s0.get(), speech(), 76);
  // A lead-in of 7 leaves 76 - 7 = 69 frames delivered, and their indices still start at 0.
  const Delivered late = runOf(s7.get(), speech(), 69);
  EXPECT_EQ(late.index, iota(69));
  // The driver plays on through the lead-in: output j is audio frame j + 7 on its own driver frame.
  ASSERT_EQ(all.rgb.size(), 76u);
  for (size_t j = 0; j < late.rgb.size(); ++j) EXPECT_TRUE(late.rgb[j] == all.rgb[j + 7]) << "frame " << j;

  // A lead-in of 76 consumes the whole clip. The run returns 0 frames and still counts as a
  // success.
  Stream whole = open(forged("tiny_fca"), 76, 1.0f);
  ASSERT_TRUE(whole);
  EXPECT_EQ(runOf(whole.get(), speech(), 0).index.size(), 0u);
  EXPECT_STREQ(le_stream_last_error(), "");
}

TEST(Stream, APasteFailureEndsTheRunAfterTheFramesDelivered) {
  const std::string bundle = le::test::scratchDir("stream") + "/tiny_fca";
  fs::copy(forged("tiny_fca"), bundle, fs::copy_options::recursive);
  // Driver frame 3 is replaced by bytes that cannot be decoded.
  spit(bundle + "/target_frames/frame_000003.jpg", "not a jpeg");
  Stream s = open(bundle);
  ASSERT_TRUE(s);
  // Frames 0 and 1 are always delivered; the driver's decode-ahead may meet the
  // broken frame 3 before frame 2 is pasted, and its error then sticks, so a
  // second run fails too, at once or after a few frames, but fails cleanly.
  for (size_t atLeast : {2u, 0u}) {
    Delivered d;
    EXPECT_EQ(le_stream_run(s.get(), speech().data(), static_cast<int>(speech().size()), &Delivered::add, &d), -1);
    EXPECT_STREQ(le_stream_last_error(), "le_stream_run: render/paste failed");
    // Whatever was delivered before the failure must be a gap-free run of indices from 0, and
    // never more than frames 0 to 2.
    EXPECT_EQ(d.index, iota(static_cast<int>(d.index.size())));
    EXPECT_GE(d.index.size(), atLeast);
    EXPECT_LE(d.index.size(), 3u);
  }
}

TEST(Stream, CreateFailures) {
  const std::string bad = le::test::scratchDir("stream-create");
  const std::string shortXs = bad + "/short", longXs = bad + "/long";
  for (const std::string& dir : {shortXs, longXs}) fs::copy(forged("tiny_fca"), dir, fs::copy_options::recursive);
  const std::string xs = slurp(forged("tiny_fca/xs_target.bin"));
  // Four bytes, one float, short or long: the file must hold exactly NT*63 floats, which with NT 6
  // is 1512 bytes.
  spit(shortXs + "/xs_target.bin", xs.substr(0, xs.size() - 4));
  spit(longXs + "/xs_target.bin", xs + std::string(4, '\0'));

  struct Case {
    const char* what;
    const char* bundle;
    const char* encoder;
    int leadIn;
    std::string error;  // whole text, or its start when ending in "..."
  };
  const std::string tiny = forged("tiny_fca"), enc = encoder(), noEnc = forged("fca/missing.onnx");
  const std::string noBundle = bad + "/nothing", plainTiny = forged("tiny");
  // A message ending in "..." is matched as a prefix. The doubled prefixes show an inner call's
  // message wrapped by the outer one.
  const Case cases[] = {
      {"null bundle", nullptr, enc.c_str(), 0, "le_stream_create: NULL bundle_dir/encoder_path"},
      {"null encoder", tiny.c_str(), nullptr, 0, "le_stream_create: NULL bundle_dir/encoder_path"},
      {"negative lead-in", tiny.c_str(), enc.c_str(), -1, "le_stream_create: negative lead_in_frames"},
      {"no bundle", noBundle.c_str(), enc.c_str(), 0, "le_create: le_create: ..."},
      {"no encoder", tiny.c_str(), noEnc.c_str(), 0, "le_fca_create: le_fca_create: ..."},
      {"no head", plainTiny.c_str(), enc.c_str(), 0, "le_fca_create: le_fca_create: ..."},
      {"xs one float short", shortXs.c_str(), enc.c_str(), 0, "le_stream_create: cannot read xs_target.bin (NT*63 f32)"},
      {"xs one float long", longXs.c_str(), enc.c_str(), 0, "le_stream_create: cannot read xs_target.bin (NT*63 f32)"},
  };
  const uint64_t streams = le::usage::value(le::usage::Counter::streamSessionsCreated);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(le_stream_create(c.bundle, c.encoder, 1, c.leadIn, 1.0f), nullptr);
    const std::string& e = c.error;
    // The size check keeps compare from reaching before the start of a short message.
    if (e.size() > 3 && e.compare(e.size() - 3, 3, "...") == 0)
      EXPECT_THAT(le_stream_last_error(), StartsWith(e.substr(0, e.size() - 3)));
    else
      EXPECT_EQ(le_stream_last_error(), e);
  }
  // The plain tiny bundle has no stream head, so the message must name that missing file.
  EXPECT_EQ(le_stream_create(plainTiny.c_str(), enc.c_str(), 1, 0, 1.0f), nullptr);
  EXPECT_THAT(le_stream_last_error(), HasSubstr("fca_stream.onnx"));
  // The counter must not move for any refused create.
  EXPECT_EQ(le::usage::value(le::usage::Counter::streamSessionsCreated), streams) << "a refused create is no session";
}

TEST(Stream, NullsAndBadArgumentsLeaveTheHandleUsable) {
  EXPECT_EQ(le_stream_width(nullptr), 0);
  EXPECT_EQ(le_stream_height(nullptr), 0);
  le_stream_destroy(nullptr);
  // The array holds 641 floats because the last run reads all 641 samples.
  const float pcm[641] = {};  // the last run reads all 641
  EXPECT_EQ(le_stream_run(nullptr, pcm, 640, nullptr, nullptr), -1);
  EXPECT_STREQ(le_stream_last_error(), "le_stream_run: bad args");

  Stream s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(le_stream_run(s.get(), nullptr, 640, nullptr, nullptr), -1);
  EXPECT_STREQ(le_stream_last_error(), "le_stream_run: bad args");
  // Null samples with a count of 0 is accepted. It yields 0 frames and clears the error left by
  // the call above.
  EXPECT_EQ(le_stream_run(s.get(), nullptr, 0, nullptr, nullptr), 0);
  EXPECT_STREQ(le_stream_last_error(), "");
  // No callback: the frames are still rendered and counted.
  EXPECT_EQ(le_stream_run(s.get(), pcm, 640, nullptr, nullptr), 1);
  EXPECT_EQ(le_stream_run(s.get(), pcm, 641, nullptr, nullptr), 2);
}

}  // namespace
