#include "tests/render/render_testing.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "le/base/ort.h"
#include "le/bundle/resolve.h"
#include "le/graph/custom_domain.h"
#include "tests/support/support.h"

namespace le::test {

namespace fs = std::filesystem;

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

std::vector<float> halfRows(const std::string& path, const std::vector<int>& si, size_t count) {
  const std::string bytes = slurp(path);
  std::vector<float> out;
  for (int s : si) {
    const auto* h = reinterpret_cast<const uint16_t*>(bytes.data()) + size_t(s) * count;
    for (size_t i = 0; i < count; ++i) out.push_back(halfBits(h[i]));
  }
  return out;
}

Bundle::Bundle(const std::string& dir) : m(loadManifest(dir)), id(std::make_unique<Identity>(m)) {}

std::string copyOf(const std::string& name) {
  const std::string dir = scratchDir("render") + "/" + name;
  fs::copy(forged(name), dir, fs::copy_options::recursive);
  return dir;
}

const std::string& tinyWithoutLips() {
  static const std::string dir = [] {
    std::string d = copyOf("tiny");
    fs::remove(d + "/lip_template.v1.json");
    return d;
  }();
  return dir;
}

Frames Frames::at(size_t k) const {
  Frames f;
  f.si = {si[k]};
  f.xs.assign(xs.begin() + k * kKp, xs.begin() + (k + 1) * kKp);
  f.xd.assign(xd.begin() + k * kKp, xd.begin() + (k + 1) * kKp);
  return f;
}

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

Oracle::Oracle(const std::vector<uint8_t>& model) {
  const OrtApi* a = ort::api();
  ort::SessionOptions so = quietOptions();
  ort::check(a->SetInterOpNumThreads(so.get(), 1));
  ort::check(a->SetSessionGraphOptimizationLevel(so.get(), ORT_ENABLE_ALL));
  ort::check(a->AddSessionConfigEntry(so.get(), "session.intra_op.allow_spinning", "0"));
  ort::check(a->AddSessionConfigEntry(so.get(), "mlas.disable_kleidiai", "1"));
  registerGridSampleFast(so.get());
  session_ = ort::openSession(oracleEnv(), model.data(), model.size(), so.get());
}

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

}  // namespace le::test
