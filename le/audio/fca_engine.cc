/*
 * Turns a whole clip of mono audio into one delta row per 640-sample frame, in three passes.
 * encode runs the encoder over zero-padded 128000-sample windows stepped by 64000 samples and
 * averages layers 4..9 into each frame's 768 features. centreOnVoicedMean then subtracts a running
 * mean of the voiced frames. runHead walks the frames in order, feeding the head seven
 * neighbouring feature frames together with its own previous row and recurrent state. The Engine
 * holds the environment, options, both sessions and the CPU memory info, while each call allocates
 * its working buffers locally.
 */
#include "le/audio/fca_engine.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "le/audio/a2x_runtime.h"
#include "le/pool/pool.h"

namespace le::fca {
namespace {

// The tensor names the graphs must expose; the constructor checks them through requireTensors.
const char* const kEncIn = "input_values";
const char* const kEncOut = "audio_emb";
const char* const kHeadIn[] = {"cond", "prev", "h"};
const char* const kHeadOut[] = {"m", "hn"};

// A graph that lacks one of the tensors we feed or read is refused when it
// is opened, not on the first clip.
void requireTensors(const OrtSession* s, const std::string& path, std::initializer_list<const char*> inputs,
                    std::initializer_list<const char*> outputs) {
  const std::vector<std::string> ins = ort::inputNames(s), outs = ort::outputNames(s);
  for (const char* name : inputs)
    if (std::find(ins.begin(), ins.end(), name) == ins.end())
      throw std::runtime_error(path + ": no input \"" + name + "\"");
  for (const char* name : outputs)
    if (std::find(outs.begin(), outs.end(), name) == outs.end())
      throw std::runtime_error(path + ": no output \"" + name + "\"");
}

// Formats a shape for error messages: {12, 200, 768} becomes "[12, 200, 768]".
std::string dims(const std::vector<int64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// Unlike a2x::sessionOptions, it sets no spinning entry and never adds CUDA.
ort::SessionOptions engineOptions(int threads) {
  const OrtApi* a = ort::api();
  ort::SessionOptions o = ort::makeSessionOptions();
  ort::check(a->SetIntraOpNumThreads(o.get(), threads < 1 ? pool::threads() : threads));
  ort::check(a->SetInterOpNumThreads(o.get(), 1));
  ort::check(a->SetSessionGraphOptimizationLevel(o.get(), ORT_ENABLE_ALL));
  return o;
}

}  // namespace

int64_t frameCount(int64_t n) {
  if (n <= 0) return 0;
  // The ceiling division runs in unsigned, so n + 639 cannot overflow. 640 samples give 1 frame,
  // and 641 give 2.
  return static_cast<int64_t>((static_cast<uint64_t>(n) + kHop - 1) / kHop);
}

void centreOnVoicedMean(float* feats, int64_t f) {
  // First pass: the L2 norm of every frame, kept in double.
  std::vector<double> norm(static_cast<size_t>(f));
  for (int64_t i = 0; i < f; ++i) {
    const float* x = feats + i * kFeat;
    double s = 0.0;
    for (int k = 0; k < kFeat; ++k) s += static_cast<double>(x[k]) * x[k];
    norm[i] = std::sqrt(s);
  }
  // norm[0..i] kept sorted by insertion: one memmove per frame instead of a
  // sort per frame.
  std::vector<double> sorted;
  sorted.reserve(norm.size());
  std::vector<double> acc(kFeat, 0.0);
  int64_t voiced = 0;
  for (int64_t i = 0; i < f; ++i) {
    sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), norm[i]), norm[i]);
    double threshold = 0.0;
    // Past warm-up, the threshold is the 0.2 quantile of the i + 1 sorted norms, linearly
    // interpolated. At i = 10, pos = 2.0, so it is sorted[2]. At i = 12, pos = 2.4, so it is
    // sorted[2] plus 0.4 of the gap to sorted[3]. hi never exceeds i, so the index stays in range.
    if (i > kWarmup) {
      const double pos = kPercentile * static_cast<double>(i);
      const size_t lo = static_cast<size_t>(std::floor(pos)), hi = static_cast<size_t>(std::ceil(pos));
      threshold = sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - static_cast<double>(lo));
    }
    float* x = feats + i * kFeat;
    // The comparison is strict: during warm-up a frame whose norm is exactly zero is not counted
    // as voiced.
    if (norm[i] > threshold) {
      for (int k = 0; k < kFeat; ++k) acc[k] += x[k];
      ++voiced;
    }
    // Until the first voiced frame, acc is zero and the divisor is 1, so those frames pass through
    // unchanged.
    const double count = static_cast<double>(std::max<int64_t>(voiced, 1));
    for (int k = 0; k < kFeat; ++k) x[k] = static_cast<float>(x[k] - acc[k] / count);
  }
}

Engine::Engine(const std::string& encoderPath, const std::string& headPath, int threads)
    : env_(ort::makeEnv(ORT_LOGGING_LEVEL_WARNING, "le_fca")),
      opts_(engineOptions(threads)),
      encoder_(ort::openSession(env_.get(), encoderPath, opts_.get())),
      head_(ort::openSession(env_.get(), headPath, opts_.get())),
      mem_(ort::cpuMemory()) {
  // Checked after both opens succeed, so a graph that loads but lacks a tensor is still refused
  // here.
  requireTensors(encoder_.get(), encoderPath, {kEncIn}, {kEncOut});
  requireTensors(head_.get(), headPath, {kHeadIn[0], kHeadIn[1], kHeadIn[2]}, {kHeadOut[0], kHeadOut[1]});
}

int64_t Engine::deltas(const float* pcm, int64_t n, float* out) {
  const int64_t frames = frameCount(n);
  if (frames < 1) return 0;
  std::vector<float> feats(static_cast<size_t>(frames) * kFeat, 0.0f);
  encode(pcm, n, frames, feats.data());
  centreOnVoicedMean(feats.data(), frames);
  runHead(feats.data(), frames, out);
  return frames;
}

void Engine::encode(const float* pcm, int64_t n, int64_t frames, float* feats) {
  std::vector<float> window(kWindow);
  std::vector<char> taken(static_cast<size_t>(frames), 0);
  ort::Value input = ort::floatTensor(mem_.get(), window.data(), {1, kWindow});
  const OrtValue* in[] = {input.get()};
  // Each frame's feature is the plain mean of the six layers in kLayers.
  const float inv = 1.0f / static_cast<float>(std::size(kLayers));

  int64_t offset = 0;  // first sample of the window; the cursor never leaves the clip
  // A run at w starts at frame w and sample 640 w: the second run covers samples 64000..191999,
  // which are frames 100..299.
  for (int64_t w = 0; w < frames; w += kStepFrames, offset += kStep) {
    std::fill(window.begin(), window.end(), 0.0f);
    const int64_t remaining = n - offset;
    // Once the cursor passes the clip's end nothing is copied and the window stays all zero; a
    // short tail is copied and the rest left zero.
    if (remaining > 0) std::copy_n(pcm + offset, std::min<int64_t>(remaining, kWindow), window.data());
    // The zero tail counts in the statistics: a short clip is normalised as
    // the encoder will see it, padded.
    a2x::normalise(window.data(), window.size());

    std::vector<ort::Value> res = a2x::run(encoder_.get(), {kEncIn}, {in[0]}, {kEncOut});
    const std::vector<int64_t> shape = ort::shapeOf(res[0].get());
    // The frame count must be exactly 200 per window, but the layer count may exceed 10 because
    // only layers up to 9 are read.
    if (shape.size() != 3 || shape[0] < kMinLayers || shape[1] != kWindowFrames || shape[2] != kFeat)
      throw std::runtime_error(std::string("encoder output \"") + kEncOut + "\" is " + dims(shape) +
                               ", expected [L >= 10, 200, 768]");
    const float* emb = a2x::floatsOf(res[0], static_cast<size_t>(shape[0]) * kWindowFrames * kFeat, kEncOut);

    // taken keeps the first run that reached a frame. Run 0 gives frames 0..199. Run 100 starts at
    // frame 150 but skips 150..199 and gives 200..299, and so on, so each frame is written once.
    for (int64_t t = w == 0 ? 0 : kFirstKept; t < kWindowFrames && w + t < frames; ++t) {
      if (taken[w + t]) continue;
      taken[w + t] = 1;
      float* dst = feats + (w + t) * kFeat;
      for (int k = 0; k < kFeat; ++k) {
        float s = 0.0f;
        // emb is laid out as [layer][frame][feature].
        for (int l : kLayers) s += emb[(static_cast<size_t>(l) * kWindowFrames + t) * kFeat + k];
        dst[k] = s * inv;
      }
    }
  }
}

void Engine::runHead(const float* feats, int64_t frames, float* out) {
  // prev and h start at zero, so every clip begins from silence with no carried state.
  std::vector<float> cond(kCond), prev(kRow, 0.0f), h(kState, 0.0f), m(kRow), hn(kState);
  ort::Value vCond = ort::floatTensor(mem_.get(), cond.data(), {1, kCond});
  ort::Value vPrev = ort::floatTensor(mem_.get(), prev.data(), {1, kRow});
  ort::Value vH = ort::floatTensor(mem_.get(), h.data(), {1, 1, kState});
  ort::Value vM = ort::floatTensor(mem_.get(), m.data(), {1, kRow});
  ort::Value vHn = ort::floatTensor(mem_.get(), hn.data(), {1, 1, kState});
  const OrtValue* in[] = {vCond.get(), vPrev.get(), vH.get()};
  OrtValue* outs[] = {vM.get(), vHn.get()};

  for (int64_t f = 0; f < frames; ++f) {
    for (size_t o = 0; o < std::size(kOffs); ++o) {
      // The offsets -1..5 are clamped to the clip. Frame 0 uses itself for its -1 slot, and with
      // 10 frames, frame 8 uses frame 9 for offsets 2..5.
      const int64_t src = std::clamp<int64_t>(f + kOffs[o], 0, frames - 1);
      std::copy_n(feats + src * kFeat, kFeat, cond.data() + o * kFeat);
    }
    // The outputs are bound to our own buffers: the runtime refuses a graph
    // whose rows are not [1, 63] / [1, 1, 384] instead of writing past them.
    ort::check(ort::api()->Run(head_.get(), nullptr, kHeadIn, in, std::size(kHeadIn), kHeadOut, std::size(kHeadOut),
                               outs));
    std::copy(m.begin(), m.end(), out + f * kRow);
    // The row just produced becomes the next step's prev, and hn becomes its h, which is why the
    // frames must run strictly in order.
    std::copy(m.begin(), m.end(), prev.begin());
    std::copy(hn.begin(), hn.end(), h.begin());
  }
}

}  // namespace le::fca
