// Int8ConvVNNI through ONNX Runtime: against ORT's own standard int8 path
// (DynamicQuantizeLinear, ConvInteger, Cast, then the per-channel scale and
// bias) and against the operator's formula written here in plain loops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "le/base/ort.h"
#include "le/graph/custom_domain.h"
#include "le/graph/int8_conv_vnni.h"
#include "tests/graph/int8_testing.h"

namespace le::test {
namespace {

using ::testing::HasSubstr;

using Op = Int8Op;
using Data = Int8Data;

ort::Session openModel(const Bytes& bytes, bool register8 = true) {
  static ort::Env env = ort::makeEnv(ORT_LOGGING_LEVEL_FATAL, "le-test-int8");
  const OrtApi* a = ort::api();
  ort::SessionOptions o = ort::makeSessionOptions();
  ort::check(a->SetIntraOpNumThreads(o.get(), 2));
  // No fusions: the standard graph must run op by op, as written.
  ort::check(a->SetSessionGraphOptimizationLevel(o.get(), ORT_DISABLE_ALL));
  if (register8) registerInt8ConvVNNI(o.get());
  return ort::openSession(env.get(), bytes.data(), bytes.size(), o.get());
}

// Feeds X (and Wq when given) and returns Y with its shape.
std::vector<float> run(OrtSession* s, const Op& op, const std::vector<float>& x, std::vector<int64_t>* shape = nullptr,
                       const std::vector<int8_t>* wFed = nullptr) {
  const OrtApi* a = ort::api();
  ort::MemoryInfo mem = ort::cpuMemory();
  std::vector<float> xc = x;
  std::vector<int8_t> wc = wFed ? *wFed : std::vector<int8_t>{};
  std::vector<ort::Value> values;
  values.push_back(ort::floatTensor(mem.get(), xc.data(), op.x));
  std::vector<const char*> names = {"X"};
  if (wFed) {
    values.push_back(ort::tensorOver(mem.get(), wc.data(), wc.size(), op.w, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8));
    names.push_back("Wq");
  }
  std::vector<const OrtValue*> in;
  for (auto& v : values) in.push_back(v.get());
  const char* outNames[] = {"Y"};
  OrtValue* out = nullptr;
  ort::check(a->Run(s, nullptr, names.data(), in.data(), in.size(), outNames, 1, &out));
  ort::Value held(out);
  const std::vector<int64_t> sh = ort::shapeOf(out);
  float* p = nullptr;
  ort::check(a->GetTensorMutableData(out, reinterpret_cast<void**>(&p)));
  if (shape) *shape = sh;
  return std::vector<float>(p, p + ort::elementCount(sh));
}

// The operator's formula, directly: range from 0, scale, zero point, bytes,
// then per output the sums over the taps inside the input only.
std::vector<float> reference(const Op& op, const Data& d, std::vector<int64_t>* shape) {
  const int64_t N = op.x[0], C = op.x[1], H = op.x[2], W = op.x[3];
  const int64_t M = op.w[0], Cg = op.w[1], kH = op.w[2], kW = op.w[3], Mg = M / op.group;
  float lo = 0.0f, hi = 0.0f;
  for (float v : d.x) lo = std::min(lo, v), hi = std::max(hi, v);
  float xs = (hi - lo) / 255.0f;
  if (!(xs > 0.0f)) xs = 1.0f;
  const int zp = int(std::clamp(std::nearbyint(-lo / xs), 0.0f, 255.0f));
  std::vector<int> q(d.x.size());
  for (size_t i = 0; i < q.size(); ++i) q[i] = int(std::clamp(float(zp) + std::nearbyint(d.x[i] / xs), 0.0f, 255.0f));
  const int64_t OH = (H + op.pads[0] + op.pads[2] - (kH - 1) * op.dilations[0] - 1) / op.strides[0] + 1;
  const int64_t OW = (W + op.pads[1] + op.pads[3] - (kW - 1) * op.dilations[1] - 1) / op.strides[1] + 1;
  *shape = {N, M, OH, OW};
  std::vector<float> y(size_t(N * M * OH * OW));
  for (int64_t n = 0; n < N; ++n)
    for (int64_t m = 0; m < M; ++m)
      for (int64_t oy = 0; oy < OH; ++oy)
        for (int64_t ox = 0; ox < OW; ++ox) {
          int64_t acc = 0, wsum = 0;
          for (int64_t c = 0; c < Cg; ++c)
            for (int64_t kh = 0; kh < kH; ++kh)
              for (int64_t kw = 0; kw < kW; ++kw) {
                const int64_t iy = oy * op.strides[0] - op.pads[0] + kh * op.dilations[0];
                const int64_t ix = ox * op.strides[1] - op.pads[1] + kw * op.dilations[1];
                if (iy < 0 || iy >= H || ix < 0 || ix >= W) continue;
                const int64_t w = d.w[size_t(((m * Cg + c) * kH + kh) * kW + kw)];
                acc += q[size_t(((n * C + (m / Mg) * Cg + c) * H + iy) * W + ix)] * w;
                wsum += w;
              }
          y[size_t(((n * M + m) * OH + oy) * OW + ox)] = float(acc - zp * wsum) * (xs * d.scale[m]) + d.bias[m];
        }
  return y;
}

// Bit for bit, naming the first difference.
void expectSameBits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    if (std::memcmp(&got[i], &want[i], 4) != 0) {
      ADD_FAILURE() << what << ": first difference at " << i << ": " << got[i] << " vs " << want[i];
      return;
    }
}

struct Case {
  const char* name;
  Op op;
  float lo, hi;  // X range
};

const Case kCases[] = {
    {"3x3 pad 1", {{1, 8, 9, 11}, {16, 8, 3, 3}, {1, 1}, {1, 1, 1, 1}}, -1.5f, 2.5f},
    {"groups, stride 2, uneven pads, batch 2", {{2, 6, 10, 7}, {20, 3, 3, 3}, {2, 2}, {0, 1, 2, 0}, {1, 1}, 2}, -2, 1},
    {"dilation 2, 5x5", {{1, 5, 12, 12}, {7, 5, 5, 5}, {1, 1}, {4, 4, 4, 4}, {2, 2}}, -0.5f, 3.0f},
    {"depthwise", {{1, 12, 8, 8}, {12, 1, 3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}, 12}, -1, 1},
    {"1x1, three blocks, range over pool parts", {{1, 4, 64, 64}, {33, 4, 1, 1}}, -3, 0.25f},
    {"all positive: zero point 0", {{1, 3, 16, 16}, {16, 3, 3, 3}, {2, 1}, {1, 1, 1, 1}}, 0.5f, 3.0f},
    {"non-square kernel, no padding", {{1, 9, 6, 13}, {18, 9, 2, 4}, {1, 3}}, -1, 1},
};

TEST(Int8ConvVNNI, MatchesTheStandardInt8GraphAndTheFormulaBitForBit) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Data d = int8RandomData(c.op, c.lo, c.hi, 17);
    std::vector<int64_t> shape, stdShape, refShape;
    ort::Session ours = openModel(int8ConvModel(c.op, d));
    const std::vector<float> y = run(ours.get(), c.op, d.x, &shape);
    ort::Session theirs = openModel(int8StandardModel(c.op, d), false);
    const std::vector<float> ys = run(theirs.get(), c.op, d.x, &stdShape);
    const std::vector<float> yr = reference(c.op, d, &refShape);
    EXPECT_EQ(shape, stdShape);
    EXPECT_EQ(shape, refShape);
    expectSameBits(y, ys, "against ConvInteger");
    expectSameBits(y, yr, "against the formula");
  }
}

TEST(Int8ConvVNNI, ZeroInputGivesTheBias) {
  const Op op{{1, 4, 5, 6}, {5, 4, 3, 3}, {1, 1}, {1, 1, 1, 1}};
  Data d = int8RandomData(op, 0, 1, 4);
  std::fill(d.x.begin(), d.x.end(), 0.0f);
  ort::Session s = openModel(int8ConvModel(op, d));
  std::vector<int64_t> shape;
  const std::vector<float> y = run(s.get(), op, d.x, &shape);
  ASSERT_EQ(shape, (std::vector<int64_t>{1, 5, 5, 6}));
  for (size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y[i], d.bias[i / 30]) << i;
}

// Worked by hand: X = {-100.5, 154.5, 0.5, 1.5} spans 255, so x_scale is 1
// and the zero point 100 (100.5 rounds to even); the bytes are {0, 254, 100,
// 102}, so q - zp = {-100, 154, 0, 2}. A 3x3 kernel of ones with pads 1 on a
// 2x2 image covers all four pixels from every output, plus five padding taps
// that must add nothing (they would add 500 at zp * w).
TEST(Int8ConvVNNI, PaddingTapsAddNothing) {
  const Op op{{1, 1, 2, 2}, {1, 1, 3, 3}, {1, 1}, {1, 1, 1, 1}};
  const Data d{{-100.5f, 154.5f, 0.5f, 1.5f}, std::vector<int8_t>(9, 1), {1.0f}, {0.25f}};
  ort::Session s = openModel(int8ConvModel(op, d));
  EXPECT_THAT(run(s.get(), op, d.x), ::testing::Each(56.25f));
}

// NaN and infinities have no place on a finite scale: they leave the range to
// the finite values, NaN quantises as 0 does, infinities saturate. With a 1x1
// kernel every other output is exactly what the input with NaN read as 0 gives.
TEST(Int8ConvVNNI, NonFiniteInputsLeaveTheRangeAlone) {
  const Op op{{1, 3, 6, 7}, {4, 3, 1, 1}};
  const Data d = int8RandomData(op, -1, 2, 13);
  const float inf = std::numeric_limits<float>::infinity();
  Data finite = d, odd = d;
  const size_t nanAt[] = {0, 50, 125}, infAt[] = {10, 90};
  for (size_t i : nanAt) odd.x[i] = std::numeric_limits<float>::quiet_NaN(), finite.x[i] = 0.0f;
  odd.x[infAt[0]] = inf;
  odd.x[infAt[1]] = -inf;
  ort::Session s = openModel(int8ConvModel(op, odd));
  const std::vector<float> y = run(s.get(), op, odd.x);
  std::vector<int64_t> shape;
  std::vector<float> want = reference(op, finite, &shape);
  ASSERT_EQ(y.size(), want.size());
  const size_t plane = 6 * 7;
  for (size_t i = 0; i < y.size(); ++i) {
    ASSERT_TRUE(std::isfinite(y[i])) << i;
    const size_t pos = i % plane;
    if (pos == infAt[0] % plane || pos == infAt[1] % plane) continue;
    ASSERT_EQ(y[i], want[i]) << i;
  }
}

// The weights are packed once per kernel, but a graph may feed Wq as an input:
// a run with other weights must use them.
TEST(Int8ConvVNNI, WeightsFedAnewAreUsed) {
  const Op op{{1, 6, 7, 7}, {10, 6, 3, 3}, {1, 1}, {1, 1, 1, 1}};
  const Data first = int8RandomData(op, -1, 2, 21);
  Data second = first;
  for (auto& w : second.w) w = int8_t(-w / 2 + 3);
  ort::Session s = openModel(int8ConvModel(op, first, true));
  std::vector<int64_t> shape;
  for (const Data* d : std::vector<const Data*>{&first, &second, &first}) {
    const std::vector<float> y = run(s.get(), op, d->x, nullptr, &d->w);
    expectSameBits(y, reference(op, *d, &shape), d == &first ? "first weights" : "second weights");
  }
}

// Two runs that start together both see the once-built packing complete.
TEST(Int8ConvVNNI, ConcurrentFirstRunsAgree) {
  const Op op{{1, 16, 20, 20}, {32, 16, 3, 3}, {1, 1}, {1, 1, 1, 1}};
  const Data d = int8RandomData(op, -1, 1, 8);
  std::vector<int64_t> shape;
  const std::vector<float> want = reference(op, d, &shape);
  ort::Session s = openModel(int8ConvModel(op, d));
  std::vector<float> y[2];
  std::thread t0([&] { y[0] = run(s.get(), op, d.x); });
  std::thread t1([&] { y[1] = run(s.get(), op, d.x); });
  t0.join();
  t1.join();
  expectSameBits(y[0], want, "thread 0");
  expectSameBits(y[1], want, "thread 1");
}

TEST(Int8ConvVNNI, RunErrorsNameTheShapes) {
  const std::string who = "com.vantoral.int8::Int8ConvVNNI: ";
  struct Bad {
    Op op;
    size_t scaleLen;
    std::string message;
  };
  const Bad cases[] = {
      {{{1, 6, 5, 5}, {4, 4, 3, 3}},
       4,
       "X is [1,6,5,5] and Wq is [4,4,3,3] with group 1; this kernel needs X [N,C,H,W] and Wq [M,C/group,kH,kW] "
       "with M a multiple of group"},
      {{{1, 6, 5, 5}, {3, 3, 3, 3}, {1, 1}, {0, 0, 0, 0}, {1, 1}, 2},
       3,
       "X is [1,6,5,5] and Wq is [3,3,3,3] with group 2; this kernel needs X [N,C,H,W] and Wq [M,C/group,kH,kW] "
       "with M a multiple of group"},
      {{{1, 2, 5, 5}, {4, 2, 3, 3}}, 3, "scale is [3] and bias is [3]; both must be [4]"},
      {{{1, 2, 4, 4}, {4, 2, 3, 3}, {1, 1}, {0, 0, 0, 0}, {2, 2}},
       4,
       "the kernel spans 5 x 5 but the padded input is 4 x 4"},
      {{{1, 7311, 3, 3}, {1, 7311, 3, 3}},
       1,
       "Wq [1,7311,3,3] sums 65799 taps per output; int32 sums of byte times weight hold at most 65793"},
  };
  for (const Bad& b : cases) {
    Data d = int8RandomData(b.op, -1, 1, 2);
    d.scale.resize(b.scaleLen, 0.01f);
    d.bias.resize(b.scaleLen, 0.0f);
    ort::Session s = openModel(int8ConvModel(b.op, d));
    try {
      run(s.get(), b.op, d.x);
      ADD_FAILURE() << "no error for: " << b.message;
    } catch (const ort::Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(who + b.message));
    }
  }
  // The largest kernel that still fits runs.
  const Op edge{{1, 7310, 3, 3}, {1, 7310, 3, 3}, {1, 1}, {1, 1, 1, 1}};
  ASSERT_LE(7310 * 9, kInt8MaxTaps);
  Data d = int8RandomData(edge, -1, 1, 5);
  std::fill(d.x.begin(), d.x.end(), -1.0f);  // every byte 0 against zp 255: the widest sums
  std::fill(d.w.begin(), d.w.end(), int8_t(-128));
  std::vector<int64_t> shape;
  ort::Session s = openModel(int8ConvModel(edge, d));
  expectSameBits(run(s.get(), edge, d.x), reference(edge, d, &shape), "largest kernel");
}

TEST(Int8ConvVNNI, BadAttributesRefuseTheSession) {
  const std::string who = "com.vantoral.int8::Int8ConvVNNI: ";
  struct Bad {
    Op op;
    std::string message;
  };
  const Bad cases[] = {
      {{{1, 2, 5, 5}, {2, 2, 3, 3}, {0, 1}}, "\"strides\" must be 2 integers >= 1, found [0,1]"},
      {{{1, 2, 5, 5}, {2, 2, 3, 3}, {1, 1}, {1, 1, -1, 1}}, "\"pads\" must be 4 integers >= 0, found [1,1,-1,1]"},
      {{{1, 2, 5, 5}, {2, 2, 3, 3}, {1, 1}, {1, 1}}, "\"pads\" must be 4 integers >= 0, found [1,1]"},
      {{{1, 2, 5, 5}, {2, 2, 3, 3}, {1, 1}, {0, 0, 0, 0}, {1, 0}}, "\"dilations\" must be 2 integers >= 1, found [1,0]"},
      {{{1, 2, 5, 5}, {2, 2, 3, 3}, {1, 1}, {0, 0, 0, 0}, {1, 1}, -2}, "\"group\" must be an integer >= 1, found -2"},
  };
  for (const Bad& b : cases) {
    const Data d = int8RandomData({{1, 2, 5, 5}, {2, 2, 3, 3}}, -1, 1, 2);
    try {
      openModel(int8ConvModel(b.op, d));
      ADD_FAILURE() << "no error for: " << b.message;
    } catch (const ort::Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(who + b.message));
    }
  }
}

// The renderer registers the domain on every attempt, beside "com.vantoral";
// the same options must still build a session, and without the domain the
// graph does not load.
TEST(Int8ConvVNNI, RegistersOncePerOptionsBesideTheVantoralDomain) {
  const Op op{{1, 2, 4, 4}, {3, 2, 1, 1}};
  const Data d = int8RandomData(op, -1, 1, 9);
  const Bytes bytes = int8ConvModel(op, d);
  static ort::Env env = ort::makeEnv(ORT_LOGGING_LEVEL_FATAL, "le-test-int8-reg");
  ort::SessionOptions o = ort::makeSessionOptions();
  registerInt8ConvVNNI(o.get());
  registerGridSampleFast(o.get());
  registerInt8ConvVNNI(o.get());
  ort::Session s = ort::openSession(env.get(), bytes.data(), bytes.size(), o.get());
  std::vector<int64_t> shape;
  expectSameBits(run(s.get(), op, d.x), reference(op, d, &shape), "registered twice");
  EXPECT_THROW(openModel(bytes, false), ort::Error);
}

}  // namespace
}  // namespace le::test
