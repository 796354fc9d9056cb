/*
 * Turns pushed speech samples into per-frame keypoints for rendering, and runs three ONNX Runtime
 * sessions only as far as callers ask for frames. Audio collects in audio_. advance runs speech
 * windows, each adding five condition rows, then motion chunks that turn condition rows into
 * motion rows, cross-faded where chunks overlap. pull reads motion rows, puts each onto the walked
 * source record's keypoints and passes them through the stitch network. Before finish only settled
 * rows are released, unless eager mode adds provisional rows, which withdraw rolls back on the
 * next advance. Net binds tensors once over the engine's working buffers, so those buffers must
 * never be resized afterwards.
 */
#include "le/audio/motion_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "le/audio/a2x_runtime.h"
#include "le/base/log.h"
#include "le/bundle/paths.h"
#include "le/bundle/resolve.h"
#include "le/pool/pool.h"

namespace le::motion {
namespace {

constexpr int kWindowStep = 5;       // video frames per speech window
constexpr int kWindowBefore = 2000;  // samples before the window frame
constexpr int kWindowAfter = 4480;   // samples from it: the look-ahead a window waits for
// feat_ holds this many student frames of kFeat channels; runWindow reads rows 6 to 15 of them.
constexpr int kStudentFrames = 20;
constexpr int kChunk = 80;           // frames per motion chunk
constexpr int kChunkStep = 70;       // frames between chunk starts
// Consecutive chunks share kFade = 10 frames; kSettle = 11 adds the one row that read-time
// smoothing looks past them.
constexpr int kFade = kChunk - kChunkStep;
constexpr int kSettle = kFade + 1;

// rfind from position 0 can only match at the start, so this is a prefix test.
bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

std::string coremlCacheDir(const std::string& dir) {
  const char* v = OrtGetApiBase()->GetVersionString();
  // Each runtime version gets its own cache directory; a null or empty version string gives
  // "unknown".
  return dir + "/.coreml_cache/ort" + (v && *v ? v : "unknown");
}

const char* coremlUnits(const std::string& ep) {
  // Drops the 7-character "coreml:" prefix, so "coreml:ane" gives "ane"; a bare "coreml" or any
  // other suffix gives "ALL".
  const std::string unit = ep.size() > 7 ? ep.substr(7) : std::string();
  if (unit == "cpu") return "CPUOnly";
  if (unit == "gpu") return "CPUAndGPU";
  if (unit == "ane") return "CPUAndNeuralEngine";
  return "ALL";
}

std::string shapeText(const std::vector<int64_t>& dims) {
  std::string s = "[";
  for (size_t i = 0; i < dims.size(); ++i) s += (i ? "," : "") + std::to_string(dims[i]);
  return s + "]";
}

// The declared shape with its symbolic dimensions filled so that it holds
// exactly `count` values: the first takes what the static ones leave, any
// further ones are 1. The networks' files fix their own ranks; what we feed is
// fixed by the algorithm.
std::vector<int64_t> fitShape(std::vector<int64_t> dims, size_t count, const std::string& what) {
  size_t known = 1;
  int symbolic = -1;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] > 0) {
      known *= static_cast<size_t>(dims[i]);
    } else if (symbolic < 0) {
      symbolic = static_cast<int>(i);
    } else {
      // Only the first symbolic dimension absorbs the count; any later ones are pinned to 1.
      dims[i] = 1;
    }
  }
  // Example: [1,-1,80] with count 4000 gives known 80 and symbolic 1; 4000 % 80 == 0, so the shape
  // becomes [1,50,80]. Without a symbolic dimension the static product must equal count, and an
  // empty shape never fits.
  const bool fits = !dims.empty() && (symbolic >= 0 ? count % known == 0 : known == count);
  if (!fits)
    throw std::runtime_error(what + " declares " + shapeText(dims) + ", expected " + std::to_string(count) +
                             " values");
  if (symbolic >= 0) dims[symbolic] = static_cast<int64_t>(count / known);
  return dims;
}

ort::SessionOptions sessionOptions(int threads, const std::string& ep, const std::string& dir) {
  const OrtApi* a = ort::api();
  ort::SessionOptions o = ort::makeSessionOptions();
  ort::check(a->SetIntraOpNumThreads(o.get(), threads));
  ort::check(a->SetSessionGraphOptimizationLevel(o.get(), ORT_ENABLE_ALL));
  const char* spin = std::getenv("LE_ORT_SPIN");
  // Spinning stays off unless LE_ORT_SPIN is exactly "1".
  if (!spin || std::strcmp(spin, "1") != 0)
    ort::check(a->AddSessionConfigEntry(o.get(), "session.intra_op.allow_spinning", "0"));
  // A non-empty ep has already passed loadMembersFor's "coreml" prefix check, so it always means
  // CoreML here.
  if (!ep.empty()) {
    const std::string cache = coremlCacheDir(dir);
    const char* keys[] = {"ModelFormat", "MLComputeUnits", "ModelCacheDirectory"};
    const char* values[] = {"MLProgram", coremlUnits(ep), cache.c_str()};
    ort::check(a->SessionOptionsAppendExecutionProvider(o.get(), "CoreML", keys, values, 3));
  }
  return o;
}

// The provider is checked before anything is read: a wrong name is the
// caller's mistake whatever the directory holds.
Members loadMembersFor(const std::string& dir, const std::string& ep) {
  if (!ep.empty() && !startsWith(ep, "coreml")) throw std::runtime_error("le_motion: unknown ep '" + ep + "'");
  return loadMembers(dir);
}

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// The three networks, their sessions, and tensors bound once over the
// engine's working buffers.
struct Engine::Net {
  ort::Env env;
  ort::MemoryInfo mem;
  ort::Session student, lmdm, stitch;
  std::string studentIn, studentOut, lmdmKp, lmdmAud, lmdmOut, stitchXs, stitchXd, stitchOut;
  ort::Value melT, kpT, audT, xsT, xdT;
  // Records the provider that actually opened: "cpu" when none was asked for or after the
  // fallback.
  std::string ep = "cpu";

  void open(const std::string& dir, int threads, const std::string& epName) {
    ort::SessionOptions o = sessionOptions(threads, epName, dir);
    student = ort::openSession(env.get(), bundleMember(dir, "hubert_student.onnx"), o.get());
    lmdm = ort::openSession(env.get(), bundleMember(dir, "lmdm.onnx"), o.get());
    stitch = ort::openSession(env.get(), bundleMember(dir, "stitch.onnx"), o.get());
    // Set only after all three sessions opened, so a refused CoreML attempt does not record
    // "coreml".
    ep = epName.empty() ? "cpu" : epName;
  }

  void bind(const std::string& dir, Engine& e) {
    const std::string sPath = bundleMember(dir, "hubert_student.onnx"), lPath = bundleMember(dir, "lmdm.onnx"),
                      tPath = bundleMember(dir, "stitch.onnx");
    auto need = [](const OrtSession* s, size_t ins, const std::string& path) {
      if (ort::inputNames(s).size() != ins || ort::outputNames(s).empty())
        throw std::runtime_error(path + ": expected " + std::to_string(ins) + " input(s) and an output");
    };
    need(student.get(), 1, sPath);
    need(lmdm.get(), 2, lPath);
    need(stitch.get(), 2, tPath);

    studentIn = ort::inputNames(student.get())[0];
    studentOut = ort::outputNames(student.get())[0];
    melT = ort::floatTensor(mem.get(), e.mel_.data(),
                            fitShape(ort::inputShape(student.get(), 0), e.mel_.size(), sPath + " input"));

    // The motion model's two inputs are told apart by their row length.
    const std::vector<std::string> lIn = ort::inputNames(lmdm.get());
    // Each input is identified by its last dimension: kRow for the keypoint row, kCond for the
    // condition rows. The error is thrown when either cannot be found.
    int kpAt = -1, audAt = -1;
    for (int i = 0; i < 2; ++i) {
      const std::vector<int64_t> d = ort::inputShape(lmdm.get(), i);
      const int64_t last = d.empty() ? 0 : d.back();
      if (last == kRow) kpAt = i;
      if (last == kCond) audAt = i;
    }
    if (kpAt < 0 || audAt < 0 || kpAt == audAt)
      throw std::runtime_error(lPath + ": expected an input of " + std::to_string(kRow) + " keypoint values and one of " +
                               std::to_string(kChunk) + " x " + std::to_string(kCond) + " condition values");
    lmdmKp = lIn[kpAt];
    lmdmAud = lIn[audAt];
    lmdmOut = ort::outputNames(lmdm.get())[0];
    kpT = ort::floatTensor(mem.get(), e.kpIn_.data(),
                           fitShape(ort::inputShape(lmdm.get(), kpAt), e.kpIn_.size(), lPath + " input " + lmdmKp));
    audT = ort::floatTensor(mem.get(), e.aud_.data(),
                            fitShape(ort::inputShape(lmdm.get(), audAt), e.aud_.size(), lPath + " input " + lmdmAud));

    const std::vector<std::string> tIn = ort::inputNames(stitch.get());
    // The stitch inputs are taken in declared order: the first is fed xs_, the second xd_, each
    // fitted to kKp values.
    stitchXs = tIn[0];
    stitchXd = tIn[1];
    stitchOut = ort::outputNames(stitch.get())[0];
    xsT = ort::floatTensor(mem.get(), e.xs_.data(),
                           fitShape(ort::inputShape(stitch.get(), 0), kKp, tPath + " input " + stitchXs));
    xdT = ort::floatTensor(mem.get(), e.xd_.data(),
                           fitShape(ort::inputShape(stitch.get(), 1), kKp, tPath + " input " + stitchXd));
  }
};

// m_ comes first, so an unknown ep or a bad directory throws before any buffer is sized; the
// buffers are sized here once and never resized, because bind points tensors at their data.
Engine::Engine(const std::string& dir, int threads, const std::string& ep)
    : m_(loadMembersFor(dir, ep)),
      bands_(m_.window, m_.binmat),
      segment_(kWindowSamples),
      mel_(static_cast<size_t>(kBands) * kStftFrames),
      feat_(static_cast<size_t>(kStudentFrames) * kFeat),
      aud_(static_cast<size_t>(kChunk) * kCond),
      kpIn_(kRow),
      xs_(kKp),
      xd_(kKp) {
  if (threads <= 0) threads = pool::threads();

  const float srcScale = m_.src[rec::scale];
  // Expression gain is the character's scale over source record 0's scale, for example 1.2 / 0.8 =
  // 1.5. A zero source scale makes it non-finite and is refused.
  gain_ = m_.chXs[rec::scale] / srcScale;
  if (!std::isfinite(gain_))
    throw std::runtime_error(dir + "/src_xs_info.bin: source record 0 has scale " + std::to_string(srcScale) +
                             ", which gives no expression gain");

  const float* ch = m_.chXs.data();
  initRow_.assign(kRow, 0.0f);
  // initRow_ layout: [0] scale minus 1, pitch in 1..66, yaw in 67..132, roll in 133..198,
  // translation in 199..201, then kExpr = 63 expression values from kPose = 202 to 264.
  initRow_[0] = ch[rec::scale] - 1.0f;
  std::copy(ch + rec::pitch, ch + rec::pitch + 66, &initRow_[1]);
  std::copy(ch + rec::yaw, ch + rec::yaw + 66, &initRow_[67]);
  std::copy(ch + rec::roll, ch + rec::roll + 66, &initRow_[133]);
  std::copy(ch + rec::t, ch + rec::t + 3, &initRow_[199]);
  std::copy(ch + rec::expr, ch + rec::expr + kExpr, &initRow_[kPose]);

  // Every network file is checked for opening before the runtime environment is made, so a missing
  // one is reported by its path.
  for (const char* name : {"/hubert_student.onnx", "/lmdm.onnx", "/stitch.onnx"})
    if (!canOpen(dir + name)) throw std::runtime_error("cannot open " + dir + name);

  net_ = std::make_unique<Net>();
  net_->env = ort::makeEnv(ORT_LOGGING_LEVEL_WARNING, "le_motion");
  net_->mem = ort::cpuMemory();
  try {
    net_->open(dir, threads, ep);
  } catch (const std::exception& e) {
    // With no provider requested there is nothing to fall back to, so a CPU failure propagates; a
    // CoreML failure is logged and retried on the CPU provider.
    if (ep.empty()) throw;
    logf("[le_motion] CoreML EP session refused: %s — falling back to the ORT CPU EP\n", e.what());
    net_->open(dir, threads, "");
  }
  // bind runs after the fallback and is not caught, so a network with unexpected inputs fails
  // construction whatever the provider.
  net_->bind(dir, *this);

  // A non-empty LE_MOTION_DUMP enables dump(); otherwise every dump call is a no-op.
  if (const char* d = std::getenv("LE_MOTION_DUMP"); d && *d) dumpDir_ = d;
  logf("[le_motion] motion generator ep=%s (%s), nt=%d, threads=%d\n", net_->ep.c_str(),
       net_->ep == "cpu" ? "ORT CPU EP" : "ORT CoreML EP; unclaimed nodes on the CPU EP", m_.nt, threads);
}

Engine::~Engine() = default;

void Engine::push(const float* samples, int count) {
  // A count of zero or less appends nothing.
  if (count > 0) audio_.insert(audio_.end(), samples, samples + count);
}

void Engine::finish() {
  // Idempotent: total_ is fixed at the first call from the audio pushed so far.
  if (finished_) return;
  finished_ = true;
  total_ = coveredFrames();
}

void Engine::reset(int start, int direction, int loop) {
  // Clears all per-stream state; eager_, latencyMs_, dumpDir_ and dumpWarned_ are kept across
  // resets.
  audio_.clear();
  finished_ = false;
  total_ = -1;
  nextWindow_ = 0;
  cond_.clear();
  rows_.clear();
  chunks_ = 0;
  frozen_ = false;
  pulled_ = 0;
  prov_ = Provisional{};
  eagerCovered_ = 0;
  ref_.clear();
  dumpedWindow_ = dumpedChunk_ = dumpedFrames_ = false;
  // metaCount guarantees nt >= 1, so the clamp range is never empty.
  walk_.pos = std::clamp(start, 0, m_.nt - 1);
  walk_.dir = direction >= 0 ? 1 : -1;
  walk_.loop = loop != 0;
}

// Rounds up: 640 samples cover 1 frame and 641 cover 2, so a partial final frame still gets a row.
int64_t Engine::coveredFrames() const { return (static_cast<int64_t>(audio_.size()) + kFrame - 1) / kFrame; }

// ---- the schedule -------------------------------------------------------------

void Engine::advance() {
  if (frozen_) return;
  const auto t0 = std::chrono::steady_clock::now();
  const int64_t samples = static_cast<int64_t>(audio_.size());
  if (finished_) {
    // Provisional rows were computed from zero-padded audio, so they are discarded before the
    // final pass redoes them.
    withdraw();
    while (nextWindow_ < total_) runWindow();
    // Every window first: a chunk that reaches past the last condition row
    // repeats it, so it must see the last one there will be.
    while (static_cast<int64_t>(motionRows()) < total_) runChunk();
    // freeze trims rows_ to total_ and clamps them, after which advance does nothing until reset.
    freeze();
    return;
  }
  // Window w (a frame index, a multiple of 5) needs samples through kFrame * w + kWindowAfter; for
  // w = 5 that is 3200 + 4480 = 7680.
  auto windowReady = [&](int64_t w) { return kFrame * w + kWindowAfter <= samples; };
  // Chunk c needs condition rows through 70c + 80: 80 rows for chunk 0, 150 for chunk 1.
  auto chunkReady = [&](size_t cond, int64_t c) { return static_cast<int64_t>(cond) >= kChunkStep * c + kChunk; };
  // While provisional work is active, nextWindow_ and chunks_ include it, so readiness is judged
  // from the counts saved before it.
  const bool regular = prov_.active ? windowReady(prov_.window) || chunkReady(prov_.condRows, prov_.chunks)
                                    : windowReady(nextWindow_) || chunkReady(condRows(), chunks_);
  bool ranChunk = false, revoked = false;
  if (regular) {
    // promised is the frame limit the provisional rows offered to callers.
    const int64_t promised = prov_.active ? prov_.limit : 0;
    withdraw();
    while (windowReady(nextWindow_)) runWindow();
    while (chunkReady(condRows(), chunks_)) {
      runChunk();
      ranChunk = true;
    }
    // Frames once reported ready stay ready: when the withdrawn rows held
    // some that the settled ones do not, advance again now rather than wait
    // for the lead.
    revoked = promised > std::max(settledLimit(), pulled_);
  }
  bool eagerRan = false;
  if (eager_ != 0) {
    const int64_t covered = coveredFrames();
    // An eager pass follows any regular chunk or revocation, or once the audio covers lead()
    // frames more than the last eager pass did.
    if (covered > 0 && (ranChunk || revoked || covered - eagerCovered_ >= lead())) {
      eagerAdvance(covered);
      eagerRan = true;
    }
  }
  if (regular || eagerRan) {
    const double ms = msSince(t0);
    // Exponential average with weight 0.2 on the new sample; the first sample is taken as it is.
    latencyMs_ = latencyMs_ > 0.0 ? 0.8 * latencyMs_ + 0.2 * ms : ms;
  }
}

int Engine::lead() const {
  // A positive eager setting fixes the lead; otherwise it is the measured latency in 40 ms frames,
  // rounded up: 130 ms gives 3.25 + 0.999, which becomes 4, clamped to 1..8.
  if (eager_ > 0) return eager_;
  // Before any pull there is no latency worth measuring, so the lead is one frame.
  if (pulled_ == 0) return 1;
  return std::clamp(static_cast<int>(latencyMs_ / 40.0 + 0.999), 1, 8);
}

void Engine::eagerAdvance(int64_t covered) {
  withdraw();  // an earlier advance saw less audio
  prov_.active = true;
  prov_.condRows = condRows();
  prov_.window = nextWindow_;
  prov_.chunks = chunks_;
  prov_.rows = motionRows();
  // Fewer than kFade rows exist before the first chunk, so min keeps the saved slice within rows_.
  const size_t keep = std::min<size_t>(kFade, prov_.rows) * kRow;
  // A later chunk cross-fades these rows in place; they are the only existing rows that
  // provisional work can change, so withdraw restores exactly them.
  prov_.lastRows.assign(rows_.end() - static_cast<ptrdiff_t>(keep), rows_.end());
  prov_.limit = 0;
  while (nextWindow_ < covered) runWindow();
  while (static_cast<int64_t>(motionRows()) < covered) runChunk();
  // A chunk can produce rows past the audio, so the provisional limit stops at the covered frames.
  prov_.limit = std::min<int64_t>(static_cast<int64_t>(motionRows()), covered);
  eagerCovered_ = covered;
}

void Engine::withdraw() {
  if (!prov_.active) return;
  // Provisional work only appends to cond_ and rows_ and rewrites the last kFade rows, so
  // truncating and restoring lastRows returns the exact earlier state.
  cond_.resize(prov_.condRows * kCond);
  nextWindow_ = prov_.window;
  chunks_ = prov_.chunks;
  rows_.resize(prov_.rows * kRow);
  std::copy(prov_.lastRows.begin(), prov_.lastRows.end(), rows_.end() - static_cast<ptrdiff_t>(prov_.lastRows.size()));
  prov_ = Provisional{};
}

// Frames no later window or chunk can change: a chunk rewrites the last
// kFade rows and read-time smoothing looks one row further.
int64_t Engine::settledLimit() const {
  const int64_t rows = static_cast<int64_t>(prov_.active ? prov_.rows : motionRows());
  const int64_t cond = static_cast<int64_t>(prov_.active ? prov_.condRows : condRows());
  // Example: 150 rows and 160 condition rows give min(139, 159) = 139. Before the first chunk this
  // is negative, and ready clamps it to 0.
  return std::min(rows - kSettle, cond - 1);
}

int64_t Engine::ready() const {
  // Once frozen, every frame up to total_ is final.
  if (frozen_) return std::max<int64_t>(total_ - pulled_, 0);
  int64_t limit = settledLimit();
  if (prov_.active) limit = std::max(limit, prov_.limit);
  return std::max<int64_t>(limit - pulled_, 0);
}

// ---- one speech window, one motion chunk ---------------------------------------

void Engine::runWindow() {
  const int64_t w = nextWindow_;
  // The segment starts 2000 samples before frame w's first sample; samples before 0 or past the
  // audio are zero.
  const int64_t first = kFrame * w - kWindowBefore;
  const int64_t samples = static_cast<int64_t>(audio_.size());
  for (int i = 0; i < kWindowSamples; ++i) {
    const int64_t at = first + i;
    segment_[i] = at >= 0 && at < samples ? audio_[static_cast<size_t>(at)] : 0.0f;
  }
  bands_.compute(segment_.data(), mel_.data());

  std::vector<ort::Value> res =
      a2x::run(net_->student.get(), {net_->studentIn.c_str()}, {net_->melT.get()}, {net_->studentOut.c_str()});
  const float* f = a2x::floatsOf(res[0], feat_.size(), "hubert_student.onnx output " + net_->studentOut);
  // Student outputs are de-normalized per channel with fstd and fmean.
  for (size_t i = 0; i < feat_.size(); ++i) feat_[i] = f[i] * m_.fstd[i % kFeat] + m_.fmean[i % kFeat];
  if (!dumpedWindow_) {
    dump("mel0.bin", mel_.data(), mel_.size());
    dump("feat0.bin", feat_.data(), feat_.size());
    dumpedWindow_ = true;
  }

  const size_t at = cond_.size();
  cond_.resize(at + static_cast<size_t>(kWindowStep) * kCond);
  for (int k = 0; k < kWindowStep; ++k) {
    float* row = &cond_[at + static_cast<size_t>(k) * kCond];
    // Each video frame averages two consecutive student frames, 6 + 2k and 7 + 2k.
    const float* a = &feat_[static_cast<size_t>(6 + 2 * k) * kFeat];
    const float* b = a + kFeat;
    for (int c = 0; c < kFeat; ++c) row[c] = (a[c] + b[c]) * 0.5f;
    // Emotion rows cycle with the frame index (w + k) modulo nEmo. The row becomes 1024 speech + 8
    // emotion + 2 eye-open + 6 eye-ball + 63 character values = 1103 = kCond.
    const float* emo = &m_.emo[static_cast<size_t>((w + k) % m_.nEmo) * kEmo];
    float* p = std::copy(emo, emo + kEmo, row + kFeat);
    p = std::copy(m_.eyeOpen.begin(), m_.eyeOpen.end(), p);
    p = std::copy(m_.eyeBall.begin(), m_.eyeBall.end(), p);
    std::copy(m_.chSc.begin(), m_.chSc.end(), p);
  }
  nextWindow_ += kWindowStep;
}

void Engine::runChunk() {
  const size_t cond = condRows();
  if (cond == 0) throw std::logic_error("motion chunk without condition rows");
  const int64_t c = chunks_;
  const size_t count = motionRows();
  for (int i = 0; i < kChunk; ++i) {
    // Chunk c reads condition rows 70c to 70c + 79 and repeats the last one past the end: with 100
    // rows, chunk 1 uses 70..99 and then row 99 thirty times.
    const size_t src = std::min(static_cast<size_t>(kChunkStep * c + i), cond - 1);
    std::copy_n(&cond_[src * kCond], kCond, &aud_[static_cast<size_t>(i) * kCond]);
  }
  std::copy(initRow_.begin(), initRow_.end(), kpIn_.begin());
  // Later chunks start from the pose of the last row before the overlap, which no chunk rewrites;
  // the expression part stays the character's.
  if (c > 0) std::copy_n(&rows_[(count - kFade - 1) * kRow], kPose, kpIn_.begin());

  std::vector<ort::Value> res = a2x::run(net_->lmdm.get(), {net_->lmdmKp.c_str(), net_->lmdmAud.c_str()},
                                         {net_->kpT.get(), net_->audT.get()}, {net_->lmdmOut.c_str()});
  const float* pred = a2x::floatsOf(res[0], static_cast<size_t>(kChunk) * kRow, "lmdm.onnx output " + net_->lmdmOut);
  if (!dumpedChunk_) {
    dump("lmdm0_kp.bin", kpIn_.data(), kpIn_.size());
    dump("lmdm0_aud.bin", aud_.data(), aud_.size());
    dump("lmdm0_pred.bin", pred, static_cast<size_t>(kChunk) * kRow);
    dumpedChunk_ = true;
  }

  if (c == 0) {
    rows_.assign(pred, pred + static_cast<size_t>(kChunk) * kRow);
    smoothPose(0, kChunk - 1);
  } else {
    for (int i = 0; i < kFade; ++i) {
      // Weight i / 10 runs from 0 to 0.9: the first shared row keeps the old row entirely and the
      // last takes 90% of the new one.
      const float w = static_cast<float>(i) / kFade;
      float* row = &rows_[(count - kFade + i) * kRow];
      const float* fresh = pred + static_cast<size_t>(i) * kRow;
      for (int j = 0; j < kRow; ++j) row[j] = (1.0f - w) * row[j] + w * fresh[j];
    }
    // Only the 70 rows after the overlap are appended.
    rows_.insert(rows_.end(), pred + static_cast<size_t>(kFade) * kRow, pred + static_cast<size_t>(kChunk) * kRow);
    // Re-smooths the faded rows and the first appended row; neighbours are read only.
    smoothPose(count - kFade, count);
  }
  ++chunks_;
}

// Pose of rows first..last := mean of the rows around each as they stand now.
void Engine::smoothPose(size_t first, size_t last) {
  const size_t n = motionRows();
  if (n == 0) return;
  last = std::min(last, n - 1);
  const size_t lo = first > 0 ? first - 1 : 0, hi = std::min(last + 1, n - 1);
  // The snapshot runs from first - 1 to last + 1, so each mean uses the values before this pass,
  // never rows smoothed earlier in it.
  const std::vector<float> snap(rows_.begin() + static_cast<ptrdiff_t>(lo * kRow),
                                rows_.begin() + static_cast<ptrdiff_t>((hi + 1) * kRow));
  for (size_t i = first; i <= last; ++i) {
    // Edge rows average only two rows: row 0 uses rows 0 and 1. Only the kPose pose columns
    // change.
    const size_t a = i > 0 ? i - 1 : 0, b = std::min(i + 1, n - 1);
    for (int j = 0; j < kPose; ++j) {
      double s = 0.0;
      for (size_t r = a; r <= b; ++r) s += snap[(r - lo) * kRow + j];
      rows_[i * kRow + j] = static_cast<float>(s / static_cast<double>(b - a + 1));
    }
  }
}

void Engine::freeze() {
  // Chunks overshoot the audio, so rows are trimmed to total_ before the final smoothing and
  // clamping.
  rows_.resize(static_cast<size_t>(total_) * kRow);
  dump("final.bin", rows_.data(), rows_.size());
  if (total_ > 0) smoothPose(0, static_cast<size_t>(total_) - 1);
  // Each column is clamped to its own bounds, chosen by i % kRow.
  for (size_t i = 0; i < rows_.size(); ++i) rows_[i] = std::clamp(rows_[i], m_.lower[i % kRow], m_.upper[i % kRow]);
  dump("res_post.bin", rows_.data(), rows_.size());
  frozen_ = true;
}

// ---- frames out ------------------------------------------------------------------

void Engine::motionRow(int64_t f, float* out) const {
  const size_t n = motionRows(), i = static_cast<size_t>(f);
  if (i >= n) throw std::logic_error("motion row " + std::to_string(f) + " does not exist");
  std::copy_n(&rows_[i * kRow], kRow, out);
  // Unfrozen rows are smoothed on read over their neighbours as they stand now; settledLimit holds
  // back the extra row this reads.
  if (!frozen_) {
    const size_t a = i > 0 ? i - 1 : 0, b = std::min(i + 1, n - 1);
    for (int j = 0; j < kPose; ++j) {
      double s = 0.0;
      for (size_t r = a; r <= b; ++r) s += rows_[r * kRow + j];
      out[j] = static_cast<float>(s / static_cast<double>(b - a + 1));
    }
  }
  for (int j = 0; j < kRow; ++j) out[j] = std::clamp(out[j], m_.lower[j], m_.upper[j]);
}

int64_t Engine::avail() {
  advance();
  return ready();
}

int Engine::pull(int* idx, float* xs, float* xd, int max) {
  if (max < 1) return 0;
  advance();
  const int n = static_cast<int>(std::min<int64_t>(max, ready()));
  // walk_, ref_ and pulled_ change only through these copies and are committed after every frame
  // succeeds, so a throw midway leaves them as they were.
  Walk walk = walk_;
  std::vector<float> ref = ref_;
  std::vector<float> row(kRow), before, after;  // keypoints ahead of the stitcher, for the dump
  const bool dumping = !dumpDir_.empty();
  if (dumping) {
    before.reserve(static_cast<size_t>(n) * kKp);
    after.reserve(static_cast<size_t>(n) * kKp);
  }
  for (int k = 0; k < n; ++k) {
    motionRow(pulled_ + k, row.data());
    // The first frame pulled after a reset fixes the reference expression.
    if (ref.empty()) ref.assign(row.begin() + kPose, row.end());
    const int p = walk.pos;
    // Fills xs_ and xd_, the stitch network's bound inputs, from the walk position's source record
    // and this row's expression.
    recordKeypoints(&m_.src[static_cast<size_t>(p) * kRecord], row.data() + kPose, ref.data(), gain_, m_.deltaPitch,
                    xs_.data(), xd_.data());
    std::vector<ort::Value> res = a2x::run(net_->stitch.get(), {net_->stitchXs.c_str(), net_->stitchXd.c_str()},
                                           {net_->xsT.get(), net_->xdT.get()}, {net_->stitchOut.c_str()});
    const float* st = a2x::floatsOf(res[0], kKp, "stitch.onnx output " + net_->stitchOut);
    const float* base = &m_.xsTarget[static_cast<size_t>(p) * kKp];
    float* xsOut = xs + static_cast<size_t>(k) * kKp;
    float* xdOut = xd + static_cast<size_t>(k) * kKp;
    for (int i = 0; i < kKp; ++i) {
      xsOut[i] = base[i];
      // Example: base 2, sBridge 1, stitch output 0.3 and xs_ 0.1 give xd = 2.2.
      xdOut[i] = base[i] + m_.sBridge * (st[i] - xs_[i]);
    }
    if (idx) idx[k] = p;
    if (dumping) {
      before.insert(before.end(), xs_.begin(), xs_.end());
      after.insert(after.end(), xd_.begin(), xd_.end());
    }
    walk.step(m_.nt);
  }
  walk_ = walk;
  ref_ = std::move(ref);
  pulled_ += n;
  if (dumping && n > 0) {
    // The first pull after a reset overwrites the frame dumps; later ones append.
    dump("xsla.bin", before.data(), before.size(), dumpedFrames_);
    dump("xdla.bin", after.data(), after.size(), dumpedFrames_);
    dump("xs.bin", xs, static_cast<size_t>(n) * kKp, dumpedFrames_);
    dump("xd.bin", xd, static_cast<size_t>(n) * kKp, dumpedFrames_);
    dumpedFrames_ = true;
  }
  return n;
}

void Engine::dump(const char* name, const float* data, size_t count, bool append) {
  if (dumpDir_.empty()) return;
  const std::string path = dumpDir_ + "/" + name;
  // A missing directory or failed write is reported once per engine and never thrown.
  FILE* f = std::fopen(path.c_str(), append ? "ab" : "wb");
  bool ok = f != nullptr;
  if (f) {
    ok = std::fwrite(data, sizeof(float), count, f) == count;
    ok = std::fclose(f) == 0 && ok;
  }
  if (!ok && !dumpWarned_) {
    logf("[le_motion] LE_MOTION_DUMP: cannot write %s; later dump failures are not reported\n", path.c_str());
    dumpWarned_ = true;
  }
}

}  // namespace le::motion
