// What the load-time rewrites buy: each graph as the bundle carries it against
// the graph after its rewrite, both run in ORT with the same intra-op thread
// count; the table at the end gives the original's time over the rewritten one's.
//
//   LE_FORGE_DIR=build/forge build/bench/bench_rewrites_bench
//
// Graphs: the forge's warp block at crop 512 (graphs/warp_512.onnx; the block
// against one WarpDirector node) on a smooth warp, and a cubic x2 Resize of 16 channels 256 -> 512
// feeding a 1 x 1 Conv (ORT's cubic Resize against Pad + depthwise Conv +
// DepthToSpace). The machine is shared and noisy: compare the columns of one run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "le/base/ort.h"
#include "le/graph/custom_domain.h"
#include "le/graph/head_cubic.h"
#include "le/graph/warp_director.h"
#include "tests/graph/rewrite_testing.h"

namespace {

using namespace le;
using test::Bytes;

ort::Env& env() {
  static ort::Env e = ort::makeEnv(ORT_LOGGING_LEVEL_ERROR, "le-bench");
  return e;
}

// X [1,16,256,256] -> Resize cubic x2 (half_pixel) -> Conv 1x1 [8,16,1,1] -> Y.
Bytes headModel() {
  test::GraphSpec g;
  Bytes rz;
  for (const char* in : {"X", "", "sc"}) gsPutStr(rz, 1, in);
  gsPutStr(rz, 2, "up");
  gsPutStr(rz, 3, "/head/Resize");
  gsPutStr(rz, 4, "Resize");
  const Bytes attrs = test::cat({test::attrS("mode", "cubic"), test::attrS("coordinate_transformation_mode", "half_pixel")});
  rz.insert(rz.end(), attrs.begin(), attrs.end());
  gsPutBytes(g.nodes, 1, rz.data(), rz.size());
  const int64_t k1[2] = {1, 1};
  Bytes convAttrs;
  hcAttrIs(convAttrs, "kernel_shape", k1, 2);
  hcNode(g.nodes, "Conv", {"up", "w"}, "Y", "/head/conv", convAttrs);
  const float sc[4] = {1, 1, 2, 2};
  hcInit(g.extra, "sc", 1, {4}, sc, sizeof sc);
  const auto w = test::randomFloats(8 * 16, -1, 1, 9);
  hcInit(g.extra, "w", 1, {8, 16, 1, 1}, w.data(), w.size() * 4);
  g.inputs = {{"X", {1, 16, 256, 256}}};
  g.outputs = {{"Y", {1, 8, 512, 512}}};
  return test::model(g);
}

struct Case {
  std::string name;
  Bytes original, rewritten;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  Case warp{"warp block 512", test::forgedGraph("warp_512.onnx"), {}};
  warp.rewritten = warp.original;
  std::string reason;
  if (rewriteWarpBlockToCustomOp(warp.rewritten, reason) == 0) throw std::runtime_error("warp rewrite: " + reason);
  out.push_back(std::move(warp));
  Case head{"head cubic 16x256", headModel(), {}};
  head.rewritten = head.original;
  if (rewriteHeadCubicResize(head.rewritten) != 1) throw std::runtime_error("head cubic rewrite did not apply");
  out.push_back(std::move(head));
  return out;
}

std::map<std::string, double>& seconds() {
  static std::map<std::string, double> m;
  return m;
}

void BM_Graph(benchmark::State& state, std::string key, Bytes model) {
  const int threads = int(state.range(0));
  ort::SessionOptions o = ort::makeSessionOptions();
  ort::check(ort::api()->SetIntraOpNumThreads(o.get(), threads));
  ort::check(ort::api()->AddSessionConfigEntry(o.get(), "session.intra_op.allow_spinning", "0"));
  registerWarpDirector(o.get());
  const ort::Session s = ort::openSession(env().get(), model.data(), model.size(), o.get());
  auto feeds = test::randomFeeds(model, 3, 0.0f, 1.0f);
  for (auto& f : feeds) {
    if (f.shape.size() != 4 || f.shape[3] != 2) continue;
    // A warp like the director's: the identity plus a smooth displacement that
    // pushes some pixels past the border.
    const int64_t H = f.shape[1], W = f.shape[2];
    for (int64_t y = 0; y < H; ++y)
      for (int64_t x = 0; x < W; ++x) {
        const float gx = (2.0f * x + 1) / W - 1, gy = (2.0f * y + 1) / H - 1;
        f.data[2 * (y * W + x)] = gx + 0.08f * std::sin(3.0f * gy);
        f.data[2 * (y * W + x) + 1] = gy + 0.08f * std::cos(2.0f * gx);
      }
  }
  const ort::MemoryInfo mem = ort::cpuMemory();
  std::vector<ort::Value> values;
  std::vector<const OrtValue*> in;
  std::vector<const char*> names;
  for (auto& f : feeds) {
    values.push_back(ort::floatTensor(mem.get(), f.data.data(), f.shape));
    in.push_back(values.back().get());
    names.push_back(f.name.c_str());
  }
  const std::string outName = ort::outputNames(s.get()).at(0);
  const char* out[] = {outName.c_str()};
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    OrtValue* y = nullptr;
    ort::check(ort::api()->Run(s.get(), nullptr, names.data(), in.data(), in.size(), out, 1, &y));
    ort::Value held(y);
  }
  seconds()[key + "/" + std::to_string(threads)] =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / double(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> keys;
  for (auto& c : cases()) {
    for (bool rewritten : {false, true}) {
      const std::string key = (rewritten ? "rewritten/" : "original/") + c.name;
      benchmark::RegisterBenchmark(key.c_str(), BM_Graph, key, rewritten ? c.rewritten : c.original)
          ->Arg(1)
          ->Arg(2)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    for (int t : {1, 2}) keys.push_back(c.name + "/" + std::to_string(t));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%-28s %14s %14s %8s\n", "graph/threads", "original ms", "rewritten ms", "ratio");
  for (const auto& k : keys) {
    auto a = seconds().find("original/" + k), b = seconds().find("rewritten/" + k);
    if (a == seconds().end() || b == seconds().end()) continue;
    std::printf("%-28s %14.3f %14.3f %7.2fx\n", k.c_str(), a->second * 1e3, b->second * 1e3, a->second / b->second);
  }
}
