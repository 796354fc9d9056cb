/*
 * Builds renderer inputs and reference outputs without going through the library: raw f16 bundle
 * members are decoded here by halfBits and halfRows, drive rows become Frames, and DirectorFeeds
 * binds those buffers as named inputs. An Oracle opens a director file, or model bytes, in its own
 * ONNX Runtime session and returns its "rgb" output. The suites and expectRendersLikeOracle
 * compare that output with Renderer::render through maxAbsDiff. writeInt8Director and
 * writeDirector assemble small ONNX models field by field with the wire helpers. Every oracle
 * session shares one environment, created on first use.
 */
#include "tests/render/render_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "le/base/ort.h"
#include "le/bundle/resolve.h"
#include "le/graph/custom_domain.h"
#include "le/graph/int8_conv_vnni.h"
#include "le/graph/onnx_wire.h"
#include "le/render/renderer.h"
#include "tests/support/support.h"

namespace le::test {

namespace fs = std::filesystem;

// Decodes binary16 by its fields. Exponent 0 is subnormal, man × 2^-24. Exponent 31 is infinity or
// NaN. Otherwise the implicit bit 0x400 is restored and scaled by 2^(exp − 25). Example: 0x3C00
// has exp 15 and man 0, so ldexp(1024, −10) = 1.0. The sign is applied last, so 0x8000 gives −0.
float halfBits(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000) << 16;
  const int exp = (h >> 10) & 0x1f;
  const uint32_t man = h & 0x3ff;
  float v;
  if (exp == 0)
    v = std::ldexp(float(man), -24);
  else if (exp == 31)
    v = man ? NAN : INFINITY;
  else
    v = std::ldexp(float(man | 0x400), exp - 25);
  return sign ? -v : v;
}

// Reads the whole file once, then for each index s copies the count halves starting at half s ×
// count, in the order of si; a repeated index yields its row again. The file must hold at least
// (largest s + 1) × count halves.
std::vector<float> halfRows(const std::string& path, const std::vector<int>& si, size_t count) {
  const std::string bytes = slurp(path);
  std::vector<float> out;
  for (int s : si) {
    const auto* h = reinterpret_cast<const uint16_t*>(bytes.data()) + size_t(s) * count;
    for (size_t i = 0; i < count; ++i) out.push_back(halfBits(h[i]));
  }
  return out;
}

// m is initialised first because Identity is built from it, which relies on m being declared
// before id.
Bundle::Bundle(const std::string& dir) : m(loadManifest(dir)), id(std::make_unique<Identity>(m)) {}

std::string copyOf(const std::string& name) {
  const std::string dir = scratchDir("render") + "/" + name;
  fs::copy(forged(name), dir, fs::copy_options::recursive);
  return dir;
}

// A function-local static, so the lambda runs once and every caller shares one directory; a test
// that changes files makes its own copyOf.
const std::string& tinyWithoutLips() {
  static const std::string dir = [] {
    std::string d = copyOf("tiny");
    fs::remove(d + "/lip_template.v1.json");
    return d;
  }();
  return dir;
}

// Each frame owns kKp = 63 floats (21 keypoints × 3) in xs and xd, so frame k is the slice [63k,
// 63k + 63); for example, k = 2 takes floats 126 to 188.
Frames Frames::at(size_t k) const {
  Frames f;
  f.si = {si[k]};
  f.xs.assign(xs.begin() + k * kKp, xs.begin() + (k + 1) * kKp);
  f.xd.assign(xd.begin() + k * kKp, xd.begin() + (k + 1) * kKp);
  return f;
}

// Reloads the drive table on each call and gathers the listed rows in order, each with its source
// index and both keypoint blocks.
Frames driveFrames(const Manifest& m, const std::vector<int>& rows) {
  const Drive d = loadDrive(m);
  Frames f;
  for (int r : rows) {
    f.si.push_back(d.si[r]);
    f.xs.insert(f.xs.end(), d.xs.begin() + r * kKp, d.xs.begin() + (r + 1) * kKp);
    f.xd.insert(f.xd.end(), d.xd.begin() + r * kKp, d.xd.begin() + (r + 1) * kKp);
  }
  return f;
}

namespace {

// The runtime keeps one environment per process, with the level of whoever
// made it first: the renderer's level, so that its warnings stay visible to the
// tests that read them. The oracle's own sessions log only errors.
const OrtEnv* oracleEnv() {
  static ort::Env env = ort::makeEnv(ORT_LOGGING_LEVEL_WARNING, "oracle");
  return env.get();
}

ort::SessionOptions quietOptions() {
  ort::SessionOptions so = ort::makeSessionOptions();
  ort::check(ort::api()->SetIntraOpNumThreads(so.get(), 1));
  ort::check(ort::api()->SetSessionLogSeverityLevel(so.get(), ORT_LOGGING_LEVEL_ERROR));
  return so;
}

}  // namespace

Oracle::Oracle(const std::string& modelPath) {
  ort::SessionOptions so = quietOptions();
  session_ = ort::openSession(oracleEnv(), modelPath, so.get());
}

// Adds the renderer's settings: one inter-op thread, full optimisation and no spinning. Both
// custom op sets are registered before the session opens, because custom nodes are resolved at
// creation.
Oracle::Oracle(const std::vector<uint8_t>& model) {
  const OrtApi* a = ort::api();
  ort::SessionOptions so = quietOptions();
  ort::check(a->SetInterOpNumThreads(so.get(), 1));
  ort::check(a->SetSessionGraphOptimizationLevel(so.get(), ORT_ENABLE_ALL));
  ort::check(a->AddSessionConfigEntry(so.get(), "session.intra_op.allow_spinning", "0"));
  ort::check(a->AddSessionConfigEntry(so.get(), "mlas.disable_kleidiai", "1"));
  registerGridSampleFast(so.get());
  registerInt8ConvVNNI(so.get());
  session_ = ort::openSession(oracleEnv(), model.data(), model.size(), so.get());
}

// values keeps one tensor per feed alive through Run, while names and raw are the parallel arrays
// Run takes. Only "rgb" is fetched; owned releases it on return after its elements are copied out.
std::vector<float> Oracle::operator()(const Feeds& inputs) const {
  const OrtApi* a = ort::api();
  ort::MemoryInfo mem = ort::cpuMemory();
  std::vector<ort::Value> values;
  std::vector<const char*> names;
  std::vector<const OrtValue*> raw;
  for (const auto& [name, in] : inputs) {
    values.push_back(ort::floatTensor(mem.get(), in.first->data(), in.second));
    names.push_back(name.c_str());
    raw.push_back(values.back().get());
  }
  const char* outName = "rgb";
  OrtValue* out = nullptr;
  ort::check(a->Run(session_.get(), nullptr, names.data(), raw.data(), raw.size(), &outName, 1, &out));
  ort::Value owned(out);
  float* data = nullptr;
  ort::check(a->GetTensorMutableData(out, reinterpret_cast<void**>(&data)));
  return std::vector<float>(data, data + ort::elementCount(ort::shapeOf(out)));
}

std::vector<float> oracle(const std::string& modelPath, const Feeds& inputs) { return Oracle(modelPath)(inputs); }

// B is the frame count and S the bundle's crop. A pooled row is kPooled = 64×32×32 = 65536 floats,
// and a P row is 3×S×S, which is 12288 at crop 64.
DirectorFeeds::DirectorFeeds(const Bundle& b, const Frames& f) {
  const int64_t B = int64_t(f.si.size()), S = b.m.crop;
  pooled = halfRows(b.m.dir + "/pooled64.f16", f.si, kPooled);
  P = halfRows(b.m.dir + "/P.f16", f.si, size_t(3 * S * S));
  xd = f.xd;
  xs = f.xs;
  feeds = {{"pooled64", {&pooled, {B, 64, 32, 32}}},
           {"P_rgb", {&P, {B, 3, S, S}}},
           {"kp_driving", {&xd, {B, 21, 3}}},
           {"kp_source", {&xs, {B, 21, 3}}}};
}

std::vector<float> directorOracle(const Bundle& b, const std::string& key, const Frames& f) {
  const DirectorFeeds in(b, f);
  return oracle(b.m.modelPath(key), in.feeds);
}

float maxAbsDiff(const float* a, const float* b, size_t n) {
  float d = 0;
  for (size_t i = 0; i < n; ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

namespace {

// AttributeProto {name, s, type STRING} as NodeProto field 5.
void stringAttr(std::vector<uint8_t>& node, const std::string& name, const std::string& value) {
  std::vector<uint8_t> a;
  gsPutStr(a, 1, name);
  gsPutStr(a, 4, value);
  gsPutVarintField(a, 20, 3);
  gsPutBytes(node, 5, a.data(), a.size());
}

}  // namespace

// The Conv is built as a standard node in a scratch buffer, and its one field is re-emitted with
// the custom op type and domain, keeping inputs, name and pads. With inCone, Concat puts P_rgb's 3
// channels first, so Slice starts at channel 3; without it, Slice takes channels 0 to 2.
void writeInt8Director(const std::string& path, bool inCone) {
  constexpr int64_t S = 64;
  std::vector<uint8_t> g, attrs;
  const int64_t pads[4] = {1, 1, 1, 1};
  hcAttrIs(attrs, "pads", pads, 4);
  std::vector<uint8_t> conv;
  hcNode(conv, "Conv", {"P_rgb", "int8_w", "int8_scale", "int8_bias"}, "int8_out", "/cone/int8", attrs);
  GsReader r{GsSlice(conv)};
  GsField f;
  r.next(f);
  gsPutRetypedNode(g, f.payload, "Int8ConvVNNI", kInt8Domain, true);
  std::string sampled = "int8_out";
  int64_t first = 0;
  if (inCone) {
    attrs.clear();
    hcAttrI(attrs, "axis", 1);
    hcNode(g, "Concat", {"P_rgb", "int8_out"}, "cone_stack", "/cone/concat", attrs);
    sampled = "cone_stack";
    first = 3;
  }
  hcNode(g, "Sub", {"kp_driving", "kp_source"}, "kp_delta", "/flow/delta", {});
  // With no axes, ReduceMean averages every element into a [1,1,1] tensor, which Add broadcasts
  // onto both coordinates of each grid point.
  hcNode(g, "ReduceMean", {"kp_delta"}, "kp_shift", "/flow/shift", {});
  hcNode(g, "Add", {"base_grid", "kp_shift"}, "grid", "/flow/grid", {});
  attrs.clear();
  hcAttrI(attrs, "align_corners", 0);
  stringAttr(attrs, "mode", "bilinear");
  stringAttr(attrs, "padding_mode", "border");
  hcNode(g, "GridSample", {sampled, "grid"}, "sampled", "/warp/grid_sample", attrs);
  hcNode(g, "Slice", {"sampled", "starts", "ends", "axes"}, "rgb", "/out/slice", {});

  // Gives 3×3 input-output channels × 3×3 taps. The formula i × 37 mod 255 − 127 spans −127..127;
  // for example, i = 1 gives −90.
  std::vector<int8_t> w(3 * 3 * 3 * 3);
  for (size_t i = 0; i < w.size(); ++i) w[i] = int8_t(int(i * 37 % 255) - 127);
  const float scale[3] = {0.004f, -0.003f, 0.005f}, bias[3] = {0.1f, 0.5f, 0.9f};
  hcInit(g, "int8_w", 3, {3, 3, 3, 3}, w.data(), w.size());  // INT8
  hcInit(g, "int8_scale", 1, {3}, scale, sizeof scale);
  hcInit(g, "int8_bias", 1, {3}, bias, sizeof bias);
  // An identity grid at pixel centres, matching align_corners 0. x = 0 maps to 1/64 − 1 =
  // −0.984375, and x = 63 maps to 0.984375. x is stored before y.
  std::vector<float> base(size_t(S) * S * 2);
  for (int64_t y = 0; y < S; ++y)
    for (int64_t x = 0; x < S; ++x) {
      base[size_t(y * S + x) * 2] = (2.0f * float(x) + 1.0f) / float(S) - 1.0f;
      base[size_t(y * S + x) * 2 + 1] = (2.0f * float(y) + 1.0f) / float(S) - 1.0f;
    }
  hcInit(g, "base_grid", 1, {1, S, S, 2}, base.data(), base.size() * sizeof(float));
  const int64_t starts[1] = {first}, ends[1] = {first + 3}, axes[1] = {1};
  // Type 7 is int64, as Slice requires for starts, ends and axes.
  hcInit(g, "starts", 7, {1}, starts, sizeof starts);
  hcInit(g, "ends", 7, {1}, ends, sizeof ends);
  hcInit(g, "axes", 7, {1}, axes, sizeof axes);
  writeDirector(path, std::move(g), S, {kInt8Domain});
}

// Appends GraphProto inputs (field 11) and the output (field 12), all batch 1, to the caller's
// graph. It then wraps the graph in a ModelProto with IR 8 (field 1), the graph (field 7), opset
// 17 for the default domain and version 1 per extra domain.
void writeDirector(const std::string& path, std::vector<uint8_t> g, int64_t S, const std::vector<const char*>& domains) {
  const int64_t pooled[4] = {1, 64, 32, 32}, image[4] = {1, 3, S, S}, kp[3] = {1, 21, 3};
  gsPutTensorValueInfo(g, 11, "pooled64", pooled, 4);
  gsPutTensorValueInfo(g, 11, "P_rgb", image, 4);
  gsPutTensorValueInfo(g, 11, "kp_driving", kp, 3);
  gsPutTensorValueInfo(g, 11, "kp_source", kp, 3);
  gsPutTensorValueInfo(g, 12, "rgb", image, 4);
  std::vector<uint8_t> model;
  gsPutVarintField(model, 1, 8);  // IR version
  gsPutBytes(model, 7, g.data(), g.size());
  gsPutOpsetImport(model, "", 17);
  for (const char* d : domains) gsPutOpsetImport(model, d, 1);
  spit(path, std::string(model.begin(), model.end()));
}

// Gathers the rows once, renders each alone with n = 1, and compares 3×64×64 floats, so the
// renderer's crop must be 64.
void expectRendersLikeOracle(Renderer& r, const Bundle& b, const Oracle& oracle, const std::vector<int>& rows) {
  const Frames all = driveFrames(b.m, rows);
  for (size_t k = 0; k < all.si.size(); ++k) {
    SCOPED_TRACE("drive row " + std::to_string(rows[k]));
    const Frames f = all.at(k);
    const DirectorFeeds in(b, f);
    const float* got = r.render(f.si.data(), f.xs.data(), f.xd.data(), 1);
    EXPECT_LE(maxAbsDiff(got, oracle(in.feeds).data(), size_t(3) * 64 * 64), kRoundOff);
  }
}

}  // namespace le::test
