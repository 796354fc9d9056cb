// lecli speak: speech in through an utterance session, the talking head out
// as an MP4 with the speech muxed in.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apps/lecli/commands.h"
#include "apps/lecli/image_out.h"
#include "apps/lecli/video_writer.h"
#include "apps/lecli/wav.h"
#include "le/le.h"

extern char** environ;

namespace lecli {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFps = 25;
constexpr int kSamplesPerFrame = 640;

bool fileExists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Synthesises `text` with espeak-ng into a temporary WAV and reads it.
std::vector<int16_t> speakText(const std::string& text) {
  char tmpl[] = "/tmp/lecli-speak-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("cannot create a temporary file for espeak-ng");
  ::close(fd);
  std::string wav = std::string(tmpl);
  const char* argv[] = {"espeak-ng", "-w", wav.c_str(), text.c_str(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, const_cast<char* const*>(argv), environ);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ::unlink(wav.c_str());
    throw std::runtime_error("espeak-ng failed (is it installed?)");
  }
  try {
    auto pcm = readSpeech16k(wav);
    ::unlink(wav.c_str());
    return pcm;
  } catch (...) {
    ::unlink(wav.c_str());
    throw;
  }
}

struct Handles {
  le_ctx* ctx = nullptr;
  le_utt* utt = nullptr;
  ~Handles() {
    le_utt_destroy(utt);
    le_destroy(ctx);
  }
};

}  // namespace

int cmdSpeak(const Args& a) {
  const std::string out = a.get("--out", "");
  const std::string wavPath = a.get("--wav", ""), text = a.get("--text", "");
  if (out.empty()) return usage("speak needs --out FILE.mp4");
  if (wavPath.empty() == text.empty()) return usage("speak needs --wav FILE or --text \"...\" (one of them)");
  const std::string motion = a.get("--motion", a.bundle);
  const std::string sheetPath = a.get("--sheet", "");
  const std::string steady = a.get("--steady", "");
  const bool realtime = a.has("--realtime"), quiet = a.has("--quiet");

  std::vector<int16_t> pcm = wavPath.empty() ? speakText(text) : readSpeech16k(wavPath);
  if (pcm.empty()) throw std::runtime_error("the speech holds no samples");

  // The audio feature model: --w2v, else $W2V_ONNX, else one beside the motion models.
  std::string w2v = a.get("--w2v", "");
  if (w2v.empty() && !std::getenv("W2V_ONNX") && fileExists(motion + "/w2v.onnx")) w2v = motion + "/w2v.onnx";
  if (!w2v.empty()) setenv("W2V_ONNX", w2v.c_str(), 1);

  Handles h;
  h.ctx = le_create(a.bundle.c_str(), a.get("--model", "render").c_str(), a.getInt("--threads", 0),
                    a.get("--ep", "").c_str());
  if (!h.ctx) {
    std::fprintf(stderr, "lecli: %s\n", le_last_error());
    return 1;
  }
  le_utt_opts opts{};
  opts.motion_dir = motion.c_str();
  opts.steady_model = steady.empty() ? nullptr : steady.c_str();
  h.utt = le_utt_create(h.ctx, &opts);
  if (!h.utt) {
    std::fprintf(stderr, "lecli: %s\n", le_utt_last_error());
    return 1;
  }
  const auto t0 = Clock::now();
  int ready;
  while ((ready = le_utt_ready(h.utt)) == 0) {
    if (Clock::now() - t0 > std::chrono::minutes(2)) throw std::runtime_error("the audio engine did not come up in 2 minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (ready < 0) {
    std::fprintf(stderr, "lecli: %s\n", le_utt_last_error());
    return 1;
  }

  const int W = le_width(h.ctx), H = le_height(h.ctx);
  const int speechFrames = static_cast<int>((pcm.size() + kSamplesPerFrame - 1) / kSamplesPerFrame);
  const int expected = speechFrames + 7;  // the default end ramp, then the first idle frame
  VideoWriter video(out, W, H, kFps, 16000);
  ContactSheet sheet(expected, W, H);
  std::vector<uint8_t> frame(static_cast<size_t>(W) * H * 3);
  le_utt_frame_info info{};
  uint64_t kinds[3] = {0, 0, 0};
  int written = 0;
  bool started = false, done = false;
  size_t pushed = 0;
  const bool tty = !quiet && isatty(2);

  auto keep = [&](bool fresh) {
    if (!started) return;
    if (written == 0) video.writeAudio(pcm.data(), pcm.size());  // aligned with the first speech frame
    video.write(frame.data());
    if (!sheetPath.empty()) sheet.offer(written, frame.data());
    ++written;
    if (tty) std::fprintf(stderr, "\r[%d/%d] frames%s", written, expected, fresh ? "" : " (repeat)");
  };
  auto pullOne = [&]() -> bool {
    if (le_utt_pull_frame(h.utt, frame.data(), frame.size(), &info) != 1) return false;
    kinds[info.kind < 3 ? info.kind : 0]++;
    if (info.kind == 1) started = true;
    if (started && info.kind == 0) done = true;  // back to idle: the utterance is over
    return true;
  };

  const auto start = Clock::now();
  auto lastProgress = start;
  if (!realtime) {
    if (le_utt_push_audio(h.utt, pcm.data(), static_cast<int>(pcm.size())) != 1) throw std::runtime_error(le_utt_last_error());
    le_utt_end_utterance(h.utt);
    while (!done) {
      if (pullOne()) {
        keep(true);
        lastProgress = Clock::now();
      } else {
        if (Clock::now() - lastProgress > std::chrono::seconds(60)) throw std::runtime_error("no frame for 60 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  } else {
    // A live host: one video tick every 40 ms, 640 samples pushed and one
    // frame shown per tick (the last one again when none is ready).
    auto tick = start;
    bool ended = false;
    while (!done) {
      tick += std::chrono::milliseconds(1000 / kFps);
      std::this_thread::sleep_until(tick);
      if (pushed < pcm.size()) {
        size_t n = std::min<size_t>(kSamplesPerFrame, pcm.size() - pushed);
        le_utt_push_audio(h.utt, pcm.data() + pushed, static_cast<int>(n));
        pushed += n;
      } else if (!ended) {
        le_utt_end_utterance(h.utt);
        ended = true;
      }
      bool fresh = pullOne();
      if (fresh) lastProgress = Clock::now();
      if (Clock::now() - lastProgress > std::chrono::seconds(60)) throw std::runtime_error("no frame for 60 s");
      keep(fresh);
    }
  }
  video.close();
  if (tty) std::fprintf(stderr, "\n");
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!sheetPath.empty()) sheet.write(sheetPath);

  le_utt_stats st{};
  le_utt_get_stats(h.utt, &st);
  char status[512];
  uint64_t failures = 0;
  le_utt_render_status(h.utt, status, sizeof status, &failures);
  std::printf("speech      %.2f s (%d frames)\n", pcm.size() / 16000.0, speechFrames);
  std::printf("delivered   %llu frames in %.2f s: %.1f fps (%s)\n", static_cast<unsigned long long>(st.frames), secs,
              st.frames / secs, realtime ? "real time" : "as fast as possible");
  std::printf("by kind     idle %llu, speech %llu, ramp %llu\n", static_cast<unsigned long long>(kinds[0]),
              static_cast<unsigned long long>(kinds[1]), static_cast<unsigned long long>(kinds[2]));
  std::printf("latency     first speech frame %.1f ms after the first push\n", st.first_latency_ms);
  std::printf("render      %.2f ms per frame\n", st.render_ms);
  if (failures) std::printf("failures    %llu (last: %s)\n", static_cast<unsigned long long>(failures), status);
  std::printf("wrote       %s (%d frames with the speech)%s%s\n", out.c_str(), written,
              sheetPath.empty() ? "" : " and ", sheetPath.c_str());
  return 0;
}

}  // namespace lecli
