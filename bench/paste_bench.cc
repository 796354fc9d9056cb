// The paste of one 512 crop into a 1920x1080 frame, against OpenCV doing the
// same work: unsharp mask (Gaussian 13, sigma 2, reflect-101), warpAffine
// with INTER_LANCZOS4 into the paste box, a bilinear warp of the mask and the
// blend. Single-threaded and over the worker pool; the table ends with the
// ratios (ours / OpenCV, lower is better).
//
//   bench_paste [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "le/paste/paste.h"
#include "le/pool/pool.h"

namespace {

constexpr int kSide = 512, kW = 1920, kH = 1080;
const le::Unsharp kUnsharp{1.3f, 2.0f, 13};

struct Scene {
  std::vector<float> crop;  // planar RGB, 0..1
  std::vector<uint8_t> mask;
  std::vector<uint8_t> frame;
  float M[6];
  Scene() : crop(3 * kSide * kSide), mask(kSide * kSide), frame(size_t(kW) * kH * 3) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> v(0.0f, 1.0f);
    for (auto& x : crop) x = v(rng);
    const float c = (kSide - 1) / 2.0f;
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x)
        mask[y * kSide + x] = uint8_t(std::clamp((1.05f - std::hypot(x - c, y - c) / c) * 900.0f, 0.0f, 255.0f));
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7);
    // A slightly enlarged, slightly turned face near the frame's centre.
    const float s = 1.05f, th = 0.06f;
    const float m[6] = {s * std::cos(th), -s * std::sin(th), 700, s * std::sin(th), s * std::cos(th), 260};
    std::copy(m, m + 6, M);
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

// Runs body on this thread with the pool's nested-call rule in force: as
// part 0 of a two-part job every range inside runs inline.
template <class F>
void onOneThread(F&& body) {
  if (le::pool::threads() < 2) {
    body();
    return;
  }
  le::pool::parallelRange(2, 1, [&](size_t b, size_t) {
    if (b == 0) body();
  });
}

void BM_PasteComposite(benchmark::State& state) {
  Scene& sc = scene();
  const bool single = state.range(0) == 1;
  le::Paste paste(sc.mask, kSide, kUnsharp);
  for (auto _ : state) {
    auto run = [&] { paste.composite(sc.crop.data(), 255.0f, sc.M, sc.frame.data(), kW, kH); };
    single ? onOneThread(run) : run();
    benchmark::ClobberMemory();
  }
  state.SetLabel(single ? "1 thread" : std::to_string(le::pool::threads()) + " threads");
}

// The sharpening share of a composite: the scaled planes and the three
// unsharp passes. The rest of a composite (interleave and resampled rows) is
// the composite's time less this.
void BM_PasteUnsharpOnly(benchmark::State& state) {
  Scene& sc = scene();
  const bool single = state.range(0) == 1;
  le::Paste paste(sc.mask, kSide, kUnsharp);
  for (auto _ : state) {
    auto run = [&] {
      paste.fillPlanes(sc.crop.data(), 255.0f);
      for (int c = 0; c < 3; ++c) paste.unsharpPlane(paste.plane(c));
    };
    single ? onOneThread(run) : run();
    benchmark::ClobberMemory();
  }
  state.SetLabel(single ? "1 thread" : std::to_string(le::pool::threads()) + " threads");
}

void BM_OpenCVPaste(benchmark::State& state) {
  Scene& sc = scene();
  const bool single = state.range(0) == 1;
  cv::setNumThreads(single ? 1 : le::pool::threads());

  // The same paste box as the compositor: the crop square widened by 4.
  double minX = 1e30, maxX = -1e30, minY = 1e30, maxY = -1e30;
  for (double cy : {-4.0, kSide + 3.0})
    for (double cx : {-4.0, kSide + 3.0}) {
      const double X = sc.M[0] * cx + sc.M[1] * cy + sc.M[2], Y = sc.M[3] * cx + sc.M[4] * cy + sc.M[5];
      minX = std::min(minX, X), maxX = std::max(maxX, X), minY = std::min(minY, Y), maxY = std::max(maxY, Y);
    }
  const int x0 = std::max(0, int(std::floor(minX))), x1 = std::min(kW - 1, int(std::ceil(maxX)));
  const int y0 = std::max(0, int(std::floor(minY))), y1 = std::min(kH - 1, int(std::ceil(maxY)));
  const cv::Rect box(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
  const cv::Matx23d toBox(sc.M[0], sc.M[1], sc.M[2] - x0, sc.M[3], sc.M[4], sc.M[5] - y0);

  cv::Mat planes[3];
  for (int c = 0; c < 3; ++c) planes[c] = cv::Mat(kSide, kSide, CV_32F, sc.crop.data() + c * kSide * kSide);
  const cv::Mat mask(kSide, kSide, CV_8U, sc.mask.data());
  cv::Mat frame(kH, kW, CV_8UC3, sc.frame.data());
  cv::Mat rgb, blur, sharp, warped, alpha, inv, roiF, outF;

  for (auto _ : state) {
    cv::merge(planes, 3, rgb);
    rgb *= 255.0f;
    cv::GaussianBlur(rgb, blur, cv::Size(kUnsharp.ksize, kUnsharp.ksize), kUnsharp.sigma, kUnsharp.sigma,
                     cv::BORDER_REFLECT_101);
    cv::addWeighted(rgb, 1.0 + kUnsharp.amount, blur, -kUnsharp.amount, 0.0, sharp);
    cv::min(cv::max(sharp, 0.0), 255.0, sharp);
    cv::warpAffine(sharp, warped, toBox, box.size(), cv::INTER_LANCZOS4, cv::BORDER_CONSTANT);
    cv::warpAffine(mask, alpha, toBox, box.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    alpha.convertTo(alpha, CV_32F, 1.0 / 255.0);
    cv::subtract(1.0, alpha, inv);
    frame(box).convertTo(roiF, CV_32FC3);
    cv::blendLinear(warped, roiF, alpha, inv, outF);
    outF.convertTo(frame(box), CV_8UC3);
    benchmark::ClobberMemory();
  }
  state.SetLabel(single ? "1 thread" : std::to_string(le::pool::threads()) + " threads");
}

BENCHMARK(BM_PasteComposite)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PasteUnsharpOnly)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCVPaste)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The usual table, then the ratios. On a shared machine wall time swings
// with other load; the single-threaded ratio is also given in CPU time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      // Only whole composites pair up: the sharpening-only rows are a share
      // of ours, not a paste, and must not stand in for it.
      const std::string fn = r.run_name.function_name;
      const bool peer = fn == "BM_OpenCVPaste";
      if (!peer && fn != "BM_PasteComposite") continue;
      const bool single = r.run_name.args == "1";
      Times& t = (peer ? peer_ : ours_)[single];
      t.real = r.GetAdjustedRealTime();
      t.cpu = r.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (ours_.count(true) && peer_.count(true)) {
      std::printf("paste / OpenCV, 1 thread: %.2f (wall), %.2f (cpu)\n", ours_[true].real / peer_[true].real,
                  ours_[true].cpu / peer_[true].cpu);
    }
    if (ours_.count(false) && peer_.count(false)) {
      std::printf("paste / OpenCV, %d threads: %.2f (wall)\n", le::pool::threads(),
                  ours_[false].real / peer_[false].real);
    }
  }

 private:
  struct Times {
    double real = 0, cpu = 0;
  };
  std::map<bool, Times> ours_, peer_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
