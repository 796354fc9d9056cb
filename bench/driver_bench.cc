// Frame sources on the demo bundle against the ffmpeg command decoding the
// same file in the same run:
//
//   cursor/driver   sequential pulls through DriverCursor::open (1280x720 H.264 -> RGB)
//   ffmpeg/driver   ffmpeg -i target_frames.mp4 -f rawvideo -pix_fmt rgb24 - > /dev/null
//   cursor/prior    sequential pulls through DriverCursor::openPrior (512x512 HEVC 4:4:4 ->
//                   planar half floats)
//   ffmpeg/prior    the same prior to planar float RGB (gbrpf32le), the nearest ffmpeg output
//
// Each iteration delivers every frame kPasses times (the cursor wraps, ffmpeg
// loops its input), so ffmpeg's start-up is spread over as many frames as the
// cursor's. fps is wall-clock frames per second; cpu_ms/frame counts every
// thread (the cursor's process, ffmpeg's child), which a busy machine
// disturbs less. Both decoders use frame threads.
//
//   LE_BENCH_DEMO=<bundle from forge.py demo> build/bench/bench_driver_bench
//
// Without LE_BENCH_DEMO the demo bundle is forged once into the build tree.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/forged.h"
#include "bench/ratios.h"
#include "le/bundle/manifest.h"
#include "le/driver/cursor.h"

extern char** environ;

namespace {

using le::bench::Ratios;

constexpr int kPasses = 2;

struct Demo {
  std::string dir;
  le::Manifest manifest;
  Demo() : dir(le::bench::forged("LE_BENCH_DEMO", "demo", "demo", "P_hevc.mov")), manifest(le::loadManifest(dir)) {}
};

Demo& demo() {
  static Demo d;
  return d;
}

double cpuSeconds(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6;
}

double processCpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return cpuSeconds(r);
}

void report(benchmark::State& state, double frames, double cpu) {
  state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["cpu_ms/frame"] = cpu / frames * 1e3;
}

void Cursor(benchmark::State& state, bool prior) {
  const le::Manifest& m = demo().manifest;
  auto cursor = prior ? le::DriverCursor::openPrior(m, 2, 11) : le::DriverCursor::open(m, 2, 11);
  const int perIteration = kPasses * cursor->NT;
  int frame = -1;
  unsigned touched = *cursor->pull(&frame);  // the decoder is running before timing starts
  const double cpu0 = processCpu();
  for (auto _ : state)
    for (int i = 0; i < perIteration; ++i) touched += *cursor->pull(&frame);
  benchmark::DoNotOptimize(touched);
  report(state, double(perIteration) * double(state.iterations()), processCpu() - cpu0);
  state.SetLabel(cursor->name);
}

struct Run {
  double wall = 0, cpu = 0;
  size_t bytes = 0;
};

// Runs ffmpeg on `input` looped kPasses times, its output to /dev/null, or
// to a pipe this process reads and counts when `count` is set.
Run ffmpeg(const std::string& input, const char* pixFmt, bool count) {
  const std::string loops = std::to_string(kPasses - 1);
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v",     "error",  "-stream_loop", loops, "-i",
                                   input,    "-f",       "rawvideo", "-pix_fmt", pixFmt,       "-"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (count) {
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  Run run;
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (count) close(fds[1]);
  if (err != 0) {
    if (count) close(fds[0]);
    throw std::runtime_error("could not start ffmpeg");
  }
  if (count) {
    std::vector<char> buf(1 << 20);
    for (ssize_t got; (got = read(fds[0], buf.data(), buf.size())) > 0;) run.bytes += size_t(got);
    close(fds[0]);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("ffmpeg failed on " + input);
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.cpu = cpuSeconds(usage);
  return run;
}

void Ffmpeg(benchmark::State& state, bool prior) {
  const Demo& d = demo();
  const le::Manifest& m = d.manifest;
  const std::string input = d.dir + (prior ? "/P_hevc.mov" : "/target_frames.mp4");
  const char* pixFmt = prior ? "gbrpf32le" : "rgb24";
  const size_t frameBytes = prior ? size_t(m.crop) * m.crop * 3 * sizeof(float) : size_t(m.W) * m.H * 3;
  const int perIteration = kPasses * m.NT;
  // Once per run, and untimed: the looped input really gives every frame
  // kPasses times, so the rates below compare equal work.
  static bool checked[2] = {false, false};
  if (!checked[prior]) {
    const Run r = ffmpeg(input, pixFmt, true);
    if (r.bytes != frameBytes * size_t(perIteration)) {
      state.SkipWithError(("ffmpeg wrote " + std::to_string(r.bytes) + " bytes, expected " +
                           std::to_string(frameBytes * size_t(perIteration)))
                              .c_str());
      return;
    }
    checked[prior] = true;
  }
  double cpu = 0;
  for (auto _ : state) {
    const Run r = ffmpeg(input, pixFmt, false);
    state.SetIterationTime(r.wall);
    cpu += r.cpu;
  }
  report(state, double(perIteration) * double(state.iterations()), cpu);
  state.SetLabel(std::string("ffmpeg -> ") + pixFmt);
}

}  // namespace

int main(int argc, char** argv) {
  // The cursor reads the same MP4 as ffmpeg even where a JPEG directory exists.
  setenv("LE_DRIVER_PREFER_MP4", "1", 1);
  try {
    demo();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_driver_bench: %s\n", e.what());
    return 1;
  }
  Ratios ratios;
  for (bool prior : {false, true}) {
    const std::string what = prior ? "prior" : "driver";
    benchmark::RegisterBenchmark(("cursor/" + what).c_str(), Cursor, prior)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2.0);
    benchmark::RegisterBenchmark(("ffmpeg/" + what).c_str(), Ffmpeg, prior)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->MinTime(2.0);
    ratios.add("cursor / ffmpeg, " + what + " fps", "cursor/" + what, "ffmpeg/" + what, Ratios::By::kRate, "fps");
    ratios.add("cursor / ffmpeg, " + what + " cpu per frame", "cursor/" + what, "ffmpeg/" + what, Ratios::By::kCost,
               "cpu_ms/frame");
  }
  return le::bench::runWithRatios(argc, argv, ratios);
}
