// The a2x engine over the forged motion directory and feature models
// (tools/forge/a2x.py says what the toy models compute).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "le/audio/a2x_engine.h"
#include "le/audio/a2x_meta.h"
#include "le/audio/a2x_runtime.h"
#include "le/le_a2x.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using le::test::forged;
using le::test::ScopedEnv;
using le::test::slurp;
using le::test::spit;
using testing::HasSubstr;
using testing::StartsWith;

constexpr int kKp = 63;
constexpr int kUpperLipY = 17 * 3 + 1;
constexpr int kLowerLipY = 18 * 3 + 1;

std::vector<float> floats(const std::string& path) {
  const std::string b = slurp(path);
  std::vector<float> v(b.size() / sizeof(float));
  std::memcpy(v.data(), b.data(), v.size() * sizeof(float));
  return v;
}

std::string bytesOf(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

const std::vector<float>& oracleClip() {
  static const std::vector<float> clip = floats(forged("a2x/oracle/clip.f32"));
  return clip;
}

// The first `seconds` of the forged speech clip (0.5 s of silence, then speech).
std::vector<float> speech(double seconds) {
  const auto& c = oracleClip();
  return std::vector<float>(c.begin(), c.begin() + static_cast<long>(seconds * 16000));
}

// One audio frontend for the engines of a test, as a fresh process would
// load it: the legacy 8 s model alone ("legacy"), or with a short-window pair
// beside it ("window": LT declared, "window32": LT learnt from the first run).
// Engine-shaping variables the environment may carry are cleared.
class Frontend {
 public:
  explicit Frontend(const std::string& kind, const char* right = nullptr)
      : w2v_("W2V_ONNX", forged("w2v/" + kind + "/w2v.onnx").c_str()), right_("LE_A2X_W2V_RIGHT", right) {
    le::a2x::forgetSharedFeatures();
  }
  ~Frontend() { le::a2x::forgetSharedFeatures(); }

 private:
  ScopedEnv w2v_, right_;
  ScopedEnv win_{"LE_A2X_W2V_WIN_ONNX", nullptr}, head_{"LE_A2X_W2V_HEAD_ONNX", nullptr};
  ScopedEnv prime_{"LE_A2X_SILENCE_PRIME", nullptr}, cuda_{"LE_A2X_CUDA", nullptr};
};

using Handle = std::unique_ptr<le_a2x, decltype(&le_a2x_destroy)>;

Handle create(const std::string& dir) {
  Handle h(le_a2x_create(dir.c_str(), 1), &le_a2x_destroy);
  EXPECT_TRUE(h) << le_a2x_last_error();
  return h;
}

// A scratch copy of a forged motion directory to alter.
std::string copyOf(const std::string& name) {
  const std::string dir = le::test::scratchDir("a2x");
  fs::copy(forged(name), dir, fs::copy_options::recursive);
  return dir;
}

void writeMeta(const std::string& dir, const std::string& text) { spit(dir + "/a2x_meta.json", text); }

struct Frames {
  std::vector<int> idx;
  std::vector<float> base, out, wn;
  int count() const { return static_cast<int>(idx.size()); }
  const float* row(int t) const { return out.data() + static_cast<size_t>(t) * kKp; }
};

// Pulls up to `max` frames at a time until a pull gives none.
void pullInto(le_a2x* a, Frames& f, int max = 8) {
  for (;;) {
    std::vector<int> idx(max);
    std::vector<float> base(static_cast<size_t>(max) * kKp), out(base.size()), wn(max);
    const int n = le_a2x_pull_wn(a, idx.data(), base.data(), out.data(), wn.data(), max);
    if (n <= 0) return;
    f.idx.insert(f.idx.end(), idx.begin(), idx.begin() + n);
    f.base.insert(f.base.end(), base.begin(), base.begin() + static_cast<long>(n) * kKp);
    f.out.insert(f.out.end(), out.begin(), out.begin() + static_cast<long>(n) * kKp);
    f.wn.insert(f.wn.end(), wn.begin(), wn.begin() + n);
  }
}

// Streams `audio` in pushes of `chunk` samples (0: one push), pulling whatever
// is ready after every push (or only once all is pushed), then finishes and
// pulls the tail. `live`, when given, receives the count pulled before finish.
Frames stream(le_a2x* a, const std::vector<float>& audio, size_t chunk, bool pollEachPush = true,
              int* live = nullptr) {
  Frames f;
  if (chunk == 0) chunk = audio.size();
  for (size_t at = 0; at < audio.size(); at += chunk) {
    const int n = static_cast<int>(std::min(chunk, audio.size() - at));
    EXPECT_EQ(le_a2x_push(a, audio.data() + at, n), 1);
    if (pollEachPush && le_a2x_avail(a) > 0) pullInto(a, f);
  }
  pullInto(a, f);
  if (live) *live = f.count();
  le_a2x_finish(a);
  pullInto(a, f);
  EXPECT_STREQ(le_a2x_last_error(), "");
  return f;
}

std::vector<float> deltasOf(le_a2x* a, const std::vector<float>& audio, std::vector<float>* wn = nullptr) {
  const int frames = static_cast<int>((audio.size() + 639) / 640);
  std::vector<float> out(static_cast<size_t>(frames) * kKp);
  std::vector<float> w(frames);
  const int n = le_a2x_deltas_wn(a, audio.data(), static_cast<int>(audio.size()), out.data(), w.data(), frames);
  EXPECT_EQ(n, frames) << le_a2x_last_error();
  if (wn) *wn = w;
  return out;
}

// ---- meta keys -------------------------------------------------------------

TEST(A2xMeta, KeysAreReadByTextSearch) {
  struct Case {
    const char* text;
    int h;       // "h", default 256
    int left;    // "left", default -1
    bool width;  // "width", default false
  } cases[] = {
      {R"({"h": 16, "left": 3, "width": true})", 16, 3, true},
      {R"({"h":"sixteen", "left":	-2, "width":	false})", 0, -2, false},
      {R"({"width": 2, "left" 4})", 256, -1, true},                     // no colon after "left": default
      {R"({"x": {"h": 8}, "h": 9, "width": 0})", 8, -1, false},        // the first occurrence wins
      {R"({"width" : "yes", "left": 99999999999})", 256, 2147483647, false},
      {R"({"width":
 true})", 256, -1, false},  // only spaces and tabs are skipped before the word
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(le::a2x::metaInt(c.text, "h", 256), c.h);
    EXPECT_EQ(le::a2x::metaInt(c.text, "left", -1), c.left);
    EXPECT_EQ(le::a2x::metaBool(c.text, "width", false), c.width);
  }
}

// ---- creation ----------------------------------------------------------------

TEST(A2xCreate, RefusalsNameWhatIsWrong) {
  Frontend fe("legacy");
  struct Case {
    const char* what;
    void (*alter)(const std::string& dir);
    std::string message;  // "%s" stands for the directory
  } cases[] = {
      {"no meta", [](const std::string& d) { fs::remove(d + "/a2x_meta.json"); },
       "le_a2x_create: a2x_meta.json missing in %s"},
      {"no left", [](const std::string& d) { writeMeta(d, R"({"h": 16, "window": 1, "layers": 2})"); },
       "le_a2x_create: meta lacks causal window/left (not a streaming a2x)"},
      {"negative window", [](const std::string& d) { writeMeta(d, R"({"h": 16, "window": -1, "left": 2})"); },
       "le_a2x_create: meta lacks causal window/left (not a streaming a2x)"},
      {"h zero", [](const std::string& d) { writeMeta(d, R"({"h": 0, "window": 1, "left": 2})"); },
       "le_a2x_create: a2x_meta.json h=0 is not a state size"},
      {"negative layers",
       [](const std::string& d) { writeMeta(d, R"({"h": 16, "window": 1, "left": 2, "layers": -1})"); },
       "le_a2x_create: a2x_meta.json layers=-1 is negative"},
      {"pos below two rows", [](const std::string& d) { spit(d + "/a2x_pos.f32", std::string(31 * 4, '\0')); },
       "le_a2x_create: pos/norm/xs_target read failed"},
      {"pos missing", [](const std::string& d) { fs::remove(d + "/a2x_pos.f32"); },
       "le_a2x_create: pos/norm/xs_target read failed"},
      {"norm short", [](const std::string& d) { spit(d + "/a2x_norm.f32", std::string(125 * 4, '\0')); },
       "le_a2x_create: pos/norm/xs_target read failed"},
      {"norm partial float", [](const std::string& d) { spit(d + "/a2x_norm.f32", std::string(126 * 4 + 2, '\0')); },
       "le_a2x_create: pos/norm/xs_target read failed"},
      {"target empty", [](const std::string& d) { spit(d + "/xs_target.bin", ""); },
       "le_a2x_create: pos/norm/xs_target read failed"},
      {"target under one row", [](const std::string& d) { spit(d + "/xs_target.bin", std::string(62 * 4, '\0')); },
       "le_a2x_create: pos/norm/xs_target read failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = copyOf("a2x");
    c.alter(dir);
    EXPECT_EQ(le_a2x_create(dir.c_str(), 1), nullptr);
    std::string want = c.message;
    if (auto at = want.find("%s"); at != std::string::npos) want.replace(at, 2, dir);
    EXPECT_EQ(le_a2x_last_error(), want);
  }

  EXPECT_EQ(le_a2x_create(nullptr, 1), nullptr);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_create: NULL bundle");

  const std::string noEncoder = copyOf("a2x");
  fs::remove(noEncoder + "/a2x_enc_stream.onnx");
  EXPECT_EQ(le_a2x_create(noEncoder.c_str(), 1), nullptr);
  EXPECT_THAT(le_a2x_last_error(), AllOf(StartsWith("le_a2x_create: "), HasSubstr("a2x_enc_stream.onnx")));
}

TEST(A2xCreate, MembersAreFoundUnderTheirCurrentNames) {
  Frontend fe("legacy");
  const std::string dir = copyOf("a2x");
  for (auto [old, now] : {std::pair{"a2x_enc_stream.onnx", "audio_motion_encoder.onnx"},
                          std::pair{"a2x_dec.onnx", "audio_motion_decoder.onnx"},
                          std::pair{"xs_target.bin", "target_keypoints.bin"}})
    fs::rename(dir + "/" + old, dir + "/" + now);
  Handle a = create(dir);
  EXPECT_EQ(le_a2x_nt(a.get()), 6);
  EXPECT_EQ(le_a2x_width(a.get()), 1);
}

TEST(A2xCreate, FeatureModelMustBeNamedAndLoad) {
  Frontend fe("legacy");
  {
    ScopedEnv unset("W2V_ONNX", nullptr);
    EXPECT_EQ(le_a2x_create(forged("a2x").c_str(), 1), nullptr);
    EXPECT_STREQ(le_a2x_last_error(), "le_a2x_create: $W2V_ONNX not set");
    EXPECT_EQ(le_a2x_preload_w2v(nullptr), 0);
    EXPECT_STREQ(le_a2x_last_error(), "le_a2x_preload_w2v: no path and $W2V_ONNX unset");
  }
  const std::string junk = le::test::scratchDir("a2x") + "/w2v.onnx";
  spit(junk, "not a model");
  {
    ScopedEnv bad("W2V_ONNX", junk.c_str());
    EXPECT_EQ(le_a2x_create(forged("a2x").c_str(), 1), nullptr);
    EXPECT_THAT(le_a2x_last_error(), StartsWith("le_a2x_create: shared w2v load failed: " + junk + ": "));
    EXPECT_EQ(le_a2x_preload_w2v(""), 0);
    EXPECT_THAT(le_a2x_last_error(), StartsWith("le_a2x_preload_w2v: "));
  }
  // The first path that loads serves every later engine, whatever they name.
  EXPECT_EQ(le_a2x_preload_w2v(forged("w2v/legacy/w2v.onnx").c_str()), 1);
  ScopedEnv bad("W2V_ONNX", junk.c_str());
  Handle a = create(forged("a2x"));
  EXPECT_EQ(le_a2x_preload_w2v(junk.c_str()), 1);
}

TEST(A2xCreate, FrontendAndProviderChoicesAreLogged) {
  struct Case {
    const char* kind;
    std::string log;
  } cases[] = {
      {"legacy", "[le_a2x] short-window audio frontend NOT DEPLOYED on this plane: neither "
                 "LE_A2X_W2V_WIN_ONNX/LE_A2X_W2V_HEAD_ONNX are set nor is the pair beside $W2V_ONNX (" +
                     forged("w2v/legacy/w2v.onnx") +
                     ") as audio_encoder_fp16_window_{trunk,head}.onnx (legacy w2v_trunk32.onnx/w2v_head32.onnx). "
                     "Serving the LEGACY 8s window — same reference quality, 2.8-3.9x the audio hop cost. Ship the "
                     "pair beside the encoder (tools/export_w2v_window).\n"},
      {"window", "[le_a2x] short-window w2v frontend loaded (LT=400) trunk=" +
                     forged("w2v/window/audio_encoder_fp16_window_trunk.onnx") + " (" +
                     std::to_string(fs::file_size(forged("w2v/window/audio_encoder_fp16_window_trunk.onnx"))) +
                     " B) head=" + forged("w2v/window/audio_encoder_fp16_window_head.onnx") + " (" +
                     std::to_string(fs::file_size(forged("w2v/window/audio_encoder_fp16_window_head.onnx"))) +
                     " B)\n"},
      {"window32", "[le_a2x] short-window w2v frontend loaded (LT=from-first-run) trunk=" +
                       forged("w2v/window32/w2v_trunk32.onnx")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Frontend fe(c.kind);
    testing::internal::CaptureStderr();
    Handle a = create(forged("a2x"));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(c.log));
  }

  // Explicit paths win over the pair beside the model; a pair that does not
  // load leaves the legacy frontend in place.
  Frontend fe("window");
  ScopedEnv trunk("LE_A2X_W2V_WIN_ONNX", forged("a2x/a2x_meta.json").c_str());
  ScopedEnv head("LE_A2X_W2V_HEAD_ONNX", forged("w2v/window/audio_encoder_fp16_window_head.onnx").c_str());
  ScopedEnv cuda("LE_A2X_CUDA", "1");
  testing::internal::CaptureStderr();
  Handle a = create(forged("a2x"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[le_a2x] short-window w2v load FAILED ("));
  EXPECT_THAT(log, HasSubstr(") — legacy 8s path\n"));
  // No CUDA provider in this runtime: the append fails, is said, and the CPU serves.
  EXPECT_THAT(log, HasSubstr("[le_a2x] CUDA EP append failed (w2v): "));
  EXPECT_THAT(log, HasSubstr(" -- falling back to CPU\n"));
  // The legacy frontend steps by 64 frames, the short-window one by 8.
  const std::vector<float> audio = speech(6.0);
  le_a2x_push(a.get(), audio.data(), static_cast<int>(audio.size()));
  le_a2x_finish(a.get());
  EXPECT_EQ(le_a2x_avail(a.get()), 64);
}

TEST(A2xCreate, WidthFollowsTheGraphAndPrimingIsLogged) {
  Frontend fe("legacy");
  const std::string dir = copyOf("a2x");
  writeMeta(dir, R"({"h": 16, "window": 1, "left": 2, "layers": 2, "width": false})");
  ScopedEnv prime("LE_A2X_SILENCE_PRIME", "3");
  testing::internal::CaptureStderr();
  Handle a = create(dir);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("[le_a2x] WARNING: a2x_meta width=0 but the encoder declares 2 output(s) — serving "
                             "the GRAPH (width=1). Repackage this bundle.\n"));
  EXPECT_THAT(log, HasSubstr("[le_a2x] silence-primed AR state cached (3 frames)\n"));
  EXPECT_EQ(le_a2x_width(a.get()), 1);

  Handle narrow = create(forged("a2x_narrow"));
  EXPECT_EQ(le_a2x_width(narrow.get()), 0);
  const std::vector<float> audio = speech(1.0);
  std::vector<float> out(25 * kKp), wn(25, 7.0f);
  EXPECT_EQ(le_a2x_deltas_wn(narrow.get(), audio.data(), 16000, out.data(), wn.data(), 25), -3);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_deltas_wn: encoder declares no wn output");
  EXPECT_EQ(le_a2x_deltas(narrow.get(), audio.data(), 16000, out.data(), 25), 25);
  Frames f = stream(narrow.get(), audio, 0);
  ASSERT_EQ(f.count(), 25);
  EXPECT_THAT(f.wn, testing::Each(0.0f));
}

// ---- streaming -----------------------------------------------------------------

// However the audio is cut, the same frames come out, to the byte: with the
// short-window frontend (either way of learning LT) and with an encoder whose
// attention reaches 12 frames ahead, further than the frontend's hold-back.
TEST(A2xStream, OutputDoesNotDependOnPushSizes) {
  const std::vector<float> audio = speech(3.3);
  const std::string wide = copyOf("a2x");
  writeMeta(wide, R"({"h": 16, "window": 2, "left": 1, "layers": 6, "width": true})");
  struct Case {
    const char* frontend;
    std::string dir;
  } cases[] = {{"window", forged("a2x")}, {"window32", forged("a2x")}, {"window", wide}};
  std::string first;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.frontend) + " " + c.dir);
    Frontend fe(c.frontend);
    std::string ref;
    for (size_t chunk : {size_t{0}, size_t{333}, size_t{1}}) {
      Handle a = create(c.dir);
      const Frames f = stream(a.get(), audio, chunk);
      ASSERT_EQ(f.count(), 83);
      const std::string got = bytesOf(f.out) + bytesOf(f.wn);
      if (ref.empty())
        ref = got;
      else
        EXPECT_TRUE(got == ref) << "push size " << chunk;
    }
    // Learning LT from the first run serves the same features as a declared LT.
    if (c.dir == forged("a2x")) {
      if (first.empty())
        first = ref;
      else
        EXPECT_TRUE(ref == first);
    }
  }
}

// Both frontends, however the audio is pushed and however often the caller
// polls: the same frames, to the byte, live and after finish.
TEST(A2xStream, FramesDoNotDependOnPushSizesOrPolling) {
  const std::vector<float> audio = speech(3.3);
  for (const char* frontend : {"legacy", "window"}) {
    SCOPED_TRACE(frontend);
    Frontend fe(frontend);
    std::string ref;
    int refLive = -1;
    for (size_t chunk : {size_t{5120}, size_t{1}, size_t{333}, size_t{640}, size_t{1000}}) {
      for (bool poll : {true, false}) {
        Handle a = create(forged("a2x"));
        int live = 0;
        const Frames f = stream(a.get(), audio, chunk, poll, &live);
        ASSERT_EQ(f.count(), 83);
        const std::string got = bytesOf(f.out) + bytesOf(f.wn);
        if (ref.empty()) {
          ref = got;
          refLive = live;
          EXPECT_GT(live, 40) << "most frames come out while the audio is live";
        }
        EXPECT_EQ(live, refLive) << "push size " << chunk << (poll ? ", polling" : "");
        EXPECT_TRUE(got == ref) << "push size " << chunk << (poll ? ", polling" : "");
      }
    }
  }
}

// The release moves with whole blocks only: a counted block missing its last
// 639 samples releases what the complete block releases, whichever frontend
// and look-ahead (a multiple of 8 puts the short window's end on a boundary).
// With window 2 and 6 layers the counts are those le_a2x.h promises.
TEST(A2xStream, ReleaseDependsOnWholeBlocksOnly) {
  const std::vector<float> audio = speech(4.0);
  const std::string wide = copyOf("a2x");
  writeMeta(wide, R"({"h": 16, "window": 2, "left": 1, "layers": 6, "width": true})");
  struct Case {
    const char* frontend;
    const char* right;
    std::string dir;
    std::vector<int> released;  // after 1, 2, 3, ... whole blocks; empty: not checked
  } cases[] = {
      {"window", "8", forged("a2x"), {}},     {"window", "16", forged("a2x"), {}},
      {"legacy", "8", forged("a2x"), {}},     {"window", "12", wide, {0, 0, 0, 4, 12, 20}},
      {"legacy", "12", wide, {0, 0, 0, 8, 16, 24}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.frontend) + " look-ahead " + c.right + " " + c.dir);
    Frontend fe(c.frontend, c.right);
    Handle a = create(c.dir);
    auto drain = [&] {
      int got = 0;
      while (le_a2x_avail(a.get()) > got) got = le_a2x_avail(a.get());
      return got;
    };
    size_t pushed = 0;
    for (size_t k = 1; k <= 6; ++k) {
      const size_t counted = k * 5120 - 639;  // the block counts from here
      le_a2x_push(a.get(), audio.data() + pushed, static_cast<int>(counted - pushed));
      pushed = counted;
      const int got = drain();
      if (!c.released.empty()) {
        EXPECT_EQ(got, c.released[k - 1]) << k << " blocks";
      }
      le_a2x_push(a.get(), audio.data() + pushed, 639);  // the rest of the block changes nothing
      pushed += 639;
      EXPECT_EQ(drain(), got) << k << " blocks";
    }
    EXPECT_STREQ(le_a2x_last_error(), "");
  }
}

// A long live utterance holds a bounded amount: audio, features and rows no
// window, band or pull reaches again are let go (40 s would otherwise hold
// over 36 MB of features alone).
TEST(A2xStream, LongLiveUtterancesHoldBoundedBuffers) {
  std::vector<float> audio;
  for (int i = 0; i < 4; ++i) audio.insert(audio.end(), oracleClip().begin(), oracleClip().end());
  for (const char* frontend : {"legacy", "window"}) {
    SCOPED_TRACE(frontend);
    Frontend fe(frontend);
    le::a2x::Engine e(forged("a2x"), 1);
    std::vector<int> idx(64);
    std::vector<float> base(64 * kKp), out(64 * kKp);
    size_t most = 0;
    int64_t pulled = 0;
    for (size_t at = 0; at < audio.size(); at += 5120) {
      e.push(audio.data() + at, static_cast<int>(std::min<size_t>(5120, audio.size() - at)));
      std::string err;
      while (e.avail(err) > 0) pulled += e.pull(idx.data(), base.data(), out.data(), nullptr, 64, err);
      ASSERT_EQ(err, "");
      most = std::max(most, e.heldBytes());
    }
    EXPECT_GT(pulled, 950);
    EXPECT_LT(most, size_t{8} << 20);
  }
}

TEST(A2xStream, FramesAreReleasedInBlocksWhileLive) {
  const std::vector<float> audio = speech(4.0);
  struct Case {
    const char* frontend;
    std::vector<int> availAfterBlocks;  // after 1, 2, 3, ... whole blocks of 5120 samples
  } cases[] = {
      // look-ahead 12 + 8 frames, right context 2: max(8k - 20, 0)
      {"window", {0, 0, 4, 12, 20, 28}},
      // look-ahead 12: 8k - 12, less the 2 frames of right context the last features cannot have yet
      {"legacy", {0, 2, 10, 18, 26, 34}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frontend);
    Frontend fe(c.frontend);
    Handle a = create(forged("a2x"));
    size_t pushed = 0;
    for (size_t k = 0; k < c.availAfterBlocks.size(); ++k) {
      // A block counts once no more than 639 of its samples are missing.
      const size_t upTo = (k + 1) * 5120 - 639;
      le_a2x_push(a.get(), audio.data() + pushed, static_cast<int>(upTo - 1 - pushed));
      pushed = upTo - 1;
      EXPECT_EQ(le_a2x_avail(a.get()), k == 0 ? 0 : c.availAfterBlocks[k - 1]);
      le_a2x_push(a.get(), audio.data() + pushed, 1);
      ++pushed;
      int got = 0;
      while (le_a2x_avail(a.get()) > got) got = le_a2x_avail(a.get());
      EXPECT_EQ(got, c.availAfterBlocks[k]) << "after block " << k + 1;
      EXPECT_EQ(le_a2x_total(a.get()), -1);
    }
    // Finishing releases the tail: ceil(samples / 640) frames in all.
    le_a2x_finish(a.get());
    EXPECT_EQ(le_a2x_total(a.get()), static_cast<int>((pushed + 639) / 640));
    Frames f;
    pullInto(a.get(), f, 5);
    EXPECT_EQ(f.count(), le_a2x_total(a.get()));
    EXPECT_EQ(le_a2x_avail(a.get()), 0);
  }
}

TEST(A2xStream, SpeechOpensTheMouthAndSilenceLeavesItStill) {
  Frontend fe("window");
  Handle a = create(forged("a2x"));
  // The clip starts with 0.5 s of silence; frames 0..9 see none of the speech.
  const Frames f = stream(a.get(), speech(4.0), 640);
  ASSERT_EQ(f.count(), 100);
  float opened = 0;
  for (int t = 0; t < f.count(); ++t) {
    for (int k = 0; k < kKp; ++k) {
      const float d = f.row(t)[k] - f.base[static_cast<size_t>(t) * kKp + k];
      if (t < 10 || (k != kUpperLipY && k != kLowerLipY)) {
        ASSERT_EQ(d, 0.0f) << "frame " << t << " value " << k;
      } else if (k == kLowerLipY) {
        EXPECT_GE(d, 0.0f);  // the lower lip only ever moves down (the mouth opens)
        opened = std::max(opened, d);
      } else {
        EXPECT_LE(d, 0.0f);
      }
    }
  }
  EXPECT_GT(opened, 0.02f);

  le_a2x_reset(a.get(), 0, 1, 1);
  const Frames quiet = stream(a.get(), std::vector<float>(40000, 0.0f), 4096);
  ASSERT_EQ(quiet.count(), 63);
  EXPECT_TRUE(quiet.out == quiet.base);
}

TEST(A2xStream, DriverWalkWrapsOrBounces) {
  Frontend fe("legacy");
  struct Case {
    int nt, start, direction, wrap;
    std::vector<int> idx;
  } cases[] = {
      {5, 0, 1, 0, {0, 1, 2, 3, 4, 3, 2, 1, 0, 1, 2}},
      {5, 0, 1, 1, {0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0}},
      {5, 2, -1, 0, {2, 1, 0, 1, 2, 3, 4, 3, 2, 1, 0}},
      {5, 1, -7, 1, {1, 0, 4, 3, 2, 1, 0, 4, 3, 2, 1}},
      {5, 13, 1, 0, {3, 2, 1, 0, 1, 2, 3, 4, 3, 2, 1}},
      {2, 0, 1, 0, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}},
      {1, 3, 1, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  const std::vector<float> audio = speech(0.44);  // 11 frames
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "NT " << c.nt << " start " << c.start << " dir " << c.direction
                                    << " wrap " << c.wrap);
    const std::string dir = copyOf("a2x");
    std::vector<float> xs(static_cast<size_t>(c.nt) * kKp);
    for (size_t i = 0; i < xs.size(); ++i) xs[i] = static_cast<float>(i / kKp) + 0.001f * (i % kKp);
    spit(dir + "/xs_target.bin", bytesOf(xs));
    Handle a = create(dir);
    EXPECT_EQ(le_a2x_nt(a.get()), c.nt);
    le_a2x_reset(a.get(), c.start, c.direction, c.wrap);
    const Frames f = stream(a.get(), audio, 0);
    EXPECT_EQ(f.idx, c.idx);
    for (int t = 0; t < f.count(); ++t)
      EXPECT_EQ(0, std::memcmp(&f.base[static_cast<size_t>(t) * kKp], &xs[static_cast<size_t>(f.idx[t]) * kKp],
                               kKp * sizeof(float)));
  }
}

TEST(A2xStream, ResetStartsTheNextUtteranceWhereTheWalkLeftOff) {
  Frontend fe("window");
  const std::string dir = copyOf("a2x");
  std::vector<float> xs(5 * kKp, 0.0f);
  spit(dir + "/xs_target.bin", bytesOf(xs));
  const std::vector<float> first = speech(0.28), second = speech(2.5);  // 7 frames, then 63

  Handle fresh = create(dir);
  le_a2x_reset(fresh.get(), 1, 1, 0);
  const Frames want = stream(fresh.get(), second, 0);

  Handle a = create(dir);
  le_a2x_reset(a.get(), 0, 1, 0);
  const Frames f1 = stream(a.get(), first, 0);
  EXPECT_EQ(f1.idx, (std::vector<int>{0, 1, 2, 3, 4, 3, 2}));
  le_a2x_reset(a.get(), -1, 1, 0);  // the next frame would have been at 1
  EXPECT_EQ(le_a2x_total(a.get()), -1);
  EXPECT_EQ(le_a2x_avail(a.get()), 0);
  const Frames f2 = stream(a.get(), second, 1000);
  // Nothing of the first utterance leaks into the second: same rows as a fresh engine.
  EXPECT_EQ(f2.idx, want.idx);
  EXPECT_TRUE(f2.out == want.out);
  EXPECT_EQ(f2.idx[0], 1);
}

TEST(A2xStream, InferenceFailuresAreReportedAndKeepWhatWasReady) {
  // A look-ahead of 60 frames puts the short window's frames before the trunk's first step.
  Frontend fe("window", "60");
  Handle a = create(forged("a2x"));
  const std::vector<float> audio = speech(2.0);
  le_a2x_push(a.get(), audio.data(), static_cast<int>(audio.size()));
  le_a2x_finish(a.get());
  EXPECT_EQ(le_a2x_avail(a.get()), 0);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x extend: w2v_win: trunk pos out of range");
  int idx;
  float base[kKp], out[kKp];
  EXPECT_EQ(le_a2x_pull(a.get(), &idx, base, out, 1), 0);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x extend: w2v_win: trunk pos out of range");
}

// ---- whole clip --------------------------------------------------------------------

// The whole-clip run against the forge's own numpy model of it, and the
// streamed run (legacy frontend, audio complete before the first pull)
// against the whole-clip run.
TEST(A2xClip, MatchesTheReferenceAndTheStreamedRows) {
  Frontend fe("legacy");
  Handle a = create(forged("a2x"));
  const std::vector<float>& clip = oracleClip();
  const std::vector<float> want = floats(forged("a2x/oracle/deltas.f32"));
  const std::vector<float> wantWn = floats(forged("a2x/oracle/wn.f32"));
  std::vector<float> wn;
  const std::vector<float> got = deltasOf(a.get(), clip, &wn);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5) << "frame " << i / kKp;
  ASSERT_EQ(wn.size(), wantWn.size());
  for (size_t i = 0; i < wn.size(); ++i) ASSERT_NEAR(wn[i], wantWn[i], 1e-4) << "frame " << i;

  le_a2x_push(a.get(), clip.data(), static_cast<int>(clip.size()));
  le_a2x_finish(a.get());
  Frames f;
  pullInto(a.get(), f, 37);
  ASSERT_EQ(f.count(), 250);
  for (int t = 0; t < f.count(); ++t)
    for (int k = 0; k < kKp; ++k)
      ASSERT_EQ(f.row(t)[k], f.base[static_cast<size_t>(t) * kKp + k] + got[static_cast<size_t>(t) * kKp + k]);
  EXPECT_TRUE(f.wn == wn);

  // The whole-clip run leaves the stream alone, and runs again the same.
  EXPECT_TRUE(deltasOf(a.get(), clip) == got);
  EXPECT_EQ(le_a2x_total(a.get()), 250);
}

// ---- C boundary ---------------------------------------------------------------------

TEST(A2xCapi, NullHandlesAndBadArgumentsFailCleanly) {
  int idx[2];
  float base[2 * kKp], out[2 * kKp], wn[2], audio[640] = {};
  EXPECT_EQ(le_a2x_push(nullptr, audio, 640), 0);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_push: bad args");
  EXPECT_EQ(le_a2x_avail(nullptr), 0);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_avail: bad args");
  EXPECT_EQ(le_a2x_pull(nullptr, idx, base, out, 2), 0);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_pull: bad args");
  EXPECT_EQ(le_a2x_pull_wn(nullptr, idx, base, out, wn, 2), 0);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_pull_wn: bad args");
  EXPECT_EQ(le_a2x_deltas(nullptr, audio, 640, out, 2), -1);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_deltas: bad args");
  le_a2x_finish(nullptr);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_finish: bad args");
  le_a2x_reset(nullptr, 0, 1, 1);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_reset: bad args");
  EXPECT_EQ(le_a2x_total(nullptr), -1);
  EXPECT_EQ(le_a2x_width(nullptr), 0);
  EXPECT_EQ(le_a2x_nt(nullptr), 0);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_reset: bad args");  // accessors leave the last error alone
  le_a2x_set_eager(nullptr, 3);
  le_a2x_destroy(nullptr);

  Frontend fe("legacy");
  Handle a = create(forged("a2x"));
  EXPECT_EQ(le_a2x_nt(a.get()), 6);
  le_a2x_set_eager(a.get(), 3);
  EXPECT_EQ(le_a2x_push(a.get(), nullptr, 0), 1);
  EXPECT_EQ(le_a2x_push(a.get(), audio, -5), 1);
  EXPECT_EQ(le_a2x_push(a.get(), nullptr, 1), 0);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_push: bad args");
  EXPECT_EQ(le_a2x_push(a.get(), audio, 640), 1);
  EXPECT_STREQ(le_a2x_last_error(), "");
  le_a2x_finish(a.get());
  EXPECT_EQ(le_a2x_total(a.get()), 1);
  EXPECT_EQ(le_a2x_pull(a.get(), nullptr, base, out, 1), 0);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_pull: bad args");
  // Max frames 0 writes nothing and takes nothing.
  EXPECT_EQ(le_a2x_pull(a.get(), nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(le_a2x_pull(a.get(), idx, base, out, 2), 1);
  EXPECT_EQ(le_a2x_pull(a.get(), idx, base, out, 2), 0);

  EXPECT_EQ(le_a2x_deltas(a.get(), audio, 0, out, 2), 0);
  EXPECT_EQ(le_a2x_deltas(a.get(), nullptr, 640, out, 2), -1);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_deltas: bad args");
  std::vector<float> three(3 * 640 - 639, 0.1f);  // 1282 samples: 3 frames
  EXPECT_EQ(le_a2x_deltas(a.get(), three.data(), static_cast<int>(three.size()), out, 2), -2);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_deltas: 3 frames do not fit in 2");
  EXPECT_EQ(le_a2x_deltas_wn(a.get(), audio, 640, out, nullptr, 2), -1);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_deltas_wn: bad args");
}

}  // namespace
