/*
 * Implements the stream session: le_stream_create builds a context, an fca engine and the driver
 * keypoint table; le_stream_run turns a PCM clip into delta rows, plans each output frame's source
 * frame and keypoints with schedule, then renders on a worker thread while the caller's thread
 * pastes and calls back. The two threads share a Ring of kSlots crop buffers under one mutex:
 * produced and consumed count crops, failed stops both sides, and done marks the end of rendering.
 * RenderThread stops and joins the worker on every exit from the paste loop.
 */
#include "le/session/stream.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "le/audio/fca_engine.h"
#include "le/base/capi.h"
#include "le/base/export.h"
#include "le/base/log.h"
#include "le/bundle/resolve.h"
#include "le/session/context.h"
#include "le/usage/counters.h"

using le::capi::ArgError;
using le::capi::Failure;
using le::capi::Family;
using le::capi::guard;

namespace le::stream {

// With frames 10, leadIn 3 and NT 4, outputs 0..6 take audio rows 3..9, and output 0 uses driver
// frame 3 (audio frame 3 mod 4); xs is that frame's own keypoints, xd adds gain times the audio
// row's delta.
Schedule schedule(const float* targets, int NT, const float* deltas, int frames, int leadIn, float gain) {
  Schedule s;
  const int count = frames - leadIn;
  // A clip no longer than the lead-in yields an empty schedule.
  if (count < 1) return s;
  s.source.resize(static_cast<size_t>(count));
  s.xs.resize(static_cast<size_t>(count) * kKp);
  s.xd.resize(static_cast<size_t>(count) * kKp);
  int src = 0;
  for (int i = 0; i < frames; ++i) {
    if (i >= leadIn) {
      const size_t j = static_cast<size_t>(i - leadIn);
      const float* base = targets + static_cast<size_t>(src) * kKp;
      const float* d = deltas + static_cast<size_t>(i) * kKp;
      s.source[j] = src;
      for (int k = 0; k < kKp; ++k) {
        s.xs[j * kKp + k] = base[k];
        s.xd[j * kKp + k] = base[k] + gain * d[k];
      }
    }
    // src advances on lead-in frames too, so output j always uses driver frame (j + leadIn) mod
    // NT.
    src = NT <= 1 ? 0 : (src + 1) % NT;
  }
  return s;
}

namespace {

// Exactly NT x 63 floats: a short table would leave driver frames without
// keypoints, a long one belongs to another driver.
std::vector<float> readTargets(const std::string& dir, int NT) {
  // NT 100 needs a file of exactly 100 x 63 x 4 = 25200 bytes.
  const char* msg = "le_stream_create: cannot read xs_target.bin (NT*63 f32)";
  std::vector<float> xs(static_cast<size_t>(NT) * kKp);
  FILE* f = std::fopen(bundleMember(dir, "xs_target.bin").c_str(), "rb");
  if (!f) throw Failure(msg);
  struct stat st{};
  const bool exact = ::fstat(fileno(f), &st) == 0 && static_cast<uint64_t>(st.st_size) == xs.size() * sizeof(float);
  // The file is closed before any throw, whether the size or the read failed.
  const bool read = exact && std::fread(xs.data(), sizeof(float), xs.size(), f) == xs.size();
  std::fclose(f);
  if (!read) throw Failure(msg);
  return xs;
}

// The hand-over between the render thread and the pasting caller.
struct Ring {
  explicit Ring(size_t cropFloats) {
    // Slots are allocated once per run; crops are copied in because the renderer overwrites its
    // buffer on each render.
    for (auto& s : slot) s.resize(cropFloats);
  }
  std::vector<float> slot[kSlots];
  // produced - consumed stays within [0, kSlots]; a crop's slot is its count mod kSlots.
  int64_t produced = 0, consumed = 0;
  bool failed = false, done = false;
  std::mutex mu;
  std::condition_variable renderer, paster;

  void fail() {
    std::lock_guard<std::mutex> lock(mu);
    failed = true;
    renderer.notify_all();
    paster.notify_all();
  }
};

void renderLoop(le_ctx* ctx, const Schedule& plan, Ring& ring) {
  const size_t floats = ring.slot[0].size();
  for (int j = 0; j < plan.count(); ++j) {
    {
      std::lock_guard<std::mutex> lock(ring.mu);
      if (ring.failed) break;  // the paster gave up: nobody will take more crops
    }
    const size_t row = static_cast<size_t>(j) * kKp;
    // Rendered before the ring lock is taken, so rendering overlaps the caller's paste of earlier
    // crops.
    const float* crop = le_render_kp_crop(ctx, plan.source[j], &plan.xs[row], &plan.xd[row]);
    if (!crop) {
      // The reason lives in this thread's error slot, which the host never sees.
      logf("[le] stream frame %d: %s\n", j, le_last_error());
      ring.fail();
      break;
    }
    std::unique_lock<std::mutex> lock(ring.mu);
    // With kSlots 4, after crops 0..3 are produced and none consumed, this blocks until the paster
    // frees a slot.
    ring.renderer.wait(lock, [&] { return ring.produced - ring.consumed < kSlots || ring.failed; });
    if (ring.failed) break;
    std::copy_n(crop, floats, ring.slot[ring.produced % kSlots].data());
    ++ring.produced;
    ring.paster.notify_one();
  }
  // done is set on every exit, failures included, so the paster's wait always ends.
  std::lock_guard<std::mutex> lock(ring.mu);
  ring.done = true;
  ring.paster.notify_all();
}

// Stops and joins the render thread however the paste loop ends.
struct RenderThread {
  RenderThread(le_ctx* ctx, const Schedule& plan, Ring& ring)
      : ring(ring), thread([ctx, &plan, &ring] { renderLoop(ctx, plan, ring); }) {}
  ~RenderThread() {
    // After join() has run the thread is no longer joinable and nothing is left to do.
    if (!thread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(ring.mu);
      if (!ring.done) ring.failed = true;  // an early exit of the caller must not leave it waiting
      ring.renderer.notify_all();
    }
    thread.join();
  }
  void join() { thread.join(); }
  Ring& ring;
  std::thread thread;
};

int run(le_stream* s, const float* pcm, int n, le_stream_frame_fn callback, void* user) {
  const int frames = static_cast<int>(fca::frameCount(n));
  std::vector<float> deltas(static_cast<size_t>(frames) * kKp);
  // The engine must fill exactly one delta row per audio frame.
  if (le_fca_deltas(s->engine, pcm, n, deltas.data(), frames) != frames)
    throw Failure(std::string("le_fca_deltas: ") + le_fca_last_error());
  // Too short for the lead-in: returns 0 with no callback and no render thread.
  if (frames - s->leadIn < 1) return 0;

  const Schedule plan = schedule(s->targets.data(), s->NT, deltas.data(), frames, s->leadIn, s->gain);
  const size_t frameBytes = static_cast<size_t>(s->width) * static_cast<size_t>(s->height) * 3;
  std::vector<uint8_t> rgb(frameBytes);
  // One crop is crop x crop x 3 floats: 786432 for crop 512.
  Ring ring(static_cast<size_t>(s->crop) * static_cast<size_t>(s->crop) * 3);

  int delivered = 0;
  {
    RenderThread renderer(s->ctx, plan, ring);
    for (int j = 0; j < plan.count(); ++j) {
      const float* crop = nullptr;
      {
        std::unique_lock<std::mutex> lock(ring.mu);
        ring.paster.wait(lock, [&] { return ring.produced > ring.consumed || ring.done || ring.failed; });
        // Ending with nothing left means the renderer stopped early; delivered then falls short
        // and the throw below fires.
        if (ring.failed || ring.produced <= ring.consumed) break;
        // Read outside the lock: the renderer cannot reuse this slot until consumed advances
        // below.
        crop = ring.slot[ring.consumed % kSlots].data();
      }
      // A paste failure marks the ring failed so the renderer stops instead of waiting for a free
      // slot.
      if (!le_paste_crop(s->ctx, plan.source[j], crop, rgb.data(), rgb.size())) {
        ring.fail();
        break;
      }
      {
        std::lock_guard<std::mutex> lock(ring.mu);
        // The slot is released before the callback, since the composited frame now lives in rgb.
        ++ring.consumed;
        ring.renderer.notify_one();
      }
      // rgb is overwritten by the next paste, so the frame is valid only during the callback.
      if (callback) callback(user, j, rgb.data(), s->width, s->height);
      ++delivered;
    }
    renderer.join();
  }
  // Frames already handed to the callback stay delivered even when this throws.
  if (ring.failed || delivered != plan.count()) throw Failure("le_stream_run: render/paste failed");
  return delivered;
}

}  // namespace
}  // namespace le::stream

le_stream::~le_stream() {
  // le_destroy also runs on a partly built session from a failed create; a null context is simply
  // deleted.
  le_fca_destroy(engine);
  le_destroy(ctx);
}

extern "C" {

LE_API le_stream* le_stream_create(const char* bundle_dir, const char* encoder_path, int threads, int lead_in_frames,
                                   float delta_gain) {
  return guard(Family::stream, "le_stream_create", static_cast<le_stream*>(nullptr), [&] {
    if (!bundle_dir || !encoder_path) throw ArgError("le_stream_create: NULL bundle_dir/encoder_path");
    // A negative lead-in would ask for output frames before the first audio frame.
    if (lead_in_frames < 0) throw ArgError("le_stream_create: negative lead_in_frames");
    auto s = std::make_unique<le_stream>();
    // Always model key "render" on the ORT CPU provider; le_create replaces a non-positive thread
    // count.
    s->ctx = le_create(bundle_dir, "render", threads, "");
    // On any throw, the unique_ptr deletes the session, freeing whatever context and engine were
    // already made.
    if (!s->ctx) throw Failure(std::string("le_create: ") + le_last_error());
    s->NT = le_nt(s->ctx);
    s->width = le_width(s->ctx);
    s->height = le_height(s->ctx);
    s->crop = le_crop(s->ctx);
    // The context's directory, not bundle_dir: for a container it is where
    // the members were unpacked.
    const std::string dir = s->ctx->manifest.dir;
    s->engine = le_fca_create(encoder_path, le::bundleMember(dir, "fca_stream.onnx").c_str(), threads);
    if (!s->engine) throw Failure(std::string("le_fca_create: ") + le_fca_last_error());
    s->targets = le::stream::readTargets(dir, s->NT);
    s->leadIn = lead_in_frames;
    s->gain = delta_gain;
    le::usage::add(le::usage::Counter::streamSessionsCreated);
    return s.release();
  });
}

LE_API int le_stream_run(le_stream* s, const float* pcm, int n_samples, le_stream_frame_fn callback, void* user) {
  return guard(Family::stream, "le_stream_run", -1, [&] {
    // A null pcm is accepted only when there are no samples.
    if (!s || (n_samples > 0 && !pcm)) throw ArgError("le_stream_run: bad args");
    return le::stream::run(s, pcm, n_samples, callback, user);
  });
}

LE_API int le_stream_width(le_stream* s) { return s ? s->width : 0; }
LE_API int le_stream_height(le_stream* s) { return s ? s->height : 0; }

LE_API void le_stream_destroy(le_stream* s) { delete s; }

}  // extern "C"
