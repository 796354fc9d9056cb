// The utterance session on the demo bundle, end to end through the C
// interface, and the stages it is made of measured alone in the same run:
//
//   speech fps          one utterance pushed at once and pulled as fast as
//                       frames come (first to last speech frame), on the
//                       machine as it is and again with a child process
//                       spinning on one core
//   first frame         pushed live (20 ms of audio every 20 ms): the first
//                       speech frame's latency against the engine's horizon,
//                       the audio the engine needs before it has a frame
//   stage CPU           per frame: the a2x engine, the chunk director, the
//                       frame director, the paste and the driver decode, each
//                       run alone
//   director ceiling    the chunk director the session renders its speech
//                       with, frames per second of wall time: what the
//                       session could reach if nothing else ran
//   concurrent sessions contexts and sessions in this process, each fed live
//                       and shown with the engine's own playout lead plus one
//                       frame, then pulled at 25 fps; the largest count where
//                       every session delivers all its speech frames on time
//
//   LE_BENCH_DEMO=<forge.py demo output> build/bench/bench_session [seconds]
//
// Without LE_BENCH_DEMO the demo bundle is forged once into the build tree.
// The audio is a synthetic voiced signal (a pulse train through two formants
// with a syllable envelope); the forged engine moves the lips with it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/demo.h"
#include "le/driver/cursor.h"
#include "le/le.h"
#include "le/le_a2x.h"
#include "le/paste/paste.h"
#include "le/pool/pool.h"
#include "le/render/renderer.h"
#include "le/session/context.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 16000, kFrameSamples = 640, kLiveChunk = 320;
constexpr double kFps = 25.0;

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

double processCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

std::vector<int16_t> speech(double seconds) {
  const size_t n = size_t(seconds * kRate);
  std::vector<int16_t> s(n);
  double phase = 0, f1 = 0, f1v = 0, f2 = 0, f2v = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / kRate;
    const double pitch = 120.0 + 20.0 * std::sin(2 * M_PI * 0.7 * t);
    phase += pitch / kRate;
    const double pulse = phase >= 1.0 ? (phase -= 1.0, 1.0) : 0.0;
    // Two resonators (about 700 Hz and 1200 Hz) over the glottal pulses.
    auto res = [](double x, double& y, double& v, double f, double r) {
      const double w = 2 * M_PI * f / kRate;
      const double ny = 2 * r * std::cos(w) * y - r * r * v + x;
      v = y;
      y = ny;
      return y;
    };
    const double voice = res(pulse, f1, f1v, 700, 0.97) + 0.5 * res(pulse, f2, f2v, 1200, 0.95);
    const double env = std::pow(std::max(0.0, std::sin(M_PI * 4.0 * t)), 0.6);
    s[i] = int16_t(std::clamp(voice * env * 2500.0, -32767.0, 32767.0));
  }
  return s;
}

struct Session {
  le_ctx* ctx = nullptr;
  le_utt* utt = nullptr;
  std::vector<uint8_t> frame;
  Session(const std::string& bundle, int W, int H) : frame(size_t(W) * H * 3) {
    ctx = le_create(bundle.c_str(), "render", 0, "");
    if (!ctx) throw std::runtime_error(std::string("le_create: ") + le_last_error());
    utt = le_utt_open(ctx, bundle.c_str());
    if (!utt) throw std::runtime_error(le_utt_last_error());
    int r;
    while ((r = le_utt_ready(utt)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (r < 0) throw std::runtime_error(std::string("engine: ") + le_utt_last_error());
  }
  ~Session() {
    le_utt_destroy(utt);
    le_destroy(ctx);
  }
  bool pull(le_utt_frame_info* info) { return le_utt_pull_frame(utt, frame.data(), frame.size(), info) == 1; }
  // Pulls idle frames until the session is back in its idle state.
  void settle() {
    le_utt_frame_info info{};
    le_utt_stats st{};
    for (auto t0 = Clock::now(); ms(t0, Clock::now()) < 3000;) {
      while (pull(&info)) {
      }
      le_utt_get_stats(utt, &st);
      if (st.state == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

// ---- speech as fast as it comes ------------------------------------------------

struct Throughput {
  double fps = 0, cpuPerFrame = 0;
  int frames = 0;
};

Throughput asFastAsPossible(Session& s, const std::vector<int16_t>& audio) {
  s.settle();
  const int expected = int((audio.size() + kFrameSamples - 1) / kFrameSamples);
  le_utt_push_audio(s.utt, audio.data(), int(audio.size()));
  le_utt_end_utterance(s.utt);
  le_utt_frame_info info{};
  int got = 0;
  Clock::time_point first, last;
  double cpu0 = 0, cpu1 = 0;
  for (auto t0 = Clock::now(); got < expected && ms(t0, Clock::now()) < 120000;) {
    if (!s.pull(&info)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    if (info.kind != 1) continue;
    last = Clock::now();
    if (got++ == 0) {
      first = last;
      cpu0 = processCpuMs();
    }
    cpu1 = processCpuMs();
  }
  Throughput t;
  t.frames = got;
  if (got > 1) {
    t.fps = (got - 1) / (ms(first, last) / 1e3);
    t.cpuPerFrame = (cpu1 - cpu0) / (got - 1);
  }
  return t;
}

// One process spinning on one core for as long as it lives.
struct BusyCore {
  pid_t pid = -1;
  BusyCore() {
    pid = fork();
    if (pid == 0) {
      volatile uint64_t x = 0;
      for (;;) x = x + 1;
    }
  }
  ~BusyCore() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// ---- the engine's horizon and the live first frame --------------------------------

// The engine alone, fed live: when each frame becomes available, in ms of
// audio pushed. horizon: the first frame; lead: the playout delay a live host
// needs so that it never wants a frame before the engine has it, the largest
// t_k - 40 k (the engine releases frames in blocks, so a host that starts on
// the first frames of a partial block would starve until the next one).
struct EngineSchedule {
  double horizonMs = 0, leadMs = 0;
};

EngineSchedule engineSchedule(const std::string& bundle, const std::vector<int16_t>& audio) {
  le_a2x* a = le_a2x_create(bundle.c_str(), 1);
  if (!a) throw std::runtime_error(le_a2x_last_error());
  std::vector<float> f(kLiveChunk);
  EngineSchedule r;
  int seen = 0;
  auto note = [&](double tMs) {
    for (const int n = le_a2x_avail(a); seen < n; ++seen) {
      if (seen == 0) r.horizonMs = tMs;
      r.leadMs = std::max(r.leadMs, tMs - seen * 1e3 / kFps);
    }
  };
  for (size_t at = 0; at + kLiveChunk <= audio.size(); at += kLiveChunk) {
    for (int i = 0; i < kLiveChunk; ++i) f[i] = float(audio[at + i]) / 32768.0f;
    le_a2x_push(a, f.data(), kLiveChunk);
    note(double(at + kLiveChunk) * 1e3 / kRate);
  }
  le_a2x_finish(a);
  note(double(audio.size()) * 1e3 / kRate);
  le_a2x_destroy(a);
  return r;
}

// A live host: pushes kLiveChunk samples on the audio clock and shows speech
// with the playout delay `leadMs` plus one frame for rendering: from then on
// it pulls one frame every 40 ms. Returns the session's first-frame latency,
// and counts pulls that found no frame while speech was still to come.
struct Live {
  double firstLatencyMs = 0;
  int speech = 0, late = 0, expected = 0;
};

Live live(Session& s, const std::vector<int16_t>& audio, double leadMs) {
  s.settle();
  Live r;
  r.expected = int((audio.size() + kFrameSamples - 1) / kFrameSamples);
  le_utt_frame_info info{};
  const auto t0 = Clock::now();
  const double playout = leadMs + 1e3 / kFps;
  size_t pushed = 0;
  int pulls = 0;
  while (r.speech < r.expected && ms(t0, Clock::now()) < audio.size() * 1e3 / kRate + 10000) {
    const double now = ms(t0, Clock::now());
    const double nextPush = pushed * 1e3 / kRate, nextPull = playout + pulls * 1e3 / kFps;
    if (pushed < audio.size() && now >= nextPush) {
      const size_t n = std::min<size_t>(kLiveChunk, audio.size() - pushed);
      le_utt_push_audio(s.utt, audio.data() + pushed, int(n));
      pushed += n;
      if (pushed == audio.size()) le_utt_end_utterance(s.utt);
      continue;
    }
    if (now >= nextPull) {
      ++pulls;
      if (!s.pull(&info))
        ++r.late;  // the display wanted a frame of this utterance and had none
      else if (info.kind == 1)
        ++r.speech;
      continue;
    }
    const double wait = std::min(pushed < audio.size() ? nextPush : 1e18, nextPull) - now;
    std::this_thread::sleep_for(std::chrono::microseconds(int64_t(std::max(0.0, wait) * 1e3)));
  }
  le_utt_stats st{};
  le_utt_get_stats(s.utt, &st);
  r.firstLatencyMs = st.first_latency_ms;
  return r;
}

// ---- the stages alone ----------------------------------------------------------------

struct Stage {
  double cpuMs = 0, wallMs = 0;  // per frame
};

template <class F>
Stage perFrame(int frames, F&& body) {
  const double c0 = processCpuMs();
  const auto t0 = Clock::now();
  body();
  return {(processCpuMs() - c0) / frames, ms(t0, Clock::now()) / frames};
}

Stage engineStage(const std::string& bundle, const std::vector<int16_t>& audio) {
  le_a2x* a = le_a2x_create(bundle.c_str(), 0);
  if (!a) throw std::runtime_error(le_a2x_last_error());
  std::vector<float> f(audio.size());
  for (size_t i = 0; i < f.size(); ++i) f[i] = float(audio[i]) / 32768.0f;
  std::vector<int> idx(64);
  std::vector<float> base(64 * 63), out(64 * 63);
  int frames = 0;
  auto utterance = [&] {
    frames = 0;
    le_a2x_reset(a, 0, 1, 1);
    le_a2x_push(a, f.data(), int(f.size()));
    le_a2x_finish(a);
    for (int got; (got = le_a2x_pull(a, idx.data(), base.data(), out.data(), 64)) > 0;) frames += got;
  };
  utterance();  // warm
  const int n = int((f.size() + kFrameSamples - 1) / kFrameSamples);
  const Stage s = perFrame(n, utterance);
  le_a2x_destroy(a);
  return s;
}

Stage directorStage(const le::bench::Demo& d, const std::string& key) {
  le::Renderer r(d.manifest, *d.identity, key, 0, "");
  const int B = r.batch(), rows = d.drive.frames;
  int row = 0;
  auto chunk = [&] {
    const int at = row;
    row = (row + B) % (rows - B + 1);
    r.render(d.drive.si.data() + at, d.drive.xs.data() + size_t(at) * 63, d.drive.xd.data() + size_t(at) * 63, B);
  };
  chunk();  // warm
  const int chunks = std::max(2, 48 / B);
  Stage s = perFrame(chunks * B, [&] {
    for (int i = 0; i < chunks; ++i) chunk();
  });
  return s;
}

Stage pasteStage(const le::bench::Demo& d) {
  const le::Manifest& m = d.manifest;
  le::Paste paste(le::readPasteMask(m), m.crop, m.unsharp);
  std::vector<float> crop(size_t(3) * m.crop * m.crop);
  for (size_t i = 0; i < crop.size(); ++i) crop[i] = float(i % 251) / 251.0f;
  std::vector<uint8_t> frame(size_t(m.W) * m.H * 3, 128);
  const int n = 40;
  paste.composite(crop.data(), 255.0f, d.identity->M(0), frame.data(), m.W, m.H);
  return perFrame(n, [&] {
    for (int i = 0; i < n; ++i)
      paste.composite(crop.data(), 255.0f, d.identity->M(i % d.identity->NT), frame.data(), m.W, m.H);
  });
}

Stage decodeStage(const le::bench::Demo& d) {
  const auto cursor = le::DriverCursor::open(d.manifest, 2, 11);
  std::vector<uint8_t> frame(size_t(d.manifest.W) * d.manifest.H * 3);
  const int n = std::min(100, d.manifest.NT * 2);
  cursor->pullAt(0, frame.data());
  return perFrame(n, [&] {
    for (int i = 1; i <= n; ++i) cursor->pullAt(i % d.manifest.NT, frame.data());
  });
}

// ---- concurrent sessions --------------------------------------------------------------

// n sessions fed and pulled live at once; true when every one of them
// delivered all its speech frames with at most one late pull in 50.
bool sustains(const le::bench::Demo& d, int n, const std::vector<int16_t>& audio, double leadMs,
              std::vector<Live>& out) {
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < n; ++i) sessions.push_back(std::make_unique<Session>(d.manifest.dir, d.manifest.W, d.manifest.H));
  out.assign(size_t(n), Live{});
  std::vector<std::thread> hosts;
  for (int i = 0; i < n; ++i) hosts.emplace_back([&, i] { out[size_t(i)] = live(*sessions[size_t(i)], audio, leadMs); });
  for (auto& t : hosts) t.join();
  for (const Live& l : out)
    if (l.speech < l.expected || l.late * 50 > l.expected) return false;
  return true;
}

void row(const char* what, double ours, const char* unit, const std::string& note) {
  std::printf("  %-40s %9.2f %-8s %s\n", what, ours, unit, note.c_str());
}

std::string fmt(const char* f, double a, double b = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 6.0;
  const le::bench::Demo& d = le::bench::demo();
  const std::string bundle = d.manifest.dir;
  if (!std::getenv("W2V_ONNX") && std::filesystem::exists(bundle + "/w2v.onnx"))
    setenv("W2V_ONNX", (bundle + "/w2v.onnx").c_str(), 1);
  const std::vector<int16_t> audio = speech(seconds);
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("bench_session: %s, %dx%d, crop %d, %d threads, %.1f s of speech, load average %.2f at start\n",
              bundle.c_str(), d.manifest.W, d.manifest.H, d.manifest.crop, le::pool::threads(), seconds, load[0]);
  std::fflush(stdout);

  // The stages alone first, while no session holds the cores.
  const Stage engine = engineStage(bundle, audio);
  const Stage director = directorStage(d, "b24_fp32");
  const Stage frameDirector = directorStage(d, "render");
  const Stage paste = pasteStage(d);
  const Stage decode = decodeStage(d);

  Throughput quiet, busy;
  Live first;
  const EngineSchedule engine0 = engineSchedule(bundle, audio);
  const double horizon = engine0.horizonMs;
  {
    Session s(bundle, d.manifest.W, d.manifest.H);
    asFastAsPossible(s, audio);  // warm: first utterance of the process
    quiet = asFastAsPossible(s, audio);
    {
      BusyCore spinner;
      busy = asFastAsPossible(s, audio);
    }
    first = live(s, audio, engine0.leadMs);
  }

  std::printf("\nsession (one context and utterance session, frames pulled as fast as they come)\n");
  row("speech fps", quiet.fps, "fps", fmt("target >= 50; %.1f ms CPU per frame", quiet.cpuPerFrame));
  row("speech fps, one core kept busy", busy.fps, "fps", fmt("target >= 25; %.1f ms CPU per frame", busy.cpuPerFrame));
  row("first speech frame, live", first.firstLatencyMs, "ms",
      fmt("engine horizon %.0f ms: +%.1f ms over it (target <= 40)", horizon, first.firstLatencyMs - horizon));

  std::printf("\nstages alone, per frame (CPU of the whole process; wall)\n");
  row("a2x engine", engine.cpuMs, "ms CPU", fmt("%.2f ms wall", engine.wallMs));
  row("director, chunk (b24_fp32)", director.cpuMs, "ms CPU", fmt("%.2f ms wall", director.wallMs));
  row("director, one frame (render)", frameDirector.cpuMs, "ms CPU", fmt("%.2f ms wall", frameDirector.wallMs));
  row("paste", paste.cpuMs, "ms CPU", fmt("%.2f ms wall", paste.wallMs));
  row("driver decode", decode.cpuMs, "ms CPU", fmt("%.2f ms wall", decode.wallMs));
  const Stage& used = director;
  const double sum = engine.cpuMs + used.cpuMs + paste.cpuMs + decode.cpuMs;
  row("sum of the stages (chunk director)", sum, "ms CPU",
      fmt("the session spent %.1f ms (%.2fx the sum)", quiet.cpuPerFrame, quiet.cpuPerFrame / sum));
  row("director-only ceiling", 1e3 / used.wallMs, "fps",
      fmt("session reaches %.2f of it; CPU bound at %.1f fps on these cores", quiet.fps * used.wallMs / 1e3,
          1e3 * le::pool::threads() / sum));

  std::printf("\nconcurrent real-time sessions in this process (live audio; speech shown %.0f ms after its\n"
              "first push, the engine's own lead plus one frame, then pulled at 25 fps)\n",
              engine0.leadMs + 1e3 / kFps);
  int sustained = 0;
  for (int n = 1; n <= 8; ++n) {
    std::vector<Live> lives;
    const bool ok = sustains(d, n, audio, engine0.leadMs, lives);
    int late = 0, short_ = 0;
    for (const Live& l : lives) {
      late += l.late;
      short_ += l.expected - l.speech;
    }
    std::printf("  %d session(s): %s (%d late pulls, %d speech frames missing over %d)\n", n,
                ok ? "real time" : "NOT real time", late, short_, n * lives[0].expected);
    std::fflush(stdout);
    if (!ok) break;
    sustained = n;
  }
  std::printf("  sustained: %d concurrent real-time session(s)\n", sustained);
  return 0;
}
