/*
 * Turns pushed 16 kHz samples into per-frame keypoint rows through three stages whose progress
 * lives in a Track. A frontend (the legacy window model, or the short-window trunk plus head)
 * fills features, the banded-attention encoder turns them into context rows, and the
 * autoregressive decoder turns each context row into a denormalised delta row. push only appends
 * audio. avail and pull call extend, which runs the stages up to the frame horizon and then trims
 * rows nothing reads again. The counters featurised, encoded and produced only grow, and encode
 * throws rather than read past the featurised frames. pull adds each delta row to the xs_ row
 * chosen by the driver walk that reset sets up, while deltas runs a whole clip on its own Track
 * and leaves track_ untouched.
 */
#include "le/audio/a2x_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "le/audio/a2x_meta.h"
#include "le/base/log.h"
#include "le/bundle/manifest.h"
#include "le/bundle/paths.h"
#include "le/bundle/resolve.h"
#include "le/pool/pool.h"
#include "le/simd/simd.h"

namespace le::a2x {
namespace {

// avail also uses this as its extension step on the legacy path.
constexpr int kBatch = 64;  // encoder frames per run

// Rounds up to whole frames, so a partial frame counts. For example, 641 samples give 2 frames and
// 640 give 1.
int64_t ceilFrames(int64_t samples) { return (samples + kFrame - 1) / kFrame; }

// A raw little-endian float32 member; a partial trailing value means the file
// is not what it claims to be.
std::vector<float> readFloats(const std::string& path) {
  const std::string bytes = readFile(path);
  if (bytes.size() % sizeof(float)) throw std::runtime_error("partial float in " + path);
  std::vector<float> v(bytes.size() / sizeof(float));
  // An empty member leaves v.data() null, and memcpy must not see a null pointer.
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), bytes.size());
  return v;
}

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  // strtol yields 0 for text that is not a number. Values beyond long or int are clamped into int
  // range.
  const long n = std::strtol(v, nullptr, 10);
  return static_cast<int>(std::clamp<long>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

int resolveThreads(int threads) {
  const int budget = pool::threads();
  // Requests from 1 up to one below the pool size are kept, and everything else takes the whole
  // pool. With a pool of 8, a request of 3 gives 3, while 0, -1 and 12 all give 8.
  return threads >= 1 && threads < budget ? threads : budget;
}

// Frames of the encoder's attention band, summed over layers, have to fit an
// int comfortably: the window arithmetic adds them to frame numbers.
int contextFrames(int perLayer, int layers) {
  const int64_t v = static_cast<int64_t>(perLayer) * layers;
  // The value is checked in 64-bit before narrowing. For example, left 16 × 6 layers gives 96
  // frames, far under the 1 << 20 limit.
  if (v > (1 << 20)) throw std::runtime_error("a2x_meta.json window/left x layers is too large (" + std::to_string(v) + " frames)");
  return static_cast<int>(v);
}

}  // namespace

Engine::Engine(const std::string& bundle, int threads) {
  threads = resolveThreads(threads);
  // Only the first engine in the process logs the cadence line.
  static std::once_flag cadence;
  std::call_once(cadence, [&] {
    logf("[le_a2x] live cadence: block-%d (one trunk window per %d frames), push-size invariant, threads=%d\n",
         kBlockSamples * 1000 / 16000, kBlock, threads);
  });

  env_ = ort::makeEnv(ORT_LOGGING_LEVEL_WARNING, "le_a2x");
  opts_ = sessionOptions(threads, envIsOne("LE_A2X_CUDA") && envIsOne("LE_A2X_CUDA_ALL") ? "enc/dec" : nullptr);
  mem_ = ort::cpuMemory();

  const std::string dir = resolveBundlePath(bundle);
  const std::string metaPath = bundleMember(dir, "a2x_meta.json");
  if (!canOpen(metaPath)) throw std::runtime_error("a2x_meta.json missing in " + dir);
  const std::string meta = readFile(metaPath);
  h_ = metaInt(meta, "h", 256);
  // The -1 defaults make a missing window or left key detectable, so non-streaming bundles are
  // refused.
  window_ = metaInt(meta, "window", -1);
  left_ = metaInt(meta, "left", -1);
  if (window_ < 0 || left_ < 0) throw std::runtime_error("meta lacks causal window/left (not a streaming a2x)");
  if (h_ < 1) throw std::runtime_error("a2x_meta.json h=" + std::to_string(h_) + " is not a state size");
  const int layers = metaInt(meta, "layers", 6);
  if (layers < 0) throw std::runtime_error("a2x_meta.json layers=" + std::to_string(layers) + " is negative");
  // These are how far the stacked layers' bands reach back and ahead. encode widens each batch by
  // them, and trim keeps leftCtx_ features behind the encoded frames.
  leftCtx_ = contextFrames(left_, layers);
  rightCtx_ = contextFrames(window_, layers);
  // Look-ahead frames for the frontend, 12 by default. A negative setting becomes 0.
  lookahead_ = std::max(envInt("LE_A2X_W2V_RIGHT", 12), 0);

  // A link out of the bundle is refused as such, before the read that would
  // only say it failed.
  const std::string posPath = bundleMember(dir, "a2x_pos.f32"), normPath = bundleMember(dir, "a2x_norm.f32"),
                    xsPath = bundleMember(dir, "xs_target.bin");
  try {
    pos_ = readFloats(posPath);
    const std::vector<float> norm = readFloats(normPath);
    xs_ = readFloats(xsPath);
    // pos must hold at least 2·h floats, norm at least a mean row and a scale row, and xs at least
    // one target row.
    if (pos_.size() / 2 < static_cast<size_t>(h_) || norm.size() < 2 * kKp || xs_.size() < kKp)
      throw std::runtime_error("short");
    mean_.assign(norm.begin(), norm.begin() + kKp);
    scale_.assign(norm.begin() + kKp, norm.begin() + 2 * kKp);
  } catch (const std::exception&) {
    // Every read or size failure collapses into this one message.
    throw std::runtime_error("pos/norm/xs_target read failed");
  }
  // nt_ counts only the whole target rows in xs_ and is the range the driver walk covers.
  nt_ = static_cast<int>(std::min<size_t>(xs_.size() / kKp, std::numeric_limits<int>::max()));

  const char* w2v = std::getenv("W2V_ONNX");
  if (!w2v || !*w2v) throw std::runtime_error("$W2V_ONNX not set");
  try {
    // A failed legacy load aborts construction, and the message names the model path.
    features_ = sharedLegacy(w2v, threads);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("shared w2v load failed: ") + w2v + ": " + e.what());
  }
  features_ = sharedShortWindow(w2v, threads);
  // With a trunk, horizon holds back one more block through lookahead_. baseLookahead_ keeps the
  // unwidened value, which featuriseWindow and trim use to place window ends.
  if (features_.trunk) {
    shortWindow_ = true;
    baseLookahead_ = lookahead_;
    lookahead_ += kBlock;
  } else {
    baseLookahead_ = lookahead_;
  }

  enc_ = openSession(env_.get(), bundleMember(dir, "a2x_enc_stream.onnx"), opts_.get());
  const std::vector<std::string> outs = ort::outputNames(enc_.get());
  if (outs.empty()) throw std::runtime_error("a2x_enc_stream.onnx declares no outputs");
  // The first output is taken as the context rows and an optional second as the per-frame width.
  // Further outputs are ignored.
  ctxName_ = outs[0];
  if (outs.size() >= 2) {
    wnName_ = outs[1];
    width_ = true;
  }
  const bool metaWidth = metaBool(meta, "width", false);
  // The encoder's outputs decide width_, and a disagreeing meta flag only produces a warning.
  if (metaWidth != width_)
    logf("[le_a2x] WARNING: a2x_meta width=%d but the encoder declares %zu output(s) — serving the GRAPH "
         "(width=%d). Repackage this bundle.\n",
         metaWidth ? 1 : 0, outs.size(), width_ ? 1 : 0);

  dec_ = openSession(env_.get(), bundleMember(dir, "a2x_dec.onnx"), opts_.get());
  const char* primeEnv = std::getenv("LE_A2X_SILENCE_PRIME");
  const int primeFrames =
      primeEnv && *primeEnv ? envInt("LE_A2X_SILENCE_PRIME", 0) : metaInt(meta, "silence_prime", 0);
  if (primeFrames > 0) prime(primeFrames);
  // Starts the walk at target 0, moving forward and wrapping.
  reset(0, 1, 1);
}

void Engine::prime(int frames) {
  try {
    // Every frame of the silent windows is encoded with its full band, as
    // the rows of a longer silence would be.
    Track tr = freshTrack();
    featuriseLegacy(tr, nullptr, 0, 0, false, frames);
    encode(tr, frames, tr.featurised);
    decode(tr, frames);
    // The decoder state left after the silence is kept, and freshTrack copies it into every new
    // track.
    primedPrev_ = std::move(tr.prev);
    primedHid_ = std::move(tr.hid);
    logf("[le_a2x] silence-primed AR state cached (%d frames)\n", frames);
  } catch (const std::exception& e) {
    // Clearing both makes freshTrack fall back to zero state.
    primedPrev_.clear();
    primedHid_.clear();
    logf("[le_a2x] silence-prime failed (%s) -- legacy zero state\n", e.what());
  }
}

Track Engine::freshTrack() const {
  Track tr;
  if (!primedPrev_.empty()) {
    tr.prev = primedPrev_;
    tr.hid = primedHid_;
  } else {
    tr.prev.assign(kKp, 0.0f);
    tr.hid.assign(static_cast<size_t>(h_), 0.0f);
  }
  return tr;
}

void Engine::push(const float* samples, int count) {
  if (count < 1) return;
  audio_.insert(audio_.end(), samples, samples + count);
  samples_ += count;
}

// A block counts once the samples plus 639 reach a whole kBlockSamples, so up to 639 samples of
// the newest counted block may still be missing.
int64_t Engine::liveFrames() const { return kBlock * ((samples_ + kFrame - 1) / kBlockSamples); }

int64_t Engine::audioFrames() const { return finished_ ? ceilFrames(samples_) : liveFrames(); }

// Finished audio allows every frame. Live audio allows the whole-block frames minus the larger of
// the right context and the look-ahead, floored at 0. For example, 32 frames with rightCtx 12 and
// lookahead 20 give 12.
int64_t Engine::horizon() const {
  if (finished_) return ceilFrames(samples_);
  return std::max<int64_t>(liveFrames() - std::max(rightCtx_, lookahead_), 0);
}

size_t Engine::heldBytes() const {
  const Track& tr = track_;
  return sizeof(float) * (audio_.size() + tr.feat.size() + tr.ctx.size() + tr.wn.size() + tr.deltas.size());
}

// Returns -1 while live, because the frame count is not yet known.
int64_t Engine::total() const { return finished_ ? ceilFrames(samples_) : -1; }

void Engine::extend(int64_t target) {
  Track& tr = track_;
  // The horizon clamp comes first, so no caller can force frames that later audio would change.
  target = std::min(target, horizon());
  if (target <= tr.produced) return;
  const int64_t frames = audioFrames();
  // The encoder band reaches rightCtx_ frames past the target, so features are needed that far,
  // capped at the frames the audio allows.
  const int64_t need = std::min(frames, target + rightCtx_);
  if (shortWindow_)
    featuriseWindow(need);
  else
    featuriseLegacy(tr, audio_.data(), audioBase_, samples_, !finished_, need);
  // While live the frontends hold back the newest frames until enough audio
  // follows them; a frame is encoded only once every feature its attention
  // band reaches is final, so no row is ever computed from a feature that
  // later audio would change.
  if (tr.featurised < need) target = std::min(target, tr.featurised - rightCtx_);
  if (target <= tr.produced) return;
  encode(tr, target, frames);
  decode(tr, target);
  // Trimming follows decode, so rows consumed in this pass are already counted as done.
  trim();
}

namespace {
// Drops the first `rows` rows of `width` floats.
void dropFront(std::vector<float>& v, int64_t rows, size_t width) {
  // Clamped, so a request beyond the buffer empties it instead of overrunning.
  const size_t n = std::min(v.size(), static_cast<size_t>(rows) * width);
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
}
// Rows are dropped in batches, so the copying stays a small share of the work.
constexpr int64_t kTrimFrames = 64;
}  // namespace

void Engine::trim() {
  if (finished_) return;  // the tail is short; the next reset frees everything
  Track& tr = track_;
  // Features: the encoder's next window starts left context before the next
  // frame to encode; the frontends only ever append.
  const int64_t featKeep = std::max<int64_t>(tr.encoded - leftCtx_, 0);
  if (featKeep - tr.featBase >= kTrimFrames) {
    dropFront(tr.feat, featKeep - tr.featBase, kFeat);
    tr.featBase = featKeep;
  }
  // Context rows are read once, by the decoder; deltas and widths by pull.
  if (tr.produced - tr.ctxBase >= kTrimFrames) {
    // Context rows below produced are never read again, because decode only moves forward.
    dropFront(tr.ctx, tr.produced - tr.ctxBase, static_cast<size_t>(h_));
    tr.ctxBase = tr.produced;
  }
  // Delta and width rows share outBase and are dropped together once pulled.
  if (pulled_ - tr.outBase >= kTrimFrames) {
    dropFront(tr.deltas, pulled_ - tr.outBase, kKp);
    dropFront(tr.wn, pulled_ - tr.outBase, 1);
    tr.outBase = pulled_;
  }
  // Audio: the legacy frontend reads from its window's start on, the short
  // window from 2 s before the end of its next block.
  const int64_t audioKeep =
      shortWindow_ ? std::max<int64_t>((baseLookahead_ + tr.featurised + kBlock) * kFrame - kWinSamples, 0)
                   : kFrame * tr.windowStart;
  // Audio is dropped only when at least 64 frames' worth of samples can go.
  if (audioKeep - audioBase_ >= kTrimFrames * kFrame) {
    dropFront(audio_, audioKeep - audioBase_, 1);
    audioBase_ = audioKeep;
  }
}

// The stages commit per batch or frame, so a throw keeps whatever finished before it. pull and
// avail still hand out those frames, with the message in err.
bool Engine::tryExtend(int64_t target, std::string& err) {
  try {
    extend(target);
    return true;
  } catch (const std::exception& e) {
    err = std::string("le_a2x extend: ") + e.what();
    return false;
  }
}

void Engine::featuriseLegacy(Track& tr, const float* audio, int64_t audioBase, int64_t samples, bool live,
                             int64_t need) const {
  // One scratch window is reused by every run of the lambda.
  std::vector<float> win(kLegacySamples);
  // Runs the window at tr.windowStart over the samples before `cut` and
  // copies its frames up to `copyEnd`; true when it reached the window's end.
  auto runWindow = [&](int64_t cut, int64_t copyEnd) {
    const int64_t s = tr.windowStart;
    const int64_t from = kFrame * s;
    // have is clamped into [0, kLegacySamples], and the missing tail stays zero-filled.
    const int64_t have = std::clamp<int64_t>(cut - from, 0, kLegacySamples);
    std::fill(win.begin(), win.end(), 0.0f);
    // The index is offset by audioBase, because trim may have dropped samples from the front.
    if (have > 0) std::copy(audio + (from - audioBase), audio + (from - audioBase) + have, win.begin());
    normalise(win.data(), win.size());
    const std::vector<int64_t> shape{1, kLegacySamples};
    ort::Value in = ort::floatTensor(mem_.get(), win.data(), shape);
    std::vector<ort::Value> out = run(features_.legacy, {"input_values"}, {in.get()}, {"audio_emb"});
    // The output is laid out as 12 layers × kLegacyFrames × 768. Each frame row is gathered layer
    // by layer into kFeat floats.
    const float* emb = floatsOf(out[0], size_t{12} * kLegacyFrames * 768, "w2v audio_emb");

    // After the first window, frames before s + 50 come from the earlier window. Taking the max
    // with featurised stops a rerun of the same window from copying frames twice.
    const int64_t first = std::max(s == 0 ? 0 : s + 50, tr.featurised);
    const int64_t end = std::min(s + kLegacyFrames, copyEnd);
    if (end > first) {
      tr.feat.resize(static_cast<size_t>(end - tr.featBase) * kFeat);
      for (int64_t f = first; f < end; ++f) {
        float* row = tr.feat.data() + (f - tr.featBase) * kFeat;
        for (int l = 0; l < 12; ++l)
          std::memcpy(row + l * 768, emb + (static_cast<int64_t>(l) * kLegacyFrames + (f - s)) * 768,
                      768 * sizeof(float));
        roundToHalf(row, kFeat);
      }
    }
    tr.featurised = std::max(tr.featurised, end);
    if (end < s + kLegacyFrames) return false;  // this window runs again with more audio
    // Windows start every 100 frames, so consecutive windows overlap.
    tr.windowStart += 100;
    return true;
  };
  if (!live) {
    while (tr.featurised < need) runWindow(samples, tr.windowStart + kLegacyFrames);
    return;
  }
  // Live, a frame's feature comes from the first block boundary at which it
  // lies look-ahead frames before the audio, computed from the audio of the
  // whole blocks up to there (the last 639 samples of a counted block may be
  // missing, so the cut is 639 short of the boundary). Boundaries are taken
  // in order however many blocks one push brought, so the features, and the
  // frames made from them, do not depend on how the audio was pushed or how
  // often the caller looked.
  const int64_t blocks = kBlock * ((samples + kFrame - 1) / kBlockSamples);
  for (int64_t b = tr.boundary + kBlock; b <= blocks && tr.featurised < need; b += kBlock) {
    // For example, boundary 48 with lookahead 12 lets frames below 36 be copied.
    const int64_t copyEnd = std::max<int64_t>(b - lookahead_, 0);
    const int64_t cut = kFrame * b - (kFrame - 1);
    // The window is rerun until it falls short of its end or featurised reaches copyEnd.
    while (tr.featurised < copyEnd && runWindow(cut, copyEnd)) {
    }
    tr.boundary = b;
  }
}

void Engine::featuriseWindow(int64_t need) {
  Track& tr = track_;
  const int64_t samples = samples_;
  // While live a block's window must end within the audio that exists
  // whenever its last whole block counts (up to 639 samples of a counted block
  // may be missing), so whether a block runs depends on whole blocks only.
  const int64_t whole = kFrame * liveFrames() - (kFrame - 1);
  std::vector<float> win(kWinSamples);
  std::vector<uint16_t> half;
  std::vector<float> trunk;
  std::vector<float> rows(static_cast<size_t>(kBlock) * kWinChannels);
  while (tr.featurised < need) {
    const int64_t c = tr.featurised;
    // The block c..c+kBlock ends its window baseLookahead_ frames past the block, in samples. With
    // c = 0, a base look-ahead of 12 and kBlock 8, end is 20 × 640 = 12800.
    const int64_t end = (baseLookahead_ + c + kBlock) * kFrame;
    // While live the loop stops until whole blocks cover the window. Finished audio runs with zero
    // padding.
    if (!finished_ && end > whole) break;
    const int64_t begin = end - kWinSamples;
    for (int64_t i = 0; i < kWinSamples; ++i) {
      const int64_t k = begin + i;
      // Samples before 0 or past the end read as zero.
      win[i] = k >= 0 && k < samples ? audio_[k - audioBase_] : 0.0f;
    }
    normalise(win.data(), win.size());
    const std::vector<int64_t> shape{1, kWinSamples};
    ort::Value in = ort::floatTensor(mem_.get(), win.data(), shape);
    std::vector<ort::Value> out =
        run(features_.trunk, {features_.trunkIn.c_str()}, {in.get()}, {features_.trunkOut.c_str()});

    const OrtApi* a = ort::api();
    OrtTensorTypeAndShapeInfo* rawInfo = nullptr;
    ort::check(a->GetTensorTypeAndShape(out[0].get(), &rawInfo));
    ort::TensorTypeAndShapeInfo info(rawInfo);
    ONNXTensorElementDataType type{};
    ort::check(a->GetTensorElementType(info.get(), &type));
    const std::vector<int64_t> got = ort::shapeOf(info.get());
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 || got.size() != 3 || got[0] != 1 || got[1] != kWinChannels ||
        got[2] < 1)
      throw std::runtime_error("w2v_win: trunk output is not float16 [1, 640, LT]");
    learnTrunkSteps(static_cast<int>(got[2]));
    const int lt = trunkSteps();
    // Every run must give the step count that trunkSteps() reports.
    if (got[2] != lt)
      throw std::runtime_error("w2v_win: trunk gave " + std::to_string(got[2]) + " time steps, expected " +
                               std::to_string(lt));
    void* data = nullptr;
    ort::check(a->GetTensorMutableData(out[0].get(), &data));
    trunk.resize(static_cast<size_t>(kWinChannels) * lt);
    simd::f16ToF32(static_cast<const uint16_t*>(data), trunk.data(), trunk.size());

    for (int k = 0; k < kBlock; ++k) {
      const int64_t f = c + k;
      // Frames up to 199 are placed from base 0, and later frames from base (f/100 − 1)·100. For
      // example, f = 250 gives base 100 and j = 150.
      const int64_t base = f <= 199 ? 0 : (f / 100 - 1) * 100;
      const int64_t j = f - base;
      // p is a fractional trunk step. The row is interpolated linearly between step floor(p) and
      // the next, and the next step is clamped at the last one.
      const double p = static_cast<double>(kFrame * base - begin) / 80.0 + static_cast<double>(j) * 1598.0 / 199.0;
      const double i0d = std::floor(p);
      if (i0d < 0 || i0d >= lt) throw std::runtime_error("w2v_win: trunk pos out of range");
      const int i0 = static_cast<int>(i0d);
      const int i1 = std::min(i0 + 1, lt - 1);
      const float w = static_cast<float>(p - i0d);
      float* row = rows.data() + static_cast<size_t>(k) * kWinChannels;
      for (int ch = 0; ch < kWinChannels; ++ch) {
        const float* t = trunk.data() + static_cast<size_t>(ch) * lt;
        row[ch] = (1.0f - w) * t[i0] + w * t[i1];
      }
    }
    const std::vector<int64_t> headShape{kBlock, kWinChannels};
    ort::Value headIn = ort::floatTensor(mem_.get(), rows.data(), headShape);
    std::vector<ort::Value> emb = run(features_.head, {features_.headIn.c_str()}, {headIn.get()}, {"emb"});
    const float* e = floatsOf(emb[0], static_cast<size_t>(kBlock) * kFeat, "w2v_win head emb");
    // Grows the feature buffer to cover the whole block before the head's rows are copied in.
    tr.feat.resize(static_cast<size_t>(c + kBlock - tr.featBase) * kFeat);
    float* dst = tr.feat.data() + (c - tr.featBase) * kFeat;
    std::memcpy(dst, e, static_cast<size_t>(kBlock) * kFeat * sizeof(float));
    roundToHalf(dst, static_cast<size_t>(kBlock) * kFeat);
    tr.featurised = c + kBlock;
  }
}

void Engine::encode(Track& tr, int64_t target, int64_t frames) const {
  // Frames past the table reuse its second half cyclically. With prows 100 (half 50), k = 100 maps
  // to row 50, k = 149 to 99 and k = 150 to 50 again.
  const int64_t prows = static_cast<int64_t>(pos_.size()) / h_;
  const int64_t half = (prows + 1) / 2;
  std::vector<float> pos, attn;
  for (int64_t b = tr.encoded; b < target;) {
    const int64_t e = std::min(b + kBatch, target);
    // The batch is widened leftCtx_ back and rightCtx_ ahead, clipped to the frame range.
    const int64_t ws = std::max<int64_t>(b - leftCtx_, 0);
    const int64_t we = std::min(e + rightCtx_, frames);
    if (we > tr.featurised) throw std::logic_error("a2x: encoder window reaches past the featurised frames");
    const int64_t L = we - ws;

    pos.resize(static_cast<size_t>(L * h_));
    for (int64_t i = 0; i < L; ++i) {
      const int64_t k = ws + i;
      const int64_t row = k < prows ? k : (k - prows) % half + prows / 2;
      std::copy_n(pos_.data() + row * h_, h_, pos.data() + i * h_);
    }
    attn.resize(static_cast<size_t>(L * L));
    for (int64_t i = 0; i < L; ++i)
      for (int64_t j = 0; j < L; ++j)
        attn[i * L + j] = (j >= i - left_ && j <= i + window_) ? 0.0f : -std::numeric_limits<float>::infinity();

    const std::vector<int64_t> featShape{1, L, 12, 768}, posShape{1, L, h_}, attnShape{1, 1, L, L};
    ort::Value featIn =
        ort::floatTensor(mem_.get(), const_cast<float*>(tr.feat.data()) + (ws - tr.featBase) * kFeat, featShape);
    ort::Value posIn = ort::floatTensor(mem_.get(), pos.data(), posShape);
    ort::Value attnIn = ort::floatTensor(mem_.get(), attn.data(), attnShape);
    std::vector<const char*> outNames{ctxName_.c_str()};
    if (width_) outNames.push_back(wnName_.c_str());
    std::vector<ort::Value> out = run(enc_.get(), {"feat", "pos_window", "attn"},
                                      {featIn.get(), posIn.get(), attnIn.get()}, outNames);

    const float* ctx = floatsOf(out[0], static_cast<size_t>(L * h_), "a2x_enc_stream.onnx output " + ctxName_);
    tr.ctx.resize(static_cast<size_t>((e - tr.ctxBase) * h_));
    // Only rows b..e are kept; the context frames in the window are discarded.
    std::copy_n(ctx + (b - ws) * h_, (e - b) * h_, tr.ctx.data() + (b - tr.ctxBase) * h_);
    if (width_) {
      const float* wn = floatsOf(out[1], static_cast<size_t>(L), "a2x_enc_stream.onnx output " + wnName_);
      // Width rows are indexed from outBase, like the delta rows.
      tr.wn.resize(static_cast<size_t>(e - tr.outBase));
      std::copy_n(wn + (b - ws), e - b, tr.wn.data() + (b - tr.outBase));
    }
    tr.encoded = e;
    b = e;
  }
}

void Engine::decode(Track& tr, int64_t target) const {
  const std::vector<int64_t> ctxShape{1, h_}, prevShape{1, kKp}, hidShape{1, 1, h_};
  std::vector<float> ctx(static_cast<size_t>(h_));
  // Each step needs the previous output and hidden state, so frames are decoded strictly in order.
  for (int64_t t = tr.produced; t < target; ++t) {
    std::copy_n(tr.ctx.data() + (t - tr.ctxBase) * h_, h_, ctx.data());
    ort::Value ctxIn = ort::floatTensor(mem_.get(), ctx.data(), ctxShape);
    ort::Value prevIn = ort::floatTensor(mem_.get(), tr.prev.data(), prevShape);
    ort::Value hidIn = ort::floatTensor(mem_.get(), tr.hid.data(), hidShape);
    std::vector<ort::Value> out =
        run(dec_.get(), {"ctx_t", "prev", "h"}, {ctxIn.get(), prevIn.get(), hidIn.get()}, {"m", "h_out"});
    const float* m = floatsOf(out[0], kKp, "a2x_dec.onnx output m");
    const float* hOut = floatsOf(out[1], static_cast<size_t>(h_), "a2x_dec.onnx output h_out");
    tr.deltas.resize(static_cast<size_t>(t + 1 - tr.outBase) * kKp);
    float* row = tr.deltas.data() + (t - tr.outBase) * kKp;
    // Output is denormalised with scale and mean, but prev keeps the raw m for the next step.
    for (int k = 0; k < kKp; ++k) row[k] = m[k] * scale_[k] + mean_[k];
    std::copy_n(m, kKp, tr.prev.data());
    std::copy_n(hOut, h_, tr.hid.data());
    tr.produced = t + 1;
  }
}

int Engine::avail(std::string& err) {
  // Each avail call advances at most one step, so a caller may need several calls to catch up.
  const int64_t step = shortWindow_ ? kBlock : kBatch;
  const int64_t h = horizon();
  if (track_.produced < h) tryExtend(std::min(track_.produced + step, h), err);
  return static_cast<int>(std::clamp<int64_t>(track_.produced - pulled_, 0, std::numeric_limits<int>::max()));
}

int64_t Engine::driverIndex(int64_t t) const {
  // With fewer than two targets, every frame uses row 0.
  if (nt_ < 2) return 0;
  const int64_t q = start_ + dir_ * t;
  if (wrap_) return ((q % nt_) + nt_) % nt_;
  const int64_t period = 2 * (static_cast<int64_t>(nt_) - 1);
  const int64_t r = ((q % period) + period) % period;
  // Without wrap the walk goes back and forth. With nt 4 the period is 6, and q = 0..6 gives 0, 1,
  // 2, 3, 2, 1, 0.
  return r <= nt_ - 1 ? r : period - r;
}

int Engine::pull(int* idx, float* base, float* out, float* wn, int max, std::string& err) {
  if (max < 1) return 0;
  const int64_t h = horizon();
  // Extends only when every produced frame has been pulled, and then by at most max frames.
  if (pulled_ >= track_.produced) tryExtend(std::min(h, pulled_ + max), err);
  const int64_t limit = std::min(h, track_.produced);
  int n = 0;
  for (; pulled_ < limit && n < max; ++n, ++pulled_) {
    const int64_t t = pulled_;
    const int64_t index = driverIndex(t);
    idx[n] = static_cast<int>(index);
    const float* target = xs_.data() + index * kKp;
    const float* delta = track_.deltas.data() + (t - track_.outBase) * kKp;
    std::copy_n(target, kKp, base + static_cast<size_t>(n) * kKp);
    // Each output row is the target row plus the decoded delta, and base receives the target row
    // alone.
    for (int k = 0; k < kKp; ++k) out[static_cast<size_t>(n) * kKp + k] = target[k] + delta[k];
    const int64_t w = t - track_.outBase;
    // Frames without a width value get 0.
    if (wn) wn[n] = width_ && w < static_cast<int64_t>(track_.wn.size()) ? track_.wn[w] : 0.0f;
  }
  return n;
}

void Engine::reset(int start, int direction, int wrap) {
  // A negative start continues the walk from the current frame. This must be read before pulled_
  // is zeroed below.
  start_ = start < 0 ? driverIndex(pulled_) : start;
  audio_.clear();
  audio_.shrink_to_fit();
  audioBase_ = samples_ = 0;
  // The new track starts from the primed decoder state, or zeros when priming failed.
  track_ = freshTrack();
  finished_ = false;
  pulled_ = 0;
  dir_ = direction < 0 ? -1 : 1;
  wrap_ = wrap;
}

int Engine::deltas(const float* samples, int count, float* out, float* wn, int max) {
  // For example, 1000 samples give 2 frames.
  const int64_t frames = ceilFrames(count);
  if (frames > max) return -2;
  Track tr = freshTrack();
  // The clip is complete, so it goes through the offline legacy path with no horizon.
  featuriseLegacy(tr, samples, 0, count, false, frames);
  encode(tr, frames, frames);
  decode(tr, frames);
  std::copy_n(tr.deltas.data(), frames * kKp, out);
  clipWn_ = width_ ? std::move(tr.wn) : std::vector<float>{};
  if (wn) {
    const int64_t kept = std::min<int64_t>(frames, static_cast<int64_t>(clipWn_.size()));
    std::copy_n(clipWn_.data(), kept, wn);
    // Frames without a width value are zero-filled up to the frame count.
    std::fill(wn + kept, wn + frames, 0.0f);
  }
  return static_cast<int>(frames);
}

}  // namespace le::a2x
