/*
 * Runs one utterance session: the host pushes 16-bit audio and end marks, and a producer thread
 * turns them into motion frames by posting requests to a dispatcher thread that drives the motion
 * engine through a single request slot. The producer renders a crop for each motion frame. Each
 * crop then passes an optional teeth-borrow stage and the paste stage, inline or on worker
 * threads, into a fixed ring of RGB slots that the host pulls from. Audio, end marks, ring
 * counters, job queues and status are shared under mu_; the request slot is shared under reqMu_. A
 * generation counter bumped by interrupt makes every stage drop work made for the old generation.
 * Between utterances the producer plays ramp frames that ease back to the driver pose, then idle
 * frames that walk the driver clip.
 */
#include "le/session/utterance.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "le/base/capi.h"
#include "le/base/log.h"
#include "le/bundle/resolve.h"
#include "le/session/context.h"
#include "le/tessera/compose_geometry.h"
#include "le/tessera/errbuf.h"
#include "le/tessera/head_weights.h"
#include "le/usage/counters.h"

using le::kKp;
using le::kNoSeq;
using le::usage::Counter;
using Clock = std::chrono::steady_clock;

namespace {

// The stage name of the failures that come from the audio engine.
constexpr const char* kEngineStage = "engine";

// Milliseconds on the steady clock; its epoch is arbitrary, so only differences between two calls
// mean anything.
double nowMs() {
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

// Maps an unset variable to an empty string so callers can test the first character without a null
// check.
const char* envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Turns the host's options into resolved settings and throws when motion_dir is null or empty. The
// LE_STEADY_MODEL variable overrides even an explicit steady_model. An eager value of 1 or more is
// used as given and -2 selects hybrid. Any other eager value gives -1, and then hybrid is on when
// LE_UTT_HYBRID is set to something other than "0". Example: eager 0 with LE_UTT_HYBRID=1 gives
// eager -1 and hybrid on.
le::UttOptions resolveOptions(const le_ctx* ctx, const le_utt_opts& o) {
  le::UttOptions r;
  if (!o.motion_dir || !*o.motion_dir) throw std::runtime_error("opts.motion_dir required");
  r.motionDir = o.motion_dir;
  // A thread count below 1 falls back to the context's count.
  r.threads = o.threads < 1 ? ctx->threads : o.threads;
  r.ep = o.ep ? o.ep : "";
  r.steadyModel = (o.steady_model && *o.steady_model) ? o.steady_model : "b24_fp32";
  if (*envOr("LE_STEADY_MODEL")) r.steadyModel = envOr("LE_STEADY_MODEL");
  if (o.eager >= 1) {
    r.eager = o.eager;
  } else if (o.eager == -2) {
    r.hybrid = true;
  } else {
    r.eager = -1;
    const char* h = envOr("LE_UTT_HYBRID");
    r.hybrid = *h && std::strcmp(h, "0") != 0;
  }
  // Only an exact 0 takes the 0.6 s default; a negative silence is kept, and the producer then
  // never ends an utterance on silence.
  r.silenceS = o.silence_s == 0 ? 0.6 : o.silence_s;
  r.endRamp = o.end_ramp < 1 ? 6 : o.end_ramp;
  r.interruptRamp = o.interrupt_ramp < 1 ? 4 : o.interrupt_ramp;
  const char* pipe = envOr("LE_UTT_PIPELINE_PASTE");
  // A set variable is read as a base-10 integer, so "0" or a non-number turns the pipeline off and
  // "2" turns it on; an unset variable leaves the choice to the motion directory.
  r.pipelinePaste = *pipe ? std::strtol(pipe, nullptr, 10) != 0 : le::motionDirIsA2x(r.motionDir);
  // Only the variable's presence matters; even an empty value turns the report on.
  r.stageReport = std::getenv("LE_UTT_STAGE_REPORT") != nullptr;
  return r;
}

// The driver keypoints of the motion directory: kept only when they hold
// exactly NT rows.
std::vector<float> readBaseKeypoints(const std::string& motionDir, int NT) {
  std::vector<float> xs;
  FILE* f = std::fopen(le::bundleMember(motionDir, "xs_target.bin").c_str(), "rb");
  if (!f) return xs;
  std::fseek(f, 0, SEEK_END);
  long bytes = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  // The file must be exactly NT rows of kKp floats. Example: with NT 100 it must hold 100 * kKp *
  // 4 bytes. Any other size leaves the vector empty, which later turns off ramps and refuses a
  // teeth attach.
  const long want = static_cast<long>(NT) * kKp * static_cast<long>(sizeof(float));
  if (bytes == want) {
    xs.resize(static_cast<size_t>(NT) * kKp);
    // A short read discards the partial data rather than keep rows that are only half filled.
    if (std::fread(xs.data(), sizeof(float), xs.size(), f) != xs.size()) xs.clear();
  }
  std::fclose(f);
  return xs;
}

}  // namespace

// Copies the manifest's frame and crop sizes before any thread starts, because every stage reads
// them without a lock.
le_utt::le_utt(le_ctx* ctx, const le_utt_opts& opts) : ctx_(ctx), opt_(resolveOptions(ctx, opts)) {
  NT_ = ctx->manifest.NT;
  W_ = ctx->manifest.W;
  H_ = ctx->manifest.H;
  crop_ = ctx->manifest.crop;
  xsTarget_ = readBaseKeypoints(opt_.motionDir, NT_);
  // Each ring slot holds one full W x H RGB frame, so pullFrame can copy a slot with no size
  // arithmetic.
  for (auto& s : ring_) s.rgb.assign(static_cast<size_t>(W_) * H_ * 3, 0);
  // The request buffers are sized once for kUttMotion frames; postRequest never asks for more than
  // that, so the dispatcher never resizes them.
  req_.idx.resize(le::kUttMotion);
  req_.base.resize(static_cast<size_t>(le::kUttMotion) * kKp);
  req_.pred.resize(static_cast<size_t>(le::kUttMotion) * kKp);
  const char* note = ctx->renderer->directorNote();
  // A note from the director load is recorded as a non-fatal failure, so it shows in renderStatus
  // from the start.
  if (note && *note) noteRenderFail("director load", note, false);
  // Threads last: everything they read is in place. A throw from here on
  // leaves joinable threads, so nothing below may throw after the first start.
  dispatcher_ = std::thread([this] { dispatchLoop(); });
  // The paste worker exists only when pasting is pipelined; the teeth worker is started later, by
  // tesseraAttach.
  if (opt_.pipelinePaste) paster_ = std::thread([this] { pasteLoop(); });
  warmer_ = std::thread([this] { warm(); });
  producer_ = std::thread([this] { run(); });
}

// Sets stop_ and wakes every condition so that the producer, warm-up and stage workers leave their
// waits and can be joined.
le_utt::~le_utt() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  jobCv_.notify_all();
  roomCv_.notify_all();
  tessCv_.notify_all();
  if (tesser_.joinable()) tesser_.join();
  if (paster_.joinable()) paster_.join();
  // The producer is joined before the dispatcher because, outside hybrid mode, it waits for
  // req_.done without checking stop_; a dispatcher stopped first could leave that wait hanging.
  if (producer_.joinable()) producer_.join();
  if (warmer_.joinable()) warmer_.join();
  {
    std::lock_guard<std::mutex> lk(reqMu_);
    reqStop_ = true;
  }
  reqCv_.notify_all();
  if (dispatcher_.joinable()) dispatcher_.join();
  // The engine is freed only after the dispatcher is joined, because the dispatcher calls it
  // through the raw engine_ pointer.
  engineOwned_.reset();
  if (opt_.stageReport) stageReport();
  ctx_->lent.store(false);  // every thread that used the context is joined
}

// ---------------------------------------------------------------- host calls

int le_utt::ready() {
  std::lock_guard<std::mutex> lk(mu_);
  if (engineFailed_) {
    le::capi::setError(le::capi::Family::utt, engineError_);
    return -1;
  }
  return engine_ ? 1 : 0;
}

void le_utt::pushAudio(const int16_t* samples, int count) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    double t = nowMs();
    // The first push of each utterance's stretch of audio is its start time.
    if (audio_.size() == (endMarks_.empty() ? 0 : endMarks_.back().at)) {
      if (endMarks_.empty())
        batchFirstPushMs_ = t;
      else
        endMarks_.back().nextFirstPushMs = t;
    }
    lastPushMs_ = t;
    audio_.reserve(audio_.size() + static_cast<size_t>(count));
    // Multiplying by 2^-15 maps the 16-bit range onto -1 up to just under 1; for example, -32768
    // becomes -1.0.
    for (int i = 0; i < count; ++i) audio_.push_back(static_cast<float>(samples[i]) * 3.0517578e-5f);
  }
  cv_.notify_all();
}

void le_utt::endUtterance() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The end belongs to the audio pushed before it; audio after it is the
    // next utterance's, however soon the producer gets to either.
    if (endMarks_.empty() || endMarks_.back().at != audio_.size()) endMarks_.push_back({audio_.size(), -1});
  }
  cv_.notify_all();
}

// Drops unread audio, end marks, undelivered frames and queued stage jobs in one step under mu_.
// Bumping gen_ then tells the producer, the workers and any enqueueRaw already in progress that
// their work belongs to a dead generation.
void le_utt::interrupt() {
  le::usage::add(Counter::interrupts);
  {
    std::lock_guard<std::mutex> lk(mu_);
    audio_.clear();
    endMarks_.clear();
    readCount_ = writeCount_;
    jobs_.clear();
    tessJobs_.clear();
    ++gen_;
  }
  cv_.notify_all();
  // Waking roomCv_ lets enqueues that are blocked on a full ring or queue see the new generation
  // and return.
  roomCv_.notify_all();
  tessCv_.notify_all();
}

int le_utt::framesAvailable() {
  std::lock_guard<std::mutex> lk(mu_);
  // Both counters only grow, and the producer keeps their difference at or below kUttRing.
  return static_cast<int>(writeCount_ - readCount_);
}

int le_utt::pullFrame(uint8_t* buf, size_t bytes, le_utt_frame_info* info) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (writeCount_ == readCount_) return 0;
    // The read counter modulo the ring size picks the oldest slot the producer has published.
    const Slot& s = ring_[readCount_ % le::kUttRing];
    // The buffer must hold W x H x 3 bytes; the ArgError leaves the frame in the ring, and the
    // lock guard releases mu_ as it unwinds.
    if (bytes < s.rgb.size()) throw le::capi::ArgError("le_utt_pull_frame: buffer too small");
    std::memcpy(buf, s.rgb.data(), s.rgb.size());
    if (info) *info = le_utt_frame_info{s.frameNo, s.kind, s.driverIndex, s.seq};
    // The pose the host last saw is kept so that an interrupt can ramp back from exactly that
    // frame.
    last_.valid = true;
    last_.kind = s.kind;
    last_.driverIndex = s.driverIndex;
    last_.kp = s.kp;
    ++readCount_;
    ++delivered_;
    if (s.kind == 1) ++speechDelivered_;
    le::usage::add(s.kind == 1 ? Counter::framesDeliveredSpeech
                   : s.kind == 2 ? Counter::framesDeliveredRamp
                                 : Counter::framesDeliveredIdle);
  }
  // A freed slot wakes the producer and any enqueueRaw that is waiting for room.
  cv_.notify_all();
  roomCv_.notify_all();
  return 1;
}

// Copies the counters in one snapshot under mu_, so the fields agree with each other.
void le_utt::stats(le_utt_stats* out) {
  std::lock_guard<std::mutex> lk(mu_);
  *out = le_utt_stats{delivered_, speechDelivered_, utterances_, firstLatencyMs_, renderMs_, 0, state_};
}

// Copies at most cap - 1 bytes of the latest failure text plus a terminator, truncating longer
// text; returns -1 once any fatal failure has been noted.
int le_utt::renderStatus(char* text, int cap, uint64_t* failures) {
  std::lock_guard<std::mutex> lk(mu_);
  if (text && cap > 0) {
    size_t n = std::min(status_.size(), static_cast<size_t>(cap - 1));
    std::memcpy(text, status_.data(), n);
    text[n] = 0;
  }
  if (failures) *failures = failures_;
  return fatal_ ? -1 : 0;
}

// ------------------------------------------------------------------ warm-up

void le_utt::warm() {
  std::unique_ptr<le::MotionEngine> engine;
  try {
    engine = le::createMotionEngine(opt_.motionDir, opt_.threads, opt_.ep);
    // Hybrid mode starts the engine at 3, the same low value the producer picks when its queue
    // runs short.
    engine->setEager(opt_.hybrid ? 3 : opt_.eager);
  } catch (const std::exception& e) {
    le::usage::add(Counter::engineFailures);
    std::lock_guard<std::mutex> lk(mu_);
    engineFailed_ = true;
    engineError_ = e.what();
    cv_.notify_all();
    return;
  }
  std::unique_ptr<le::Renderer> chunk;
  // A steady model of "-" turns the chunk renderer off, so speech is rendered one frame at a time.
  if (opt_.steadyModel != "-") {
    try {
      chunk = std::make_unique<le::Renderer>(ctx_->manifest, ctx_->identity, opt_.steadyModel, ctx_->threads,
                                             ctx_->ep);
      std::string mine = ctx_->renderer->ep(), theirs = chunk->ep();
      // The chunk renderer is dropped when the frame renderer's ep starts with "coreml-native" and
      // the chunk's ep does not.
      if (mine.rfind("coreml-native", 0) == 0 && theirs.rfind("coreml-native", 0) != 0) {
        le::logf("[le_utt] steady chunk renderer '%s' DROPPED (rendering b1-only): this frame graph runs on ep=%s "
                 "while the chunk graph fell back to ep=%s. A chunk that gives up the bundle's own CoreML director "
                 "costs MORE per frame than the per-frame path it was meant to amortize, and letting timing choose "
                 "between two runtimes makes the delivered pixels depend on scheduling.\n",
                 opt_.steadyModel.c_str(), mine.c_str(), theirs.c_str());
        chunk.reset();
      }
    } catch (const std::exception& e) {
      noteRenderFail("warm-up", e.what(), false);
      chunk.reset();
    }
  }
  // One frame through each renderer so the first real frame pays no set-up.
  if (NT_ > 0) {
    // Without base keypoints the warm-up pose is all zeros; the same array serves as source and
    // driving pose, so the frame is neutral.
    std::array<float, kKp> kp{};
    const float* row = baseRow(0);
    if (row) std::copy(row, row + kKp, kp.begin());
    int si = 0;
    // The chunk renderer may be null, either turned off or dropped above; it is then skipped.
    for (le::Renderer* r : {ctx_->renderer.get(), chunk.get()}) {
      if (!r) continue;
      try {
        r->render(&si, kp.data(), kp.data(), 1);
      } catch (const std::exception& e) {
        noteRenderFail("warm-up", e.what(), false);
      }
    }
  }
  {
    // The chunk and the engine are published together under mu_. A non-null engine_ is the ready
    // signal that ready() and run() test.
    std::lock_guard<std::mutex> lk(mu_);
    chunk_ = std::move(chunk);
    engineOwned_ = std::move(engine);
    engine_ = engineOwned_.get();
  }
  cv_.notify_all();
}

// ------------------------------------------------------------ engine worker

void le_utt::dispatchLoop() {
  std::unique_lock<std::mutex> lk(reqMu_);
  for (;;) {
    reqCv_.wait(lk, [this] { return reqStop_ || (req_.posted && !req_.done); });
    if (reqStop_) return;
    le::MotionEngine* e;
    {
      std::lock_guard<std::mutex> mlk(mu_);
      // engine_ is set by the time a request is posted, because the producer posts only when it
      // has seen the engine ready.
      e = engine_;
    }
    Request& r = req_;
    // reqMu_ is released while the engine works, so collectJob can poll without blocking.
    // collectJob leaves the request's fields alone until done is set.
    lk.unlock();
    r.pulled = 0;
    r.remaining = 0;
    r.total = -1;
    r.error.clear();
    try {
      // A reset restarts the engine at the source frame the producer chose, stepping forward
      // through the clip.
      if (r.reset) e->reset(r.start, r.direction, 1);
      if (r.eager != 0) e->setEager(r.eager);
      if (!r.audio.empty()) e->push(r.audio.data(), static_cast<int>(r.audio.size()));
      if (r.finish) e->finish();
      // A failure reported beside a count still delivers the frames that
      // were ready; then the engine has nothing more for this utterance.
      int avail = e->avail();
      std::string err = e->takeError();
      // The pull is capped by the room the producer reported. Example: maxFrames 5 with 12
      // available pulls 5 and reports 7 remaining.
      int want = std::min(r.maxFrames, avail);
      if (want > 0) r.pulled = std::max(0, e->pull(r.idx.data(), r.base.data(), r.pred.data(), want));
      std::string pullErr = e->takeError();
      if (err.empty()) err = std::move(pullErr);
      // On an error nothing is reported as remaining, so the producer stops expecting more for
      // this utterance.
      r.remaining = err.empty() ? std::max(0, avail - r.pulled) : 0;
      r.total = e->total();
      r.error = std::move(err);
    } catch (const std::exception& ex) {
      r.error = ex.what();
    }
    lk.lock();
    // done is set under reqMu_ because both the producer's wait and collectJob test it under that
    // mutex.
    r.done = true;
    lk.unlock();
    {
      std::lock_guard<std::mutex> mlk(mu_);  // the producer may be waiting on the main condition
    }
    cv_.notify_all();
    // Wakes the producer's synchronous wait outside hybrid mode.
    reqCv_.notify_all();
    lk.lock();
  }
}

// Takes a finished response into the motion buffer; false when none is ready.
bool le_utt::collectJob() {
  std::lock_guard<std::mutex> lk(reqMu_);
  if (!req_.posted || !req_.done) return false;
  // Frees the slot so the producer can post again, whether or not the response is still wanted.
  req_.posted = req_.done = false;
  inFlight_ = false;
  if (req_.gen != seenGen_) return true;  // made for an utterance that was interrupted
  pulledThisUtt_ += req_.pulled;
  // Records whether this call produced frames; a call that advanced is a reason to ask the engine
  // again.
  engineAdvanced_ = req_.pulled > 0;
  engineTotal_ = req_.total;
  if (!req_.error.empty()) {
    // An engine that failed has nothing more for this utterance: it ends
    // with the frames in hand and ramps back; the next one resets the engine.
    noteRenderFail(kEngineStage, req_.error, false);
    abandonUtterance();
  } else if (finishSent_ && req_.pulled == 0 && req_.remaining == 0 &&
             (engineTotal_ < 0 || pulledThisUtt_ < engineTotal_)) {
    // After finish every call must bring frames until the total is reached;
    // an engine that keeps answering with nothing would hold the utterance
    // (and the host's speech) open for ever.
    if (++stalledCalls_ >= kStalledCalls) {
      noteRenderFail(kEngineStage, "no frames after finish (" + std::to_string(pulledThisUtt_) + " of " +
                                   std::to_string(engineTotal_) + " delivered) — ending the utterance",
                     false);
      abandonUtterance();
    }
  } else {
    stalledCalls_ = 0;
  }
  // Frames pulled in the same call as an error or a stall are still kept and rendered.
  for (int i = 0; i < req_.pulled; ++i) {
    MotionFrame m;
    m.idx = req_.idx[i];
    std::copy_n(&req_.base[static_cast<size_t>(i) * kKp], kKp, m.base.begin());
    std::copy_n(&req_.pred[static_cast<size_t>(i) * kKp], kKp, m.pred.begin());
    motion_.push_back(m);
  }
  engineRemaining_ = req_.remaining;
  return true;
}

// Ends the current utterance at once. Setting the total to the count already pulled makes run's
// end test pass as soon as the motion buffer drains, and marking finish as sent stops any further
// finish call.
void le_utt::abandonUtterance() {
  engineAdvanced_ = false;
  engineRemaining_ = 0;
  engineTotal_ = pulledThisUtt_;
  pending_.clear();
  ended_ = finishSent_ = true;
  stalledCalls_ = 0;
}

// Fills the request slot from the producer's state and wakes the dispatcher. Swapping hands the
// pending audio over without a copy; clearing afterwards drops what the old request held.
void le_utt::postRequest(bool ended) {
  std::lock_guard<std::mutex> lk(reqMu_);
  Request& r = req_;
  r.audio.swap(pending_);
  pending_.clear();
  // A reset is sent once per utterance and then cleared, so later requests keep the engine's
  // position.
  r.reset = resetPending_;
  r.start = resetStart_;
  r.direction = 1;
  resetPending_ = false;
  // Finish goes to the engine at most once per utterance.
  r.finish = ended && !finishSent_;
  if (r.finish) finishSent_ = true;
  r.eager = 0;
  // Hybrid mode sends a new eager value only when it differs from the last one sent; 0 means no
  // change.
  if (opt_.hybrid && hybridEager_ != sentEager_) r.eager = sentEager_ = hybridEager_;
  // Asks only for the room left in the motion buffer; at 0 the dispatcher still feeds audio but
  // pulls nothing.
  r.maxFrames = std::max(0, le::kUttMotion - static_cast<int>(motion_.size()));
  // The request is tagged with the generation, so collectJob can discard a response that outlived
  // an interrupt.
  r.gen = seenGen_;
  r.posted = true;
  r.done = false;
  inFlight_ = true;
  reqCv_.notify_all();
}

// ----------------------------------------------------------------- producer

const float* le_utt::baseRow(int driverIndex) const {
  if (xsTarget_.empty() || driverIndex < 0 || driverIndex >= NT_) return nullptr;
  return &xsTarget_[static_cast<size_t>(driverIndex) * kKp];
}

// A crop held by the teeth stage is not counted: it leaves when the next
// frame, an idle one included, comes through.
int le_utt::queuedLocked() const {
  // Counts ring frames not yet pulled plus jobs that are waiting or running in the paste and teeth
  // stages; the caller must hold mu_.
  return static_cast<int>(writeCount_ - readCount_) + static_cast<int>(jobs_.size()) + (pasteBusy_ ? 1 : 0) +
         static_cast<int>(tessJobs_.size()) + (tessBusy_ ? 1 : 0);
}

// The offset is the gap between the pose last shown and the driver's base pose at that index;
// produceRamp fades this offset to zero. Callers enter a ramp only when base keypoints exist.
void le_utt::enterRamp(int length, const std::array<float, kKp>& kp, int driverIndex) {
  const float* base = baseRow(driverIndex);
  for (int i = 0; i < kKp; ++i) rampOffset_[i] = kp[i] - base[i];
  rampLen_ = rampLeft_ = length;
  // The idle walk resumes on the driver frame after the one last shown.
  idleIdx_ = (driverIndex + 1) % NT_;
  std::lock_guard<std::mutex> lk(mu_);
  // State 3 marks a ramp; 0 is idle, 1 is speech awaiting its first rendered frame, and 2 is
  // speech rendering.
  state_ = 3;
}

// Producer loop. On each pass it takes new audio, reacts to an interrupt, collects engine results,
// posts the next request, and then renders one unit: a ramp frame, speech, the end of an
// utterance, or one idle frame.
void le_utt::run() {
  std::vector<float> fresh;
  for (;;) {
    bool endTaken = false, stop = false, ready = false;
    uint64_t gen = 0;
    double firstPush = -1, lastPush = 0;
    int queued = 0;
    int32_t state = 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      state = state_;
      // Audio and ends wait while a ramp plays or once the current utterance
      // has ended: they belong to the next utterance.
      if (state != 3 && !ended_) {
        firstPush = batchFirstPushMs_;
        if (endMarks_.empty()) {
          // With no end mark, all buffered audio belongs to the current stretch.
          fresh.swap(audio_);
          audio_.clear();
        } else {
          // Takes the audio only up to the first end mark and shifts the remaining marks. Example:
          // with marks at 4800 and 9600 and 12000 samples buffered, 4800 samples are taken, 7200
          // stay, and the remaining mark moves to 4800.
          const EndMark m = endMarks_.front();
          endMarks_.pop_front();
          fresh.assign(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(m.at));
          audio_.erase(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(m.at));
          for (EndMark& later : endMarks_) later.at -= m.at;
          // The next stretch's start time is the one this end mark recorded; it stays -1 when no
          // push has come after the end yet.
          batchFirstPushMs_ = m.nextFirstPushMs;
          endTaken = true;
        }
      }
      stop = stop_;
      gen = gen_;
      lastPush = lastPushMs_;
      ready = engine_ != nullptr;
    }
    if (stop) return;

    // An interrupt: ramp back from whatever the host saw last.
    if (gen != seenGen_) {
      seenGen_ = gen;
      Delivered d;
      {
        std::lock_guard<std::mutex> lk(mu_);
        d = last_;
        state_ = 0;
      }
      // Speech state is reset so the next audio starts a fresh utterance with an engine reset.
      speaking_ = ended_ = finishSent_ = spokeThisUtt_ = false;
      speechSeq_ = 0;
      stalledCalls_ = 0;
      pending_.clear();
      motion_.clear();
      engineRemaining_ = 0;
      engineTotal_ = -1;
      pulledThisUtt_ = 0;
      engineAdvanced_ = false;
      rampLeft_ = 0;
      // The held crop belongs to the interrupted generation: the pass lets
      // go of it, the paste would drop it anyway. (The teeth worker does the
      // same on its own thread.)
      if (!opt_.pipelinePaste && held_) teethDrainHeld(false);
      // The ramp runs only if the host last saw a speech or ramp frame and base keypoints exist.
      // After an idle frame, the walk simply continues from it.
      if (d.valid && (d.kind == 1 || d.kind == 2) && !xsTarget_.empty()) {
        enterRamp(opt_.interruptRamp, d.kp, static_cast<int>(d.driverIndex));
      } else if (d.valid) {
        idleIdx_ = (static_cast<int>(d.driverIndex) + 1) % NT_;
      }
      {
        std::lock_guard<std::mutex> lk(mu_);
        // The local state is refreshed because enterRamp may have just changed it to 3.
        state = state_;
      }
    }

    // Collects any finished response; hybrid mode relies on this poll, since it never waits for
    // the dispatcher.
    collectJob();

    if (!fresh.empty()) {
      // Audio that arrives before the engine is ready is taken from the buffer and dropped.
      if (ready) {
        if (!speaking_) {
          speaking_ = true;
          ended_ = finishSent_ = spokeThisUtt_ = false;
          resetPending_ = true;
          // Speech starts from the idle walk's current source frame, so the motion continues from
          // what was last shown.
          resetStart_ = idleIdx_;
          // The first speech frame is rendered alone from this source frame:
          // its cone is ready by the time the engine has the frame.
          ctx_->renderer->prefetch(resetStart_);
          speechSeq_ = 0;
          engineRemaining_ = 0;
          engineTotal_ = -1;
          pulledThisUtt_ = 0;
          engineAdvanced_ = false;
          stalledCalls_ = 0;
          std::lock_guard<std::mutex> lk(mu_);
          // The utterance's first push time is the base for the first-frame latency that
          // enqueueRaw records.
          firstPushMs_ = firstPush >= 0 ? firstPush : nowMs();
          if (state_ == 0) state_ = 1;
          state = state_;
        }
        pending_.insert(pending_.end(), fresh.begin(), fresh.end());
      }
      fresh.clear();
    }

    // An utterance ends on its end mark or after silenceS seconds with no push. Example: with 0.6
    // s, it ends 600 ms after the last push.
    if (speaking_ && (endTaken || (opt_.silenceS >= 0 && nowMs() - lastPush >= opt_.silenceS * 1000.0)))
      ended_ = true;

    {
      std::lock_guard<std::mutex> lk(mu_);
      queued = queuedLocked();
    }
    // Hysteresis on the work in hand: 24 or more switches to 24, below 12 switches to 3, and
    // anything between keeps the last value. Example: 18 keeps the current setting.
    if (opt_.hybrid) {
      int s = static_cast<int>(motion_.size()) + engineRemaining_ + queued;
      if (s >= 24) hybridEager_ = 24;
      else if (s < 12) hybridEager_ = 3;
    }
    // The engine computes lazily, a block per call, so it is asked again while
    // it may hold more: frames it reported, a call that made progress, or the
    // tail of a finished utterance not yet pulled.
    const bool engineMayHaveMore = engineRemaining_ > 0 || engineAdvanced_ ||
                                   (finishSent_ && (engineTotal_ < 0 || pulledThisUtt_ < engineTotal_));
    // Posts when no request is in flight and there is audio to feed, a finish to send, or a motion
    // buffer below 8 frames while the engine may hold more.
    if (ready && speaking_ && !inFlight_ &&
        (!pending_.empty() || (ended_ && !finishSent_) ||
         (static_cast<int>(motion_.size()) < 8 && engineMayHaveMore))) {
      postRequest(ended_);
      // Outside hybrid mode the producer waits for the answer and collects it at once, so
      // rendering never runs beside the engine.
      if (!opt_.hybrid) {
        std::unique_lock<std::mutex> lk(reqMu_);
        reqCv_.wait(lk, [this] { return req_.done; });
        lk.unlock();
        collectJob();
      }
    }

    bool worked = false;
    // A ramp frame goes first and needs a free ring slot once everything already queued is
    // counted.
    if (state == 3 && rampLeft_ > 0) {
      if (queued < le::kUttRing) {
        produceRamp();
        worked = true;
      }
    } else if (!motion_.empty() && queued <= le::kUttRing - 1) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        state_ = 2;
      }
      worked = renderSpeech();
    } else if (ended_ && motion_.empty() && !inFlight_ && finishSent_ && engineTotal_ >= 0 &&
               pulledThisUtt_ >= engineTotal_) {
      speaking_ = ended_ = finishSent_ = false;
      if (spokeThisUtt_ && !xsTarget_.empty()) {
        // With base keypoints, the producer ramps back from the last speech pose; without them, it
        // returns straight to idle after that driver frame.
        enterRamp(opt_.endRamp, lastSpeechKp_, lastSpeechIdx_);
      } else {
        if (spokeThisUtt_) idleIdx_ = (lastSpeechIdx_ + 1) % NT_;
        std::lock_guard<std::mutex> lk(mu_);
        state_ = 0;
      }
      spokeThisUtt_ = false;
      worked = true;
    } else if (state == 0 && queued == 0 && NT_ > 0) {
      // An idle frame is made only when nothing at all is queued, so idle frames never pile up
      // ahead of speech that may start.
      enqueue(nullptr, 0, idleIdx_, kNoSeq, baseRow(idleIdx_));
      idleIdx_ = (idleIdx_ + 1) % NT_;
      worked = true;
    }
    if (!worked) {
      std::unique_lock<std::mutex> lk(mu_);
      const bool input = state_ != 3 && !ended_ && (!audio_.empty() || !endMarks_.empty());
      // The wait is skipped when input, stop or an interrupt is already pending; the 2 ms cap
      // keeps the silence check and engine polling going.
      if (!stop_ && !input && gen_ == seenGen_) cv_.wait_for(lk, std::chrono::milliseconds(2));
    }
  }
}

// Renders pending motion frames; false when it chose to wait for a fuller chunk.
bool le_utt::renderSpeech() {
  le::Renderer* chunk;
  {
    std::lock_guard<std::mutex> lk(mu_);
    chunk = chunk_.get();
  }
  const int pending = static_cast<int>(motion_.size());
  // The first speech frame, seq 0, is always rendered alone through the frame renderer that was
  // prefetched for it.
  int k = 1;
  if (chunk && speechSeq_ > 0) {
    const int B = chunk->batch();
    // A full chunk renders when enough frames are buffered. The producer waits instead when an
    // in-flight request may complete the chunk, and otherwise renders one frame. Example with B
    // 24: 10 pending and 20 remaining in flight returns false, while 10 pending and 5 remaining
    // renders a single frame.
    if (pending >= B) {
      k = B;
    } else if (inFlight_ && pending + engineRemaining_ >= B) {
      return false;  // the engine is about to deliver the rest of the chunk
    }
  }
  const size_t cropFloats = static_cast<size_t>(crop_) * crop_ * 3;
  if (k > 1) {
    std::vector<int> si(k);
    std::vector<float> xs(static_cast<size_t>(k) * kKp), xd(static_cast<size_t>(k) * kKp);
    for (int i = 0; i < k; ++i) {
      si[i] = motion_[i].idx;
      std::copy(motion_[i].base.begin(), motion_[i].base.end(), &xs[static_cast<size_t>(i) * kKp]);
      std::copy(motion_[i].pred.begin(), motion_[i].pred.end(), &xd[static_cast<size_t>(i) * kKp]);
    }
    try {
      auto t0 = Clock::now();
      const float* out = chunk->render(si.data(), xs.data(), xd.data(), k);
      // The chunk's time is split evenly across its frames, so the render average stays per frame.
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / k;
      for (int i = 0; i < k; ++i) {
        noteRenderTime(ms);
        MotionFrame m = motion_.front();
        motion_.pop_front();
        lastSpeechIdx_ = m.idx;
        lastSpeechKp_ = m.pred;
        spokeThisUtt_ = true;
        // The chunk output holds k crops back to back, each crop_ x crop_ x 3 floats.
        enqueue(out + static_cast<size_t>(i) * cropFloats, 1, m.idx, speechSeq_++, m.pred.data());
      }
      return true;
    } catch (const std::exception& e) {
      noteRenderFail("b24 chunk", e.what(), false);
      // After a chunk failure only one frame is rendered on this call; the rest stay buffered for
      // the next pass.
      k = 1;  // fall through: frame by frame
    }
  }
  // The caller calls this only with frames buffered.
  MotionFrame m = motion_.front();
  motion_.pop_front();
  try {
    auto t0 = Clock::now();
    const float* out = ctx_->renderer->render(&m.idx, m.base.data(), m.pred.data(), 1);
    noteRenderTime(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    lastSpeechIdx_ = m.idx;
    lastSpeechKp_ = m.pred;
    spokeThisUtt_ = true;
    enqueue(out, 1, m.idx, speechSeq_++, m.pred.data());
  } catch (const std::exception& e) {
    // A failed single render is fatal; the frame is dropped and the sequence number does not
    // advance.
    noteRenderFail("render", e.what(), true);
  }
  return true;
}

void le_utt::produceRamp() {
  // The weight rises from 1/len to 1, so the offset shrinks each frame and the last frame is the
  // base pose exactly. Example with length 4: the weights are 0.25, 0.5, 0.75 and 1.
  const double w = static_cast<double>(rampLen_ - rampLeft_ + 1) / rampLen_;
  const float* base = baseRow(idleIdx_);
  std::array<float, kKp> kp{};
  for (int i = 0; i < kKp; ++i) kp[i] = static_cast<float>(base[i] + (1.0 - w) * rampOffset_[i]);
  int si = idleIdx_;
  try {
    // Not a speech frame: the render average and the stage report leave it out.
    const float* out = ctx_->renderer->render(&si, base, kp.data(), 1);
    enqueue(out, 2, si, kNoSeq, kp.data());
  } catch (const std::exception& e) {
    noteRenderFail("ramp", e.what(), true);
  }
  idleIdx_ = (idleIdx_ + 1) % NT_;
  // When the ramp finishes, the state returns to idle under mu_.
  if (--rampLeft_ <= 0) {
    std::lock_guard<std::mutex> lk(mu_);
    state_ = 0;
  }
}

// ------------------------------------------------------------- paste stage

// Every frame leaves the producer here. A teeth borrow, when attached, takes
// the crop at this point (one frame late) before it goes on to the paste:
// inline, or through the teeth worker when the paste is pipelined. Idle frames
// take the same road so that they never overtake a held crop.
void le_utt::enqueue(const float* crop, uint32_t kind, int driverIndex, uint32_t seq, const float* kp) {
  bool borrowed;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // borrow_ is read under mu_ because tesseraAttach may replace it from the host's thread.
    borrowed = borrow_ != nullptr;
  }
  if (!borrowed) {
    if (opt_.pipelinePaste)
      enqueuePipe(crop, kind, driverIndex, seq, kp, seenGen_);
    else
      enqueueRaw(crop, kind, driverIndex, seq, kp, seenGen_, -1);
    return;
  }
  // With a borrow, the crop is copied into a job because the teeth stage holds it until the next
  // frame arrives.
  PasteJob job = makeJob(crop, kind, driverIndex, seq, kp, seenGen_);
  if (opt_.pipelinePaste)
    queueJob(tessJobs_, tessCv_, std::move(job), true);
  else
    teethStage(job);
}

// ------------------------------------------------------------- teeth stage

void le_utt::tessLoop() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    // held_ and heldJob_ belong to this thread; reading them here is safe.
    tessCv_.wait(lk, [this] { return stop_ || !tessJobs_.empty() || (held_ && heldJob_.gen != gen_); });
    if (stop_) return;
    // A crop held from an older generation is flushed out of the borrow and dropped, without
    // waiting for a new job.
    if (held_ && heldJob_.gen != gen_) {
      lk.unlock();
      teethDrainHeld(false);
      lk.lock();
      continue;
    }
    PasteJob job = std::move(tessJobs_.front());
    tessJobs_.pop_front();
    // Jobs made before the latest interrupt are skipped.
    if (job.gen != gen_) continue;
    // Marked busy so queuedLocked still counts the job while it is out of the queue.
    tessBusy_ = true;
    lk.unlock();
    roomCv_.notify_all();
    double t0 = nowMs();
    teethStage(job);
    double t1 = nowMs();
    lk.lock();
    tessBusy_ = false;
    ++jobsB_;
    stageBms_ += t1 - t0;
  }
}

// Sends a job on to the paste: into the paste queue when pipelined, or straight into the ring
// otherwise.
void le_utt::teethForward(PasteJob& job) {
  if (opt_.pipelinePaste)
    queueJob(jobs_, jobCv_, std::move(job), false);
  else
    enqueueRaw(job.hasCrop ? job.crop.data() : nullptr, job.kind, static_cast<int>(job.driverIndex), job.seq,
               job.kp.data(), job.gen, -1);
}

// Marks the borrow failed; after that, teethStage passes crops on uncomposed. A failure from a
// borrow the host has already replaced is ignored.
void le_utt::teethFail(const std::string& why) {
  std::lock_guard<std::mutex> lk(mu_);
  if (stageEpoch_ != borrowEpoch_) return;  // a borrow the host has since replaced
  tessFailed_ = true;
  tessReason_ = why;
}

// Copies the borrow's synthesis stats for tesseraSynthW, unless a newer borrow has been attached.
void le_utt::teethSyncStats() {
  if (!stageBorrow_) return;
  std::lock_guard<std::mutex> lk(mu_);
  if (stageEpoch_ == borrowEpoch_) tessSynth_ = stageBorrow_->synthStats();
}

// Applies a result to the held crop, which is one frame behind the one just pushed. A skipped
// result counts as a failure and turns the borrow off.
void le_utt::teethResult(const le::tessera::FrameResult& r) {
  if (r.skipped) {
    std::lock_guard<std::mutex> lk(mu_);
    if (stageEpoch_ != borrowEpoch_) return;
    ++tessSkipped_;
    tessReason_ = r.reason;
    tessFailed_ = true;
    return;
  }
  try {
    le::tessera::StreamBorrow::writeWindowDelta(heldJob_.crop.data(), crop_, r, stageBorrow_->stamp());
  } catch (const std::exception& e) {
    teethFail(e.what());
    return;
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (stageEpoch_ == borrowEpoch_) ++tessApplied_;
}

// Flushes the borrow's pending frame for the held crop. With deliver false, the crop is simply
// dropped, as after an interrupt. With deliver true, a result is applied and the crop forwarded.
// No result and no exception records a failure and keeps the crop back; an exception forwards it
// uncomposed.
void le_utt::teethDrainHeld(bool deliver) {
  le::tessera::FrameResult r;
  bool got = false, threw = false;
  try {
    got = stageBorrow_ && stageBorrow_->flush(r);
  } catch (const std::exception& e) {
    threw = true;
    if (deliver) teethFail(e.what());
  }
  held_ = false;
  if (!deliver) return;
  if (got) {
    teethResult(r);
    teethSyncStats();
    teethForward(heldJob_);
  } else if (!threw) {
    teethFail("flush: the pass held no pending frame while a crop was held — refusing to deliver it uncomposed");
  } else {
    teethForward(heldJob_);
  }
}

// Pushes each crop into the borrow and holds it until the borrow returns its result, which arrives
// with the next push. A held crop is then released in the same order the crops came in.
void le_utt::teethStage(PasteJob& job) {
  std::shared_ptr<le::tessera::StreamBorrow> cur;
  uint64_t epoch;
  {
    std::lock_guard<std::mutex> lk(mu_);
    cur = borrow_;
    epoch = borrowEpoch_;
  }
  if (held_ && heldJob_.gen != job.gen) teethDrainHeld(false);  // an interrupt came between
  // A new borrow epoch first drains the held crop through the old borrow, because that borrow
  // holds its pending frame.
  if (epoch != stageEpoch_) {
    if (held_) teethDrainHeld(true);  // through the borrow that holds it
    stageBorrow_ = std::move(cur);
    stageEpoch_ = epoch;
  }
  bool failed;
  {
    std::lock_guard<std::mutex> lk(mu_);
    failed = tessFailed_;
  }
  // Idle frames, a failed borrow or no borrow pass through. Any held crop goes out first so that
  // it keeps its place in the order.
  if (!job.hasCrop || failed || !stageBorrow_) {
    if (held_ && !failed) {
      teethDrainHeld(true);
    } else if (held_) {
      held_ = false;  // a failed borrow passes nothing more: the crop goes on as rendered
      teethForward(heldJob_);
    }
    teethForward(job);
    return;
  }
  le::tessera::FrameResult r;
  bool produced = false;
  try {
    produced = stageBorrow_->push(job.crop.data(), job.kp.data(), r);
  } catch (const std::exception& e) {
    teethFail(e.what());
    if (held_) {
      held_ = false;
      teethForward(heldJob_);
    }
    teethForward(job);
    return;
  }
  // A result from this push belongs to the held crop, not to the one just pushed.
  if (produced && held_) {
    teethResult(r);
    held_ = false;
    teethForward(heldJob_);
  }
  teethSyncStats();
  {
    std::lock_guard<std::mutex> lk(mu_);
    failed = tessFailed_;
  }
  // If this push made the borrow fail, the crop is forwarded uncomposed instead of held.
  if (failed) {
    teethForward(job);
    return;
  }
  heldJob_ = std::move(job);
  held_ = true;
}

// Writes one frame into the ring. It waits in 2 ms steps for a free slot and gives up quietly on
// stop or when the generation changes.
void le_utt::enqueueRaw(const float* crop, uint32_t kind, int driverIndex, uint32_t seq, const float* kp,
                        uint64_t gen, double handoverMs) {
  Slot* slot;
  {
    std::unique_lock<std::mutex> lk(mu_);
    while (writeCount_ - readCount_ >= static_cast<uint64_t>(le::kUttRing)) {
      if (stop_ || gen_ != gen) return;
      roomCv_.wait_for(lk, std::chrono::milliseconds(2));
    }
    if (stop_ || gen_ != gen) return;
    slot = &ring_[writeCount_ % le::kUttRing];
  }
  // The slot at the write counter is not visible to the host until the
  // counter moves, so it is filled without the lock.
  try {
    // The driver frame is fetched first; a speech or ramp crop is then composited onto it. Idle
    // frames take the identity's walkP step instead.
    ctx_->driver->pullAt(driverIndex, slot->rgb.data());
    if (crop)
      ctx_->paste->composite(crop, 255.0f, ctx_->identity.M(driverIndex), slot->rgb.data(), W_, H_);
    else
      ctx_->identity.walkP(driverIndex);
  } catch (const std::exception& e) {
    // A failed driver or prior video stays failed: no later frame can be
    // shown either, so the session says so instead of going quiet.
    noteRenderFail("paste", e.what(), ctx_->driver->failed() || ctx_->identity.priorFailed());
    return;
  }
  slot->kind = kind;
  slot->driverIndex = static_cast<uint32_t>(driverIndex);
  slot->seq = seq;
  if (kp)
    std::copy(kp, kp + kKp, slot->kp.begin());
  else
    slot->kp.fill(0);
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The generation is checked again because an interrupt during the fill must not publish a
    // frame from the old utterance.
    if (stop_ || gen_ != gen) return;
    slot->frameNo = frameNo_++;
    ++writeCount_;
    // The first speech frame of an utterance sets the latency from its first audio push.
    if (kind == 1 && seq == 0) {
      ++utterances_;
      firstLatencyMs_ = nowMs() - firstPushMs_;
    }
    // Only pipelined pastes pass a handover time; it measures how long the job waited before
    // reaching the ring.
    if (handoverMs >= 0) deliverMs_ += nowMs() - handoverMs;
  }
}

// Copies the crop so the renderer may overwrite its output before the stages run; idle jobs carry
// no crop.
le_utt::PasteJob le_utt::makeJob(const float* crop, uint32_t kind, int driverIndex, uint32_t seq, const float* kp,
                                 uint64_t gen) const {
  PasteJob job;
  if (crop) {
    job.crop.assign(crop, crop + static_cast<size_t>(crop_) * crop_ * 3);
    job.hasCrop = true;
  }
  job.kind = kind;
  job.driverIndex = static_cast<uint32_t>(driverIndex);
  job.seq = seq;
  if (kp) std::copy(kp, kp + kKp, job.kp.begin());
  job.gen = gen;
  return job;
}

// Bounded queue: waits in 2 ms steps while it holds kUttJobs jobs, and drops the job on stop or a
// new generation.
void le_utt::queueJob(std::deque<PasteJob>& q, std::condition_variable& cv, PasteJob job, bool renderStage) {
  const double t0 = nowMs();
  std::unique_lock<std::mutex> lk(mu_);
  while (static_cast<int>(q.size()) >= le::kUttJobs) {
    if (stop_ || gen_ != job.gen) return;
    roomCv_.wait_for(lk, std::chrono::milliseconds(2));
  }
  if (stop_ || gen_ != job.gen) return;
  job.enqueueMs = nowMs();
  // Time blocked on a full queue is counted only for speech jobs entering the first queue after
  // rendering.
  if (renderStage && job.kind == 1) stageAwaitMs_ += job.enqueueMs - t0;
  q.push_back(std::move(job));
  cv.notify_one();
}

void le_utt::enqueuePipe(const float* crop, uint32_t kind, int driverIndex, uint32_t seq, const float* kp,
                         uint64_t gen) {
  queueJob(jobs_, jobCv_, makeJob(crop, kind, driverIndex, seq, kp, gen), true);
}

// Paste worker for pipelined mode: it runs enqueueRaw for each job outside mu_ and counts the time
// each one takes.
void le_utt::pasteLoop() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    jobCv_.wait(lk, [this] { return stop_ || !jobs_.empty(); });
    if (stop_) return;
    PasteJob job = std::move(jobs_.front());
    jobs_.pop_front();
    if (job.gen != gen_) continue;
    pasteBusy_ = true;
    lk.unlock();
    roomCv_.notify_all();
    double t0 = nowMs();
    enqueueRaw(job.hasCrop ? job.crop.data() : nullptr, job.kind, static_cast<int>(job.driverIndex), job.seq,
               job.kp.data(), job.gen, job.enqueueMs);
    double t1 = nowMs();
    lk.lock();
    pasteBusy_ = false;
    ++jobsC_;
    stageCms_ += t1 - t0;
  }
}

// --------------------------------------------------------------- bookkeeping

void le_utt::noteRenderFail(const char* stage, const std::string& what, bool fatal) {
  // Engine failures and render failures go to separate usage counters.
  le::usage::add(std::strcmp(stage, kEngineStage) == 0 ? Counter::engineFailures : Counter::renderFailures);
  std::string ep = ctx_->renderer ? ctx_->renderer->ep() : "unknown";
  std::lock_guard<std::mutex> lk(mu_);
  ++failures_;
  // Only the latest failure's text is kept; the failure count grows with each one, and fatal never
  // clears.
  status_ = "ep=" + ep + " " + stage + ": " + what;
  if (fatal) fatal_ = true;
}

void le_utt::noteRenderTime(double ms) {
  std::lock_guard<std::mutex> lk(mu_);
  // Exponential average with weight 0.1 for the new time; the first sample seeds it. Example: an
  // average of 20 with a new 30 gives 21.
  renderMs_ = renderMsSeen_ ? 0.9 * renderMs_ + 0.1 * ms : ms;
  renderMsSeen_ = true;
  ++speechRendered_;
  stageAms_ += ms;
}

void le_utt::stageReport() {
  if (jobsC_ > 0) {
    // Per-frame times divide by the count of speech frames rendered, with a floor of 1; per-job
    // times divide by the job counts.
    double n = static_cast<double>(std::max<long long>(speechRendered_, 1));
    double a = stageAms_ / n, aw = stageAwaitMs_ / n;
    le::logf("[le_utt-stage] pipe=%d jobsB=%lld jobsC=%lld stageA_ms=%.3f stageA_work_ms=%.3f stageA_wait_ms=%.3f "
             "stageB_ms=%.3f stageC_ms=%.3f deliver_lat_ms=%.3f over %lld speech frames\n",
             tessPipe_ ? 1 : 0, jobsB_, jobsC_, a + aw, a, aw,
             jobsB_ > 0 ? stageBms_ / static_cast<double>(jobsB_) : 0.0, stageCms_ / static_cast<double>(jobsC_),
             deliverMs_ / static_cast<double>(jobsC_), speechRendered_);
  } else {
    le::logf("[le_utt-stage] MEASURED NOTHING — the stage report was asked for and the paste-job counter never "
             "advanced (pipe=%d jobsB=%lld jobsC=0, %lld speech frames delivered). stageA/stageB/stageC and the "
             "deliver latency are NOT reported rather than reported as zero: on this path the paste does not run "
             "through the counted queue.\n",
             tessPipe_ ? 1 : 0, jobsB_, static_cast<long long>(speechDelivered_));
  }
}

// -------------------------------------------------------------- teeth borrow

namespace {
// A refusal whose text already names the call.
class AttachRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
}  // namespace

// Builds the teeth borrow from the host's arrays and installs it. Every check and allocation
// happens before mu_ is taken, so a refusal leaves any earlier borrow in place.
void le_utt::tesseraAttach(const uint8_t* bands, int nDonors, const double* cent, const double* cCanon,
                           const double* aperture, const int32_t* stamp, const uint8_t* headPt, size_t headPtLen,
                           const char* headJson, const char* manifestJson) {
  namespace T = le::tessera;
  T::BankData bank;
  bank.stamp = T::GeometryStamp::fromArray(stamp);
  bank.stamp.validate();
  const T::GeometryStamp& st = bank.stamp;
  // The bank's canvas must be square and equal to the render crop.
  if (st.canvas_w != st.canvas_h || st.canvas_w != crop_)
    throw AttachRefusal("le_utt_tessera_attach: bank canvas " + std::to_string(st.canvas_w) + "x" +
                        std::to_string(st.canvas_h) + " != this bundle's render crop " + std::to_string(crop_));
  size_t bandBytes = 0;
  // The band size is nDonors x bandH x bandW x 3 bytes, computed with overflow checks. Example: 10
  // donors of 64 x 96 need 184320 bytes.
  if (__builtin_mul_overflow(static_cast<size_t>(nDonors), static_cast<size_t>(st.bandH()), &bandBytes) ||
      __builtin_mul_overflow(bandBytes, static_cast<size_t>(st.bandW()) * 3, &bandBytes))
    throw std::runtime_error("teeth: the stamp's stored band does not fit in memory");
  bank.n_donors = nDonors;
  bank.bands.assign(bands, bands + bandBytes);
  bank.cent.assign(cent, cent + 2 * static_cast<size_t>(nDonors));
  bank.c_canon = {cCanon[0], cCanon[1]};
  bank.aperture.assign(aperture, aperture + nDonors);
  const T::ServeConfig config = T::ServeConfig::fromHeadMemberJson(headJson);
  const T::HeadWeights weights = T::loadHeadPt(headPt, headPtLen);
  // The borrow needs the full base keypoint table to place the corpus frame.
  if (xsTarget_.size() != static_cast<size_t>(NT_) * kKp || NT_ < 1)
    throw AttachRefusal(
        "le_utt_tessera_attach: xs_target.bin is absent or the wrong length, so this bundle's corpus pi frame "
        "cannot be identified — refusing to arm the borrow against the manifest's compose-field geometry");
  std::string geometry;
  const T::UnifiedPi pi = T::UnifiedPi::corpusFromManifestJson(manifestJson, st.canvas_w, xsTarget_.data(), NT_,
                                                               bank.c_canon.data(), &geometry);
  auto borrow = std::make_shared<T::StreamBorrow>(bank, weights, config, pi, ctx_->manifest.lipTemplate);
  std::lock_guard<std::mutex> lk(mu_);
  borrow_ = std::move(borrow);
  // Bumping the epoch makes the teeth stage drain its held crop through the old borrow before
  // switching to the new one.
  ++borrowEpoch_;
  tessApplied_ = tessSkipped_ = 0;
  tessFailed_ = false;
  tessReason_.clear();
  tessGeometry_ = geometry;
  tessSynth_ = {};
  tessPipe_ = opt_.pipelinePaste;
  // The teeth worker is started only in pipelined mode, only once, and not after shutdown has
  // begun.
  if (tessPipe_ && !tesser_.joinable() && !stop_) tesser_ = std::thread([this] { tessLoop(); });
}

// Returns 0 with no borrow attached, -1 once the borrow has failed, and 1 while it is active.
int le_utt::tesseraStats(uint64_t* applied, uint64_t* skipped, char* reason, int reasonLen) {
  std::lock_guard<std::mutex> lk(mu_);
  if (applied) *applied = tessApplied_;
  if (skipped) *skipped = tessSkipped_;
  le::tessera::copyError(reason, reasonLen, tessReason_);
  if (!borrow_) return 0;
  return tessFailed_ ? -1 : 1;
}

int le_utt::tesseraSynthW(double* mean, double* max, uint64_t* frames) {
  std::lock_guard<std::mutex> lk(mu_);
  const le::tessera::SynthStats& s = tessSynth_;
  // The mean is the average of per-frame means; with no frames every output is 0.
  if (mean) *mean = s.frames > 0 ? s.sumMeans / static_cast<double>(s.frames) : 0.0;
  if (max) *max = s.frames > 0 ? static_cast<double>(s.max) : 0.0;
  if (frames) *frames = static_cast<uint64_t>(s.frames);
  return s.frames > 0 ? 1 : 0;
}

int le_utt::tesseraGeometry(char* buf, int cap) {
  std::lock_guard<std::mutex> lk(mu_);
  const bool on = borrow_ != nullptr;
  // Without a borrow an empty string is copied and 0 is returned.
  le::tessera::copyError(buf, cap, on ? tessGeometry_ : std::string());
  return on ? 1 : 0;
}

// ---------------------------------------------------------------- C calls

using le::capi::ArgError;
using le::capi::Family;
using le::capi::guard;

extern "C" {

// The context's lent flag allows one session per context. It is released when the constructor
// throws and in the destructor, after every thread is joined.
LE_API le_utt* le_utt_create(le_ctx* ctx, const le_utt_opts* opts) {
  return guard(Family::utt, "le_utt_create", static_cast<le_utt*>(nullptr), [&] {
    if (!ctx || !opts) throw ArgError("le_utt_create: NULL ctx/opts");
    bool free = false;
    if (!ctx->lent.compare_exchange_strong(free, true))
      throw std::runtime_error("this context already serves an utterance session, and one session at a time "
                               "renders through a context — give the other session a context of its own");
    le_utt* u;
    try {
      u = new le_utt(ctx, *opts);
    } catch (...) {
      ctx->lent.store(false);
      throw;
    }
    le::usage::add(Counter::utteranceSessionsCreated);
    return u;
  });
}

LE_API le_utt* le_utt_open(le_ctx* ctx, const char* motion_dir) {
  // Zeroed options take every default; the threads and steady model fall back as resolveOptions
  // sets out.
  le_utt_opts o{};
  o.motion_dir = motion_dir;
  return le_utt_create(ctx, &o);
}

LE_API int le_utt_ready(le_utt* u) {
  return guard(Family::utt, "le_utt_ready", -1, [&] { return u ? u->ready() : -1; });
}

LE_API int le_utt_push_audio(le_utt* u, const int16_t* samples, int count) {
  return guard(Family::utt, "le_utt_push_audio", 0, [&] {
    // A count of 0 is accepted and buffers nothing.
    if (!u || !samples || count < 0) throw ArgError("le_utt_push_audio: bad args");
    u->pushAudio(samples, count);
    return 1;
  });
}

LE_API void le_utt_end_utterance(le_utt* u) {
  if (u) u->endUtterance();
}

LE_API void le_utt_interrupt(le_utt* u) {
  if (u) u->interrupt();
}

LE_API int le_utt_frames_available(le_utt* u) { return u ? u->framesAvailable() : 0; }

LE_API int le_utt_pull_frame(le_utt* u, uint8_t* buf, size_t buf_bytes, le_utt_frame_info* info) {
  return guard(Family::utt, "le_utt_pull_frame", 0, [&] {
    if (!u || !buf) throw ArgError("le_utt_pull_frame: bad args");
    return u->pullFrame(buf, buf_bytes, info);
  });
}

LE_API void le_utt_get_stats(le_utt* u, le_utt_stats* out) {
  if (u && out) u->stats(out);
}

// A null session reports an empty status, no failures and 0.
LE_API int le_utt_render_status(le_utt* u, char* text, int cap, uint64_t* failures) {
  if (!u) {
    if (text && cap > 0) text[0] = 0;
    if (failures) *failures = 0;
    return 0;
  }
  return u->renderStatus(text, cap, failures);
}

// Deleting joins every session thread, so this returns only once they have all stopped.
LE_API void le_utt_destroy(le_utt* u) { delete u; }

// Returns 0 on success and 1 on failure, with the message in err, which is cleared first. A
// refusal's text already names the call; other errors get the call's name as a prefix.
LE_API int le_utt_tessera_attach(le_utt* u, const uint8_t* bands, int n_donors, const double* cent,
                                 const double* c_canon, const double* aperture, const int32_t* stamp,
                                 const uint8_t* head_pt, size_t head_pt_len, const char* head_json,
                                 const char* manifest_json, char* err, int err_len) {
  using le::tessera::copyError;
  copyError(err, err_len, "");
  if (!u) {
    copyError(err, err_len, "le_utt_tessera_attach: null session");
    return 1;
  }
  if (!bands || !cent || !c_canon || !aperture || !stamp || !head_pt || !head_json || !manifest_json) {
    copyError(err, err_len, "le_utt_tessera_attach: a required member is null — this ABI has no partial-attach state");
    return 1;
  }
  if (n_donors < 1) {
    copyError(err, err_len, "le_utt_tessera_attach: n_donors <= 0");
    return 1;
  }
  try {
    u->tesseraAttach(bands, n_donors, cent, c_canon, aperture, stamp, head_pt, head_pt_len, head_json,
                     manifest_json);
    return 0;
  } catch (const AttachRefusal& e) {
    copyError(err, err_len, e.what());
  } catch (const std::exception& e) {
    copyError(err, err_len, std::string("le_utt_tessera_attach: ") + e.what());
  } catch (...) {
    copyError(err, err_len, "le_utt_tessera_attach: unknown failure");
  }
  return 1;
}

LE_API int le_utt_tessera_stats(le_utt* u, uint64_t* applied, uint64_t* skipped, char* reason, int reason_len) {
  return u ? u->tesseraStats(applied, skipped, reason, reason_len) : 0;
}

LE_API int le_utt_tessera_synth_w(le_utt* u, double* mean, double* max, uint64_t* frames) {
  return u ? u->tesseraSynthW(mean, max, frames) : 0;
}

LE_API int le_utt_tessera_geometry(le_utt* u, char* buf, int capacity) {
  if (!u) {
    le::tessera::copyError(buf, capacity, "");
    return 0;
  }
  return u->tesseraGeometry(buf, capacity);
}

}  // extern "C"
