// lecli speak: speech in through an utterance session, the talking head out
// as an MP4 with the speech muxed in.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apps/lecli/commands.h"
#include "apps/lecli/image_out.h"
#include "apps/lecli/output.h"
#include "apps/lecli/video_writer.h"
#include "apps/lecli/wav.h"
#include "le/le.h"

extern char** environ;

namespace lecli {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFps = 25;
constexpr int kSamplesPerFrame = 640;
constexpr auto kTick = std::chrono::milliseconds(1000 / kFps);
// The session's default end ramp, then the first idle frame, which closes the video.
constexpr int kTailFrames = 7;
// Real time: speech frames in hand before playback starts. The engine releases
// frames in blocks of 8 as their audio completes; one block of lead keeps
// every frame ahead of its moment at an even pace.
constexpr size_t kPlayout = 8;

// A pulled frame waiting for its moment, and the slot it belongs to.
struct Frame {
  int64_t at = 0;
  std::vector<uint8_t> rgb;
};

bool fileExists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Synthesises `text` with espeak-ng into a temporary WAV and reads it. The
// text goes in on espeak-ng's standard input, so nothing in it can read as
// one of espeak-ng's options.
std::vector<int16_t> speakText(const std::string& text) {
  char tmpl[] = "/tmp/lecli-speak-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("cannot create a temporary file for espeak-ng");
  ::close(fd);
  const std::string wav = tmpl;
  struct Unlink {
    const std::string& p;
    ~Unlink() { ::unlink(p.c_str()); }
  } unlinkWav{wav};

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("cannot start espeak-ng: no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
  const char* argv[] = {"espeak-ng", "--stdin", "-w", wav.c_str(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "espeak-ng", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[0]);
  if (rc == 0) {
    const std::string body = text + "\n";
    for (size_t at = 0; at < body.size();) {
      ssize_t n = ::write(pipeFds[1], body.data() + at, body.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // espeak-ng went away; its exit status says why
      at += static_cast<size_t>(n);
    }
  }
  ::close(pipeFds[1]);
  int status = 0;
  if (rc == 0)
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  if (rc != 0) throw std::runtime_error("cannot run espeak-ng: " + std::string(std::strerror(rc)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("espeak-ng failed on the text");
  return readSpeech16k(wav);
}

// The text to say: --text (or standard input for "-"), else the words after "--".
std::string textOf(const Args& a) {
  if (a.has("--text")) {
    std::string t = a.get("--text");
    if (t != "-") return t;
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::string t;
  for (const std::string& w : a.trailing) t += (t.empty() ? "" : " ") + w;
  return t;
}

struct Handles {
  le_ctx* ctx = nullptr;
  le_utt* utt = nullptr;
  ~Handles() { release(); }
  void release() {
    le_utt_destroy(utt);
    le_destroy(ctx);
    utt = nullptr;
    ctx = nullptr;
  }
};

uint64_t failureCount(le_utt* u, std::string* text = nullptr) {
  char status[512] = {0};
  uint64_t n = 0;
  le_utt_render_status(u, status, sizeof status, &n);
  if (text) *text = status;
  return n;
}

// Test hook: a pause in every round of the real-time loop, standing in for a
// host whose display thread is slow.
std::chrono::milliseconds pullDelay() {
  const char* v = std::getenv("LECLI_TEST_PULL_DELAY_MS");
  return std::chrono::milliseconds(v ? std::max(0, std::atoi(v)) : 0);
}

// Frames kept for the file, with an optional contact sheet and a progress line.
struct Recorder {
  VideoWriter& video;
  ContactSheet* sheet;
  int expected;
  bool tty;
  int written = 0, repeated = 0;

  void keep(const std::vector<uint8_t>& rgb, bool repeat) {
    video.write(rgb.data());
    if (sheet) sheet->offer(written, rgb.data());
    ++written;
    repeated += repeat;
    if (tty) std::fprintf(stderr, "\r[%d/%d] frames%s", written, expected, repeat ? " (repeat)" : "         ");
  }
};

}  // namespace

int cmdSpeak(const Args& a) {
  const std::string out = a.get("--out");
  if (out.empty()) throw UsageError("speak needs --out FILE.mp4");
  if (!hasExtension(out, ".mp4")) throw UsageError("--out wants a .mp4 file, got '" + out + "'");
  const std::string sheetPath = a.get("--sheet");
  if (!sheetPath.empty() && !hasExtension(sheetPath, ".png"))
    throw UsageError("--sheet wants a .png file, got '" + sheetPath + "'");
  const std::string wavPath = a.get("--wav");
  const bool hasText = a.has("--text") || !a.trailing.empty();
  if (wavPath.empty() == !hasText)
    throw UsageError("speak needs the speech: --wav FILE, --text TEXT or -- TEXT... (one of them)");
  if (a.has("--text") && !a.trailing.empty()) throw UsageError("give the text once: --text TEXT or -- TEXT...");
  const std::string motion = a.get("--motion", a.bundle);
  const std::string steady = a.get("--steady");
  const bool realtime = a.has("--realtime"), quiet = a.has("--quiet"), verbose = a.has("--verbose");

  PendingFile videoFile(out);
  std::unique_ptr<PendingFile> sheetFile;
  if (!sheetPath.empty()) sheetFile = std::make_unique<PendingFile>(sheetPath);

  std::vector<int16_t> pcm;
  if (wavPath.empty()) {
    const std::string text = textOf(a);
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) throw UsageError("the text to say is empty");
    pcm = speakText(text);
  } else {
    pcm = readSpeech16k(wavPath);
  }
  if (pcm.empty()) throw std::runtime_error((wavPath.empty() ? std::string("the text") : wavPath) + " holds no speech samples");

  // The audio feature model: --w2v, else $W2V_ONNX, else one beside the motion models.
  std::string w2v = a.get("--w2v");
  if (!w2v.empty() && !fileExists(w2v)) throw std::runtime_error("cannot open " + w2v + " (--w2v)");
  if (w2v.empty() && !std::getenv("W2V_ONNX") && fileExists(motion + "/w2v.onnx")) w2v = motion + "/w2v.onnx";
  if (!w2v.empty()) setenv("W2V_ONNX", w2v.c_str(), 1);

  Handles h;
  h.ctx = le_create(a.bundle.c_str(), a.get("--model", "render").c_str(), static_cast<int>(a.getInt("--threads", 0)),
                    libraryEp(a).c_str());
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
  const uint64_t failsAtCreate = failureCount(h.utt);  // a director note, if the renderer has one
  const auto t0 = Clock::now();
  int ready;
  while ((ready = le_utt_ready(h.utt)) == 0) {
    if (interruptedBy()) return reportInterrupt(out);
    if (Clock::now() - t0 > std::chrono::minutes(2))
      throw std::runtime_error("the audio engine did not come up in 2 minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (ready < 0) {
    std::fprintf(stderr, "lecli: %s\n", le_utt_last_error());
    return 1;
  }
  // Warm-up failures leave the session working without the chunk renderer.
  // That is the session's own fallback for its default; a chunk model asked
  // for by name that does not load is a failed request.
  std::string status;
  const uint64_t failsAtReady = failureCount(h.utt, &status);
  if (failsAtReady > failsAtCreate) {
    if (!steady.empty() && steady != "-") {
      std::fprintf(stderr, "lecli: --steady %s: %s\n", steady.c_str(), status.c_str());
      return 1;
    }
    if (verbose) std::fprintf(stderr, "lecli: note: %s\n", status.c_str());
  }

  const int W = le_width(h.ctx), H = le_height(h.ctx);
  const int speechFrames = static_cast<int>((pcm.size() + kSamplesPerFrame - 1) / kSamplesPerFrame);
  const int expected = speechFrames + kTailFrames;
  VideoWriter video(videoFile.path(), W, H, kFps, 16000);
  ContactSheet sheet(expected, W, H);
  // The sound starts with the first speech frame, the file's frame 0. Encoded
  // up front, so the real-time loop spends its time on pictures only.
  video.writeAudio(pcm.data(), pcm.size());
  Recorder rec{video, sheetFile ? &sheet : nullptr, expected, !quiet && isatty(2)};
  std::vector<uint8_t> incoming(static_cast<size_t>(W) * H * 3), shown(incoming.size());
  le_utt_frame_info info{};
  uint64_t kinds[3] = {0, 0, 0};
  int late = 0;  // real time: frames that came after their moment and were dropped
  bool started = false, done = false;
  uint64_t firstFrameNo = 0;  // frame_no of the first speech frame: the file's frame 0
  int64_t lastSlot = -1;      // the file's last frame: the first idle frame after the speech
  auto lastProgress = Clock::now();
  // Waiting for frames ends when the session reports that none can come, or
  // after a minute without one.
  auto stalled = [&] {
    char text[512] = {0};
    if (le_utt_render_status(h.utt, text, sizeof text, nullptr) != 0)
      throw std::runtime_error(std::string("the session failed: ") + text);
    if (Clock::now() - lastProgress > std::chrono::seconds(60)) throw std::runtime_error("no frame for 60 s");
  };
  auto pullOne = [&]() -> bool {
    if (le_utt_pull_frame(h.utt, incoming.data(), incoming.size(), &info) != 1) return false;
    lastProgress = Clock::now();
    kinds[info.kind < 3 ? info.kind : 0]++;
    if (!started && info.kind == 1) {
      started = true;
      firstFrameNo = info.frame_no;
    }
    if (started && info.kind == 0 && lastSlot < 0) lastSlot = static_cast<int64_t>(info.frame_no - firstFrameNo);
    return true;
  };

  const auto start = Clock::now();
  if (!realtime) {
    if (le_utt_push_audio(h.utt, pcm.data(), static_cast<int>(pcm.size())) != 1)
      throw std::runtime_error(le_utt_last_error());
    le_utt_end_utterance(h.utt);
    while (!done) {
      if (interruptedBy()) return reportInterrupt(out);
      if (!pullOne()) {
        stalled();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (!started) continue;
      rec.keep(incoming, false);
      done = lastSlot >= 0;
    }
  } else {
    // A live host. Audio is pushed as the clock makes it due; the picture for
    // slot k of the file (the moment audio sample 640·k plays) is the frame
    // numbered firstFrameNo + k. A frame that is not in hand by its moment is
    // replaced by the previous picture and dropped when it comes: the
    // timeline never moves, so sound and picture stay within a frame of each
    // other however far behind the producer or this loop falls. Playback
    // starts once kPlayout speech frames are in hand (or the whole utterance
    // is, when it is shorter): the engine releases its frames in blocks.
    const auto delay = pullDelay();
    std::deque<Frame> ahead;    // pulled, waiting for their moment, in order
    std::vector<Frame> spare;   // buffers to reuse
    size_t pushed = 0;
    bool ended = false;
    int64_t slot0Tick = -1, nextSlot = 0;
    bool cut = false;
    for (int64_t tick = 1; !done;) {
      std::this_thread::sleep_until(start + tick * kTick);
      if (delay.count()) std::this_thread::sleep_for(delay);
      if (interruptedBy()) return reportInterrupt(out);
      const int64_t nowTick = (Clock::now() - start) / kTick;  // >= tick
      tick = nowTick + 1;
      const size_t due = std::min(pcm.size(), static_cast<size_t>(nowTick + 1) * kSamplesPerFrame);
      if (pushed < due) {
        if (le_utt_push_audio(h.utt, pcm.data() + pushed, static_cast<int>(due - pushed)) != 1)
          throw std::runtime_error(le_utt_last_error());
        pushed = due;
      }
      if (pushed == pcm.size() && !ended) {
        le_utt_end_utterance(h.utt);
        ended = true;
      }
      const int64_t slot = slot0Tick < 0 ? -1 : nowTick - slot0Tick;
      while (pullOne()) {
        if (!started) {
          shown.swap(incoming);  // idle: the picture on screen until the speech shows
          continue;
        }
        const int64_t at = static_cast<int64_t>(info.frame_no - firstFrameNo);
        if (at < slot || (lastSlot >= 0 && at > lastSlot)) {
          late += at < slot;
          continue;
        }
        Frame f;
        if (!spare.empty()) {
          f = std::move(spare.back());
          spare.pop_back();
        }
        f.at = at;
        f.rgb.swap(incoming);
        if (incoming.size() != shown.size()) incoming.resize(shown.size());
        ahead.push_back(std::move(f));
      }
      stalled();
      if (slot0Tick < 0) {
        if (ahead.size() < kPlayout && lastSlot < 0) continue;
        slot0Tick = nowTick;  // playback starts: this moment is slot 0
      }
      const int64_t slotNow = nowTick - slot0Tick;
      // Moments this loop slept through kept the previous picture; the file
      // ends with the first idle frame after the speech.
      const int64_t last = lastSlot >= 0 ? std::min(slotNow, lastSlot) : slotNow;
      for (; nextSlot <= last; ++nextSlot) {
        while (!ahead.empty() && ahead.front().at < slotNow) {  // their moment has passed
          ++late;
          spare.push_back(std::move(ahead.front()));
          ahead.pop_front();
        }
        const bool fresh = nextSlot == slotNow && !ahead.empty() && ahead.front().at == slotNow;
        if (fresh) {
          shown.swap(ahead.front().rgb);
          spare.push_back(std::move(ahead.front()));
          ahead.pop_front();
        }
        rec.keep(shown, !fresh);
        // Behind at the moment the sound says the utterance is over (its
        // frames, the end ramp and the idle frame): whatever comes now is
        // late, so the file ends here rather than grow with repeats.
        if (lastSlot < 0 && nextSlot >= expected - 1 && !fresh) {
          cut = true;
          ++nextSlot;
          break;
        }
      }
      done = cut || (lastSlot >= 0 && nextSlot > lastSlot);
    }
  }
  video.close();
  if (rec.tty) std::fprintf(stderr, "\n");
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (sheetFile) sheet.write(sheetFile->path());

  std::string lastFailure;
  const uint64_t runFailures = failureCount(h.utt, &lastFailure) - failsAtReady;
  if (runFailures) {
    std::fprintf(stderr, "lecli: %llu frame(s) failed to render or paste (last: %s); %s not written\n",
                 static_cast<unsigned long long>(runFailures), lastFailure.c_str(), out.c_str());
    return 1;
  }
  videoFile.commit();
  if (sheetFile) sheetFile->commit();

  le_utt_stats st{};
  le_utt_get_stats(h.utt, &st);
  const bool behind = realtime && (rec.repeated > 0 || late > 0);
  std::printf("speech      %.2f s (%d frames)\n", pcm.size() / 16000.0, speechFrames);
  std::printf("delivered   %llu frames in %.2f s: %.1f fps (%s)\n", static_cast<unsigned long long>(st.frames), secs,
              st.frames / secs, !realtime ? "as fast as possible" : behind ? "real time, FELL BEHIND" : "real time");
  std::printf("by kind     idle %llu, speech %llu, ramp %llu\n", static_cast<unsigned long long>(kinds[0]),
              static_cast<unsigned long long>(kinds[1]), static_cast<unsigned long long>(kinds[2]));
  if (realtime)
    std::printf("timing      %d frame(s) late (dropped), %d repeated picture(s) in the file\n", late, rec.repeated);
  std::printf("latency     first speech frame %.1f ms after the first push\n", st.first_latency_ms);
  std::printf("render      %.2f ms per frame\n", st.render_ms);
  std::printf("wrote       %s (%d frames with the speech)%s%s\n", out.c_str(), rec.written,
              sheetFile ? " and " : "", sheetPath.c_str());
  if (behind)
    std::fprintf(stderr,
                 "lecli: warning: fell behind real time: %d frame(s) late, %d repeated; the timeline was kept, so "
                 "sound and picture stay aligned\n",
                 late, rec.repeated);
  if (verbose) {
    h.release();  // the session's and the context's ends are part of the run
    printUsage();
  }
  return 0;
}

}  // namespace lecli
