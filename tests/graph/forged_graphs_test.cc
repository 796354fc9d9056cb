// The forge's graphs as ONNX Runtime sees them: every file of graphs/ loads
// exactly when its index entry says it does, and the demo's light director
// (forged here at crop 64) behaves as the demo needs and keeps its output
// through the load-time rewrites.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "le/base/ort.h"
#include "le/graph/custom_domain.h"
#include "le/graph/gridsample_fast.h"
#include "le/graph/head_cubic.h"
#include "le/graph/student_blend.h"
#include "le/graph/warp_director.h"
#include "tests/graph/rewrite_testing.h"
#include "tests/support/support.h"

namespace le {
namespace {

using test::Bytes;
using test::Feed;

// What the forge's graphs/index.json says of one file.
struct Entry {
  std::string file;
  bool ort = false;          // plain ONNX Runtime loads it
  bool needsDomain = false;  // it loads once com.vantoral is registered
};

// A reader for the index's own shape: an object of objects whose "ort" and
// "needs_domain" members are literals; every other value is skipped whole.
class IndexReader {
 public:
  explicit IndexReader(std::string text) : s_(std::move(text)) {}

  std::vector<Entry> entries() {
    std::vector<Entry> out;
    expect('{');
    while (peek() != '}') {
      Entry e{string()};
      expect(':');
      expect('{');
      while (peek() != '}') {
        const std::string key = string();
        expect(':');
        if (key == "ort") {
          e.ort = literal();
        } else if (key == "needs_domain") {
          e.needsDomain = literal();
        } else {
          skip();
        }
        if (peek() == ',') ++i_;
      }
      ++i_;
      out.push_back(e);
      if (peek() == ',') ++i_;
    }
    return out;
  }

 private:
  char peek() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    if (i_ >= s_.size()) throw std::runtime_error("index.json ends early");
    return s_[i_];
  }
  void expect(char c) {
    if (peek() != c) throw std::runtime_error(std::string("index.json: expected '") + c + "' at " + std::to_string(i_));
    ++i_;
  }
  std::string string() {
    expect('"');
    std::string out;
    while (s_.at(i_) != '"') {
      if (s_[i_] == '\\') ++i_;
      out += s_.at(i_++);
    }
    ++i_;
    return out;
  }
  bool literal() {
    peek();
    const bool t = s_.compare(i_, 4, "true") == 0;
    i_ += t ? 4 : 5;
    return t;
  }
  void skip() {
    const char c = peek();
    if (c == '"') {
      string();
    } else if (c == '{' || c == '[') {
      ++i_;
      while (peek() != (c == '{' ? '}' : ']')) {
        if (c == '{') {
          string();
          expect(':');
        }
        skip();
        if (peek() == ',') ++i_;
      }
      ++i_;
    } else {
      while (i_ < s_.size() && !std::strchr(",}] \n", s_[i_])) ++i_;
    }
  }

  std::string s_;
  size_t i_ = 0;
};

// The runtime's verdict on loading a model with com.vantoral registered: empty
// when a session was made, else its error.
std::string loadError(const Bytes& model) {
  static ort::Env env = ort::makeEnv(ORT_LOGGING_LEVEL_FATAL, "le-test");
  ort::SessionOptions opts = ort::makeSessionOptions();
  registerGridSampleFast(opts.get());
  try {
    ort::openSession(env.get(), model.data(), model.size(), opts.get());
    return "";
  } catch (const ort::Error& e) {
    return e.what();
  }
}

TEST(ForgedGraphs, EachLoadsExactlyWhenItsIndexSaysSo) {
  const auto entries = IndexReader(test::slurp(test::forged("graphs/index.json"))).entries();
  ASSERT_GE(entries.size(), 60u);
  for (const Entry& e : entries) {
    const std::string err = loadError(test::forgedGraph(e.file));
    if (e.ort || e.needsDomain) {
      EXPECT_EQ(err, "") << e.file;
    } else {
      EXPECT_NE(err, "") << e.file << " loads, but its index entry says it must not";
    }
  }
}

// -- the light director (crop 64, batch 1) ----------------------------------

constexpr int kCrop = 64;
constexpr size_t kKp = 63;

std::vector<float> faceKeypoints() {
  const std::string bytes = test::slurp(test::forged("tiny/xs_target.bin"));
  std::vector<float> kp(kKp);
  std::memcpy(kp.data(), bytes.data(), kKp * sizeof(float));
  return kp;
}

// Rows 17 (upper lip) and 18 (lower lip) apart by `amount` more, as the forge's face opens them.
std::vector<float> parted(std::vector<float> kp, float amount) {
  kp[17 * 3 + 1] -= amount / 3;
  kp[18 * 3 + 1] += amount * 2 / 3;
  return kp;
}

// Textured P_rgb, no tint (zero pooled features), the given keypoints.
std::vector<Feed> lightFeeds(const std::vector<float>& kpSource, const std::vector<float>& kpDriving) {
  return {{"pooled64", {1, 64, 32, 32}, std::vector<float>(64 * 32 * 32, 0.0f)},
          {"P_rgb", {1, 3, kCrop, kCrop}, test::randomFloats(3 * kCrop * kCrop, 0.0f, 1.0f, 61)},
          {"kp_driving", {1, 21, 3}, kpDriving},
          {"kp_source", {1, 21, 3}, kpSource}};
}

// Largest change between two crops over rows [y0, y1) and columns [x0, x1), all channels.
float worstIn(const std::vector<float>& a, const std::vector<float>& b, int y0, int y1, int x0, int x1) {
  float worst = 0;
  for (int c = 0; c < 3; ++c)
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        const size_t i = (size_t(c) * kCrop + y) * kCrop + x;
        worst = std::max(worst, std::fabs(a[i] - b[i]));
      }
  return worst;
}

TEST(LightDirector, StillKeypointsGiveTheSourceAndPartedLipsOpenTheMouth) {
  const Bytes m = test::forgedGraph("director_light.onnx");
  const auto kp = faceKeypoints();
  const auto feeds = lightFeeds(kp, kp);
  const auto& prgb = feeds[1].data;
  const auto still = test::runModel(m, feeds, false);
  // The upsampled flow lattice must land on the pixel centres: any offset
  // resamples the texture and shows everywhere.
  EXPECT_LE(worstIn(still, prgb, 0, kCrop, 0, kCrop), 1e-3f);

  const auto open = test::runModel(m, lightFeeds(kp, parted(kp, 0.09f)), false);
  const int mouthY = int((kp[17 * 3 + 1] + kp[18 * 3 + 1] + 2) * kCrop / 4), mouthX = kCrop / 2;
  EXPECT_GE(worstIn(open, still, mouthY - 2, mouthY + 5, mouthX - 3, mouthX + 4), 0.2f) << "mouth stays shut";
  EXPECT_LE(worstIn(open, still, 0, kCrop / 3, 0, kCrop), 1e-6f) << "the eyes moved with the lips";
}

TEST(LightDirector, RewrittenGraphsComputeWhatTheOriginalDoes) {
  const Bytes original = test::forgedGraph("director_light.onnx");
  const auto kp = faceKeypoints();
  // Lips parted so the warp samples between pixels, where the cone's
  // curvature maps count.
  const auto feeds = lightFeeds(kp, parted(kp, 0.07f));
  const auto want = test::runModel(original, feeds, false);
  struct Case {
    const char* what;
    bool warpNode;
    size_t removed;
  };
  for (const Case& c : {Case{"GridSampleFast", false, 0}, Case{"WarpDirector", true, 16}}) {
    Bytes m = original;
    std::string reason;
    if (c.warpNode) {
      EXPECT_EQ(rewriteWarpBlockToCustomOp(m, reason), c.removed) << reason;
    }
    EXPECT_EQ(rewriteGridSampleToFast(m), c.warpNode ? 0u : 1u) << c.what;
    EXPECT_EQ(normaliseStudentBlend(m), 1u) << c.what;
    EXPECT_EQ(rewriteHeadCubicResize(m), 1) << c.what;
    EXPECT_LE(test::worstRelative(test::runModel(m, feeds, true), want), 1e-5) << c.what;
  }
}

}  // namespace
}  // namespace le
