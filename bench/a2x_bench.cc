// Real-time factor of the live a2x engine: seconds of audio per second of
// compute for one utterance of the forged oracle clip (10 s of 16 kHz audio),
// pushed 640 samples at a time with whatever is ready pulled after each push,
// then finished and drained, as a host feeding a live stream does.
//
//   a2x/legacy/T   the 8 s feature model alone (w2v/legacy)
//   a2x/window/T   the 2 s short-window trunk and head beside it (w2v/window)
//
// with T = 1 or 2 engine threads. The feature models are loaded once per
// process and the first engine fixes the frontend and its thread count, so
// every row runs in a child process of its own (this program re-executed),
// which reports the compute time of each utterance back over a pipe. The
// child's log goes to <cache>/a2x_<frontend>_<T>.log and is checked for the
// frontend and thread count the row claims.
//
//   LE_FORGE_DIR=<forge.py fixtures output> build/bench/bench_a2x_bench
//
// Without LE_FORGE_DIR the fixtures are forged once into the build tree.
// The forged models are toys: the absolute factors say little about real
// feature models, the ratios between frontends and thread counts say how
// the engine's own cadence and overheads compare.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/forged.h"
#include "bench/ratios.h"
#include "le/le_a2x.h"

extern char** environ;

namespace {

using le::bench::Ratios;

constexpr int kChunk = 640;  // one video frame of audio per push
constexpr double kRate = 16000.0;
constexpr const char* kChildFlag = "--a2x-child";

std::vector<float> readClip(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (bytes.empty() || bytes.size() % sizeof(float) != 0) throw std::runtime_error(path + " is not a float32 clip");
  std::vector<float> clip(bytes.size() / sizeof(float));
  std::memcpy(clip.data(), bytes.data(), bytes.size());
  return clip;
}

// ---- child: one engine, one utterance per "run" line ------------------------

// One live utterance; returns the frames pulled, or -1 with the engine's error.
int utterance(le_a2x* a, const std::vector<float>& clip, std::string& err) {
  int idx[8];
  float base[8 * 63], kp[8 * 63];
  int frames = 0;
  auto drain = [&] {
    for (int got; (got = le_a2x_pull(a, idx, base, kp, 8)) > 0;) frames += got;
    if (*le_a2x_last_error()) err = le_a2x_last_error();
  };
  le_a2x_reset(a, 0, 1, 1);
  for (size_t at = 0; at < clip.size() && err.empty(); at += kChunk) {
    le_a2x_push(a, clip.data() + at, static_cast<int>(std::min<size_t>(kChunk, clip.size() - at)));
    drain();
  }
  le_a2x_finish(a);
  if (err.empty()) drain();
  return err.empty() ? frames : -1;
}

int child(const char* bundle, const char* clipPath, int threads) {
  const std::vector<float> clip = readClip(clipPath);
  le_a2x* a = le_a2x_create(bundle, threads);
  if (!a) {
    std::printf("error %s\n", le_a2x_last_error());
    return 1;
  }
  std::string err;
  utterance(a, clip, err);  // warm: sessions' first runs allocate
  std::printf(err.empty() ? "ready\n" : "error %s\n", err.c_str());
  std::fflush(stdout);
  char line[64];
  while (err.empty() && std::fgets(line, sizeof line, stdin) && std::strncmp(line, "run", 3) == 0) {
    const auto t0 = std::chrono::steady_clock::now();
    const int frames = utterance(a, clip, err);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (frames < 0)
      std::printf("error %s\n", err.c_str());
    else
      std::printf("%.9f %d\n", s, frames);
    std::fflush(stdout);
  }
  le_a2x_destroy(a);
  return 0;
}

// ---- parent: one child per row ----------------------------------------------

struct Fixtures {
  std::string dir;
  std::vector<float> clip;
  Fixtures()
      : dir(le::bench::forged("LE_FORGE_DIR", "fixtures", "fixtures", "a2x/oracle/clip.f32")),
        clip(readClip(dir + "/a2x/oracle/clip.f32")) {}
};

Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

std::string selfPath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw std::runtime_error("cannot find this program's path");
  return std::string(buf, size_t(n));
}

std::string readText(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class Child {
 public:
  Child(const std::string& frontend, int threads, const std::string& log) {
    const Fixtures& fx = fixtures();
    // The frontend follows from what sits beside W2V_ONNX; the explicit pair
    // variables would override that, so the child never sees them.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      if (kv.rfind("W2V_ONNX=", 0) == 0 || kv.rfind("LE_A2X_W2V_WIN_ONNX=", 0) == 0 ||
          kv.rfind("LE_A2X_W2V_HEAD_ONNX=", 0) == 0)
        continue;
      env.push_back(kv);
    }
    env.push_back("W2V_ONNX=" + fx.dir + "/w2v/" + frontend + "/w2v.onnx");
    const std::string self = selfPath(), bundle = fx.dir + "/a2x", clip = fx.dir + "/a2x/oracle/clip.f32",
                      t = std::to_string(threads);
    std::vector<std::string> args = {self, kChildFlag, bundle, clip, t};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    const int err = posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    if (err != 0) pid_ = -1;
  }
  ~Child() {
    if (to_) std::fclose(to_);  // EOF ends the child's loop
    if (from_) std::fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::string line() {
    char buf[1024];
    if (pid_ <= 0 || !from_ || !std::fgets(buf, sizeof buf, from_)) return "error child ended";
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string ask(const char* command) {
    std::fprintf(to_, "%s\n", command);
    std::fflush(to_);
    return line();
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

void A2x(benchmark::State& state, std::string frontend, int threads) {
  const std::string log = std::string(LE_BENCH_CACHE) + "/a2x_" + frontend + "_" + std::to_string(threads) + ".log";
  Child child(frontend, threads, log);
  const std::string hello = child.line();
  if (hello != "ready") {
    state.SkipWithError((hello + " (log: " + log + ")").c_str());
    return;
  }
  // The row must measure what its name says.
  const std::string text = readText(log);
  const char* mark = frontend == "window" ? "short-window w2v frontend loaded" : "frontend NOT DEPLOYED";
  if (text.find(mark) == std::string::npos ||
      text.find("threads=" + std::to_string(threads) + "\n") == std::string::npos) {
    state.SkipWithError(("the engine did not start the " + frontend + " frontend on " + std::to_string(threads) +
                         " threads; see " + log)
                            .c_str());
    return;
  }
  const int want = int((fixtures().clip.size() + kChunk - 1) / kChunk);
  double compute = 0;
  for (auto _ : state) {
    const std::string reply = child.ask("run");
    double seconds = 0;
    int frames = 0;
    if (std::sscanf(reply.c_str(), "%lf %d", &seconds, &frames) != 2 || frames != want) {
      state.SkipWithError(("utterance: " + reply + ", expected " + std::to_string(want) + " frames").c_str());
      return;
    }
    state.SetIterationTime(seconds);
    compute += seconds;
  }
  const double audio = double(fixtures().clip.size()) / kRate;
  state.counters["rtf"] = audio * double(state.iterations()) / compute;
  state.SetLabel(std::to_string(int(audio + 0.5)) + " s clip");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], kChildFlag) == 0) return child(argv[2], argv[3], std::atoi(argv[4]));
  try {
    std::filesystem::create_directories(LE_BENCH_CACHE);  // the children's logs
    fixtures();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_a2x_bench: %s\n", e.what());
    return 1;
  }
  Ratios ratios;
  for (const char* frontend : {"legacy", "window"})
    for (int t : {1, 2}) {
      const std::string name = std::string("a2x/") + frontend + "/" + std::to_string(t);
      benchmark::RegisterBenchmark(name.c_str(), A2x, std::string(frontend), t)
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime();
    }
  for (const char* t : {"1", "2"})
    ratios.add(std::string("short-window / legacy, ") + t + " thread(s)", std::string("a2x/window/") + t,
               std::string("a2x/legacy/") + t, Ratios::By::kRate, "rtf");
  for (const char* frontend : {"legacy", "window"})
    ratios.add(std::string("2 threads / 1 thread, ") + frontend, std::string("a2x/") + frontend + "/2",
               std::string("a2x/") + frontend + "/1", Ratios::By::kRate, "rtf");
  return le::bench::runWithRatios(argc, argv, ratios);
}
