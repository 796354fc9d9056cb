/*
 * Builds the director for one identity and runs it frame by frame, either on the NEON conv backend
 * or on an ONNX Runtime session whose model bytes are rewritten at load. The constructor picks the
 * backend and builds the session, falling back from CoreML to the CPU EP. It then reads batch and
 * layout from the graph's inputs, sizes the host buffers and binds them once to an IoBinding, so
 * each render only fills rows and runs. When the source cone is hoisted, a batch-1 prep session
 * writes the boundary tensor of one source frame into one of two ring slots. That prep runs either
 * on the render thread inside acquire or on a prefetch thread woken by request, with mu and cv
 * guarding the ring and the request fields. The first prep failure is latched in hoistError and
 * makes every later acquire throw.
 */
#include "le/render/renderer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "le/base/log.h"
#include "le/base/ort.h"
#include "le/bundle/identity.h"
#include "le/bundle/manifest.h"
#include "le/graph/custom_domain.h"
#include "le/graph/gridsample_fast.h"
#include "le/graph/head_cubic.h"
#include "le/graph/int8_conv_vnni.h"
#include "le/graph/lip_binding.h"
#include "le/graph/source_cone.h"
#include "le/graph/student_blend.h"
#include "le/graph/warp_director.h"
#include "le/le.h"
#include "le/pool/pool.h"
#include "le/render/conv_backend.h"
#include "le/render/model_file.h"
#include "le/simd/simd.h"
#include "le/tessera/lip_contour.h"
#include "le/usage/counters.h"

namespace le {
namespace {

// Elements in one batch row of the pooled input: 64 channels of 32x32, the shape bindBuffers
// declares for it.
constexpr int64_t kPooledCount = 64 * 32 * 32;
// Elements in one fs_red row, 64x64x64, used only by FeatSynth graphs.
constexpr int64_t kFsRedCount = 64 * 64 * 64;
// Floats in one keypoint row: kHostKpRows points of 3 values each; fillRow copies exactly this
// many per batch row.
constexpr int64_t kKpCount = int64_t(kHostKpRows) * 3;
// Named only in the ellipse warning that bindLipContour logs when the manifest has no lip
// template.
constexpr const char* kLipTemplateMember = "lip_template.v1.json";

// ---- the renderer's refusals, verbatim -------------------------------------------

std::string xnnpackRefused(const std::string& ep) {
  // Thrown by buildSession for any ep starting with "xnnpack", before a session is opened.
  return "Renderer: ep '" + ep +
         "' is REFUSED. This renderer rewrites its graph to Vantoral custom-domain nodes "
         "(com.vantoral::GridSampleFast, and com.vantoral::WarpDirector wherever LE_WARP_NODE is on), and ORT's "
         "XNNPACK execution provider SEGFAULTS while partitioning a graph that carries them — measured 2026-09-15 on "
         "a published lumarin2-android AAR, null deref inside libonnxruntime.so at session create, on both a "
         "door-served and a hand-staged copy of the same identity. It is a signal, not an exception, so it cannot be "
         "caught and reported. Use the default ep (\"\", the ORT CPU EP), which opens the same bundle on the same "
         "bytes.";
}

std::string gsFastBaked(const std::string& modelPath) {
  // Thrown by buildSession when LE_GS_FAST starts with "0" and graphHasBakedGridSampleFast finds
  // the op already in the file bytes.
  return "Renderer: LE_GS_FAST=0 (or VANTORAL_LUMARIN2_GRIDSAMPLE_FAST=0, which sets it) was asked for, but " +
         modelPath +
         " has com.vantoral::GridSampleFast BAKED INTO THE GRAPH. That flag disables the custom-op registration, so "
         "there would be no kernel to bind and this session would die inside ORT with 'GridSampleFast(-1) is not a "
         "registered function/op'. There is no standard-GridSample arm on this bundle to measure: the artifact itself "
         "is non-standard. Run the A/B on a STANDARD-ONNX bundle (the shipping format since "
         "INFERENCE_STANDARDIZATION.md #1), or unset the flag to load this one.";
}

std::string kpContractMismatch(const std::string& modelPath, const std::string& input, int64_t rows) {
  // Thrown by discoverInputs for a keypoint input whose row count is known and differs from
  // kHostKpRows.
  const std::string host = std::to_string(kHostKpRows);
  std::string s = "Renderer: HOST KEYPOINT CONTRACT MISMATCH on " + modelPath + " — the graph declares " + input +
                  " with " + std::to_string(rows) + " keypoint rows, and this renderer feeds " + host +
                  " (le::kHostKpRows, le/le.h). ";
  // Only the case of exactly one extra row gets the width-row paragraph; any other count gets the
  // bare mismatch and the closing text.
  if (rows == kHostKpRows + 1)
    s += "That is the recipe_v4 / kd_v4 shape: row " + host +
         " is the WIDTH ROW (wn, seal, 0), fed from the a2x encoder's second output. This engine has no width feed "
         "(see le_a2x_width / le_a2x_pull_wn in le/le_a2x.h, which nothing on this path calls yet), so it cannot "
         "drive this director. ";
  return s +
         "REFUSING AT LOAD rather than dying inside ORT at the first Run. This build must not have been published to "
         "a host that links this renderer: training/recipe/host_kp_contract.py is the publish gate that exists to "
         "prevent it.";
}

// Thrown by acquire when it finds no slot to run the cone into, which with a two-slot ring only an
// empty ring can produce.
constexpr const char* kRingExhausted = "Renderer: source-cone ring exhausted";
std::string hoistFailed(const std::string& first) {
  // Wraps the first latched prep error; acquire throws it on every call once hoistError is set.
  return "Renderer: the hoisted source cone failed in ORT — " + first;
}

// Thrown by the constructor for a non-FeatSynth graph whose identity reports prior backend "none".
constexpr const char* kNoWarpPrior =
    "m4b graph (P_rgb input) but this bundle carries no warp prior: neither P.f16, nor fs_red.f16, nor a P_hevc.mov "
    "to play in place is present, so le::Identity mapped NOTHING and Identity::P(si) would be an offset from a null "
    "pointer — a SEGFAULT on the first frame, not a refusal. REFUSING to create a session.";

// ---- small helpers ----------------------------------------------------------------------

std::string envStr(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one both come back as "", so every flag check below treats them
  // alike.
  return v ? v : "";
}
// rfind starting at position 0 can only match at the start, so this is a prefix test; an empty
// prefix always matches.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// "coreml" and one separator character, then the unit name.
std::string coremlUnit(const std::string& ep) { return ep.size() > 7 ? ep.substr(7) : std::string(); }

// Where the identity's warp prior comes from. Asking for the backend of a
// played prior opens its cursor, which the first render would do anyway.
enum class PriorSource { mapped, played, none };
// Any backend string other than the two exact ones counts as played, so an unfamiliar backend name
// is treated as a cursor-delivered prior.
PriorSource priorSource(const Identity& id) {
  const std::string b = id.priorBackend();
  return b == "mmap P.f16" ? PriorSource::mapped : b == "none" ? PriorSource::none : PriorSource::played;
}
// Checks only frame 0, and only when the identity has at least one frame.
bool hasFsRed(const Identity& id) { return id.NT > 0 && id.fsRed(0) != nullptr; }

// One load-time rewrite's outcome: how many nodes it changed, or why it refused.
struct Rewrite {
  // Number of nodes the rewrite changed; zero means it left the bytes as they were.
  size_t count = 0;
  // Filled by the rewrite when it declines; may stay empty.
  std::string reason;
};
// The returned pointer is into reason, so it is valid only while that string lives unchanged.
const char* reasonOr(const std::string& reason) { return reason.empty() ? "no reason given" : reason.c_str(); }

// The director sessions draw their CPU memory from one arena kept by the ORT
// environment rather than each from its own. Every run ends with the arena
// shrink the run options ask for, and an arena that grows by doubling never
// hands back its first region: with that region as large as a run's working
// set, the shrink finds nothing to free and the next run reuses pages that
// are already mapped, instead of faulting a fresh mapping in for every
// intermediate tensor (measured: a third of the CPU time of a 512 crop went
// to page faults). Growth beyond the region is still returned after each run.
// The region is address space until a run touches it; what stays resident is
// the largest working set a run of this process has needed.
constexpr size_t kArenaFirstRegion = size_t(1) << 30;

// Registers the shared CPU arena on env; buildSession then points its sessions at it with
// session.use_env_allocators.
void shareDirectorArena(OrtEnv* env) {
  const OrtApi* a = ort::api();
  const char* keys[] = {"arena_extend_strategy", "initial_chunk_size_bytes"};
  // Strategy 0 grows by doubling, and the first chunk is kArenaFirstRegion bytes, the region the
  // shrink never returns.
  const size_t values[] = {0 /* kNextPowerOfTwo */, kArenaFirstRegion};
  OrtArenaCfg* cfg = nullptr;
  // Both arrays hold exactly two entries, matching the count passed here.
  ort::check(a->CreateArenaCfgV2(keys, values, 2, &cfg));
  const ort::MemoryInfo mem = ort::cpuMemory();
  // Refused when this environment (one per process while any holder lives)
  // already has it from an earlier renderer: that one is shared.
  ort::Status(a->CreateAndRegisterAllocator(env, mem.get(), cfg));
  // The config is released whether registration succeeded or was refused, once the call has
  // returned.
  a->ReleaseArenaCfg(cfg);
}

// Any non-empty value whose first character is not '0' turns the warp rewrite on, so "1", "yes"
// and "on" all count.
bool warpNodeWanted() {
  const std::string v = envStr("LE_WARP_NODE");
  return !v.empty() && v[0] != '0';
}

}  // namespace

// Keys the cache by the runtime version, for example dir + "/.coreml_cache/ort" + version;
// "unknown" stands in when the string is null or empty.
std::string coremlCacheDir(const std::string& dir) {
  const char* v = OrtGetApiBase()->GetVersionString();
  return dir + "/.coreml_cache/ort" + (v && *v ? v : "unknown");
}

// Maps the unit after "coreml" and its separator; a bare "coreml" or an unrecognised unit gets
// "ALL".
const char* coremlComputeUnits(const std::string& ep) {
  const std::string u = coremlUnit(ep);
  if (u == "cpu") return "CPUOnly";
  if (u == "gpu") return "CPUAndGPU";
  if (u == "ane") return "CPUAndNeuralEngine";
  return "ALL";
}

// Guesses the source frame after si from the last step taken, updating walk as it goes. Only steps
// of exactly ±1 change walk.step; larger jumps keep the old step. Example with N = 5: prev 3, si 4
// gives step +1 and p = 5, and with no wrap seen it bounces to N - 2 = 3.
int predictNextSource(SourceWalk& walk, int si, int N) {
  const int prev = walk.last;
  walk.last = si;
  // With fewer than two frames there is nothing else to predict, but walk.last is still updated.
  if (N < 2) return si;
  // Seeing the last frame followed by frame 0 marks the walk as cyclic, and that mark is never
  // cleared.
  if (prev == N - 1 && si == 0) walk.wraps = true;
  // Not an else: with N = 2 the wrap 1 -> 0 is also a step of -1.
  if (prev >= 0 && (si - prev == 1 || si - prev == -1)) walk.step = si - prev;
  int p = si + walk.step;
  // For a cyclic walk the prediction wraps modulo N. For example N = 2, prev 1, si 0 gives step -1
  // and p = -1, which wraps to 1.
  if (walk.wraps) return ((p % N) + N) % N;
  // For a walk that has not wrapped, an overshoot bounces: past the end it predicts N - 2, and
  // before the start it predicts 1.
  if (p >= N) p = N - 2;
  if (p < 0) p = 1;
  return p;
}

// All renderer state. A session path fills the buffers below in the constructor; the NEON path
// fills only output and the pointer arrays.
struct Renderer::Impl {
  std::string epName;
  // One environment per Impl; shareDirectorArena registers its arena on it in every buildSession.
  ort::Env env = ort::makeEnv(ORT_LOGGING_LEVEL_WARNING, "le");
  ort::SessionOptions sessionOptions;
  ort::Session session;
  // Built once by bindBuffers over the buffers below; the hoisted path rebinds only the boundary
  // input on each render.
  ort::IoBinding binding;
  // Carries the arena-shrink entry the constructor adds, so each run returns arena growth beyond
  // the first region.
  ort::RunOptions runOptions = ort::makeRunOptions();
  bool profiling = false;
  // Sum of Session::Run wall time in milliseconds, averaged over runCount in the destructor log
  // line.
  double runMsTotal = 0;
  int64_t runCount = 0;
  // Not owned; the identity must outlive the renderer, since every render and prep run reads
  // frames through it.
  const Identity* identity = nullptr;
  // Rows per run: taken from the pooled input's first dimension, or from conv->batch() on the NEON
  // path.
  int32_t batch = 0;
  int32_t crop = 0;
  int64_t pooledCount = kPooledCount;
  // crop*crop*3 halves per P frame; for example crop 512 gives 786432.
  int64_t pCount = 0;
  int64_t fsRedCount = kFsRedCount;
  bool featSynth = false;
  PriorSource prior = PriorSource::none;
  std::vector<float> pooled;
  std::vector<float> P;
  std::vector<float> fsRed;
  std::vector<float> kpDriving;
  std::vector<float> kpSource;
  std::vector<float> output;
  // Keeps the bound input and output tensors alive for the session's lifetime; the buffers they
  // were built over are not resized after bindBuffers.
  std::vector<ort::Value> tensors;
  std::unique_ptr<tessera::LipContour> lip;  // built from the manifest's lip template
  // One crop*crop plane per batch row, filled with 1 at construction and redrawn from the driving
  // keypoints in fillRow.
  std::vector<float> lipCanvas;
  bool lipBound = false;
  std::unique_ptr<ConvBackend> conv;
  std::string note;
  // Per-row pointers handed to the NEON backend, sized to its batch in the constructor.
  std::vector<const uint16_t*> pooledPtrs;
  std::vector<const uint16_t*> pPtrs;
  // Grows only, and only for played priors, whose frames renderNeon copies here before the cursor
  // moves on.
  std::vector<uint16_t> pStaging;

  // The source-cone hoist. A ring slot holds the boundary tensor of one source
  // frame; frame -1 marks it empty or being written by whoever took it.
  struct Slot {
    // Source frame whose boundary the slot holds; set only after a successful prep run.
    int32_t frame = -1;
    std::vector<float> data;
    // Built by startHoist over data with the boundary's dims; the prep writes into it and the
    // per-frame session reads it.
    ort::Value tensor;
  };
  bool hoisted = false;
  ort::Session prepSession;
  ort::IoBinding prepBinding;
  // The prep input "P_rgb", built over the first row of P.
  ort::Value prepP;
  std::string boundaryName;
  int64_t boundaryCount = 0;
  std::vector<int64_t> boundaryDims;
  // Exactly two slots: one held by the current render (slotInUse) and one for the prefetch.
  std::vector<std::unique_ptr<Slot>> ring;
  std::thread prefetch;
  std::mutex mu;
  std::condition_variable cv;
  // Frame and slot handed to the prefetch thread; -1 means no request is pending, and prefetchLoop
  // resets both after each run.
  int32_t requestedFrame = -1;
  int32_t requestedSlot = -1;
  // Slot the last acquire returned; request never picks it, so the boundary bound for the current
  // run is not overwritten.
  int32_t slotInUse = -1;
  bool stop = false;
  // First prep error, latched and never cleared; request refuses work and acquire throws once it
  // is set.
  std::string hoistError;
  SourceWalk walk;  // the rendering thread's own

  // What every session-building attempt needs to know about its bundle.
  struct Source {
    // Resolved model file, from the manifest and model key.
    std::string modelPath;
    // Model key as given, used only in log lines.
    std::string modelKey;
    // Bundle directory; the CoreML model cache goes under it.
    std::string bundleDir;
    // Intra-op threads for the main session; the constructor replaces values below 1 with
    // pool::threads().
    int threads = 1;
  };

  Impl(const Manifest& m, const Identity& id, const std::string& model, int threads, std::string ep);
  ~Impl();

  void buildSession(const Source& src, const std::string& ep);
  void discoverInputs(const Source& src);
  void bindBuffers();
  Rewrite bindLipContour(const Source& src, std::vector<uint8_t>& bytes);
  bool hoistSourceCone(const Source& src, const std::string& ep, bool warpMoved, const std::vector<uint8_t>& bytes);
  std::string cutSourceCone(const std::vector<uint8_t>& bytes);
  void dropHoist();
  void startHoist();
  Slot& acquire(int si);
  void runPrepL(int si, int slot, std::unique_lock<std::mutex>& lock);
  // Hands source frame si to the prefetch thread unless it is busy or the
  // frame's cone is held; the slot in use by the last render stays.
  void request(int si);
  void prefetchLoop();
  const float* renderHoisted(const int* si, const float* kpSource, const float* kpDriving);

  void fillRow(int b, int si, const float* kpSource, const float* kpDriving);
  void repeatRow(int from, int to);
  const float* renderOrt(const int* si, const float* kpSource, const float* kpDriving, int n);
  const float* renderNeon(const int* si, const float* kpSource, const float* kpDriving, int n);
};

// The order here matters: the backend choice, then the session, then input discovery, then buffer
// sizes, then bindBuffers, and startHoist last, because each step reads what the one before
// produced.
Renderer::Impl::Impl(const Manifest& m, const Identity& id, const std::string& model, int threads, std::string ep) {
  identity = &id;
  crop = m.crop;
  pCount = int64_t(crop) * crop * 3;
  // A thread count below 1 means the pool's own thread count.
  Source src{m.modelPath(model), model, m.dir, threads < 1 ? pool::threads() : threads};

  // An explicit ep of "neon" always asks for the backend; LE_CONV_BACKEND=neon asks only when no
  // ep was given.
  const bool neon = ep == "neon" || (ep.empty() && envStr("LE_CONV_BACKEND") == "neon");
  if (neon) {
    if (!ConvBackend::graphSupported(src.modelPath)) {
      logf("[le] NEON backend refused: %s is not the fused m4b graph (golden/unified director?); using ORT\n",
           model.c_str());
      // Clearing ep sends construction down the ORT CPU path below, with no other ep attempted.
      ep.clear();
    } else if (crop != 512) {
      // Unlike the other two cases, a wrong crop for a NEON-capable graph is a hard error, not a
      // fallback.
      throw std::runtime_error("le_conv: only crop=512 m4b bundles");
    } else if (!ConvBackend::built()) {
      // Asking for the backend is a preference, not a contract: the graph is
      // an ordinary director that ORT runs, so the refusal path applies.
      logf("[le] NEON backend NOT built in this library: %s is the fused m4b graph, but there is no kernel to run it; "
           "using ORT\n",
           model.c_str());
      ep.clear();
    } else {
      // The NEON path returns here: no ORT session, binding, lip contour or hoist is set up, and
      // render dispatches on conv.
      conv = ConvBackend::create(src.modelPath, src.threads);
      epName = "neon";
      batch = conv->batch();
      prior = priorSource(*identity);
      output.assign(size_t(batch) * crop * crop * 3, 0.f);
      pooledPtrs.assign(size_t(batch), nullptr);
      pPtrs.assign(size_t(batch), nullptr);
      return;
    }
  }

  // Makes every Run shrink the cpu:0 arena back to its first region, which shareDirectorArena
  // sizes.
  ort::check(ort::api()->AddRunConfigEntry(runOptions.get(), "memory.enable_memory_arena_shrinkage", "cpu:0"));
  // The contour is rasterised at the manifest's crop; bindLipContour later checks that the graph's
  // canvas matches.
  if (!m.lipTemplate.empty())
    lip = std::make_unique<tessera::LipContour>(tessera::LipContour::fromTemplateJson(m.lipTemplate, crop));

  try {
    buildSession(src, ep);
  } catch (const std::exception& e) {
    // Only a CoreML ep gets a second chance; any other failure propagates unchanged.
    if (!startsWith(ep, "coreml")) throw;
    logf("[le] CoreML EP session refused: %s — falling back to the ORT CPU EP\n", e.what());
    // The failed attempt's binding and session are dropped before retrying; buildSession clears
    // the hoist state itself.
    binding.reset();
    session.reset();
    buildSession(src, "");
  }

  // Must run on the final session, since featSynth, batch and the keypoint check all come from its
  // inputs.
  discoverInputs(src);

  if (featSynth) {
    // A FeatSynth graph needs fs_red rows from the identity; it is checked here because fillRow
    // would read them on every render.
    if (!hasFsRed(*identity)) throw std::runtime_error("FeatSynth graph but bundle lacks fs_red.f16");
    fsRed.assign(size_t(batch) * fsRedCount, 0.f);
  } else {
    prior = priorSource(*identity);
    // Without a prior, the identity has no P frames to read; refusing here avoids a crash on the
    // first frame.
    if (prior == PriorSource::none) throw std::runtime_error(kNoWarpPrior);
    P.assign(size_t(batch) * pCount, 0.f);
  }
  pooled.assign(size_t(batch) * pooledCount, 0.f);
  kpDriving.assign(size_t(batch) * kKpCount, 0.f);
  kpSource.assign(size_t(batch) * kKpCount, 0.f);
  // Every buffer is sized before bindBuffers, which binds them by pointer and shape.
  output.assign(size_t(batch) * 3 * crop * crop, 0.f);
  // A canvas of 1 leaves the alpha unmasked until fillRow draws the contour into it.
  if (lipBound) lipCanvas.assign(size_t(batch) * crop * crop, 1.f);
  bindBuffers();
  // The prefetch thread starts only after the binding exists, because prepP is built over P, which
  // was just sized.
  if (hoisted) startHoist();
}

// Can run twice during construction (CoreML, then CPU), so it starts by clearing everything a
// previous attempt may have left.
void Renderer::Impl::buildSession(const Source& src, const std::string& ep) {
  const OrtApi* a = ort::api();
  dropHoist();
  binding.reset();
  session.reset();
  // Fresh options on each attempt, so entries such as a CoreML provider from a failed attempt do
  // not carry over.
  sessionOptions = ort::makeSessionOptions();
  OrtSessionOptions* so = sessionOptions.get();
  ort::check(a->SetIntraOpNumThreads(so, src.threads));
  // One inter-op thread; all parallelism comes from the intra-op threads.
  ort::check(a->SetInterOpNumThreads(so, 1));
  ort::check(a->SetSessionGraphOptimizationLevel(so, ORT_ENABLE_ALL));
  // Spinning stays off unless LE_ORT_SPIN starts with "1".
  if (!startsWith(envStr("LE_ORT_SPIN"), "1"))
    ort::check(a->AddSessionConfigEntry(so, "session.intra_op.allow_spinning", "0"));
  // Set on every session, and on the prep session too.
  ort::check(a->AddSessionConfigEntry(so, "mlas.disable_kleidiai", "1"));
  // Registration must come before the session is opened, or use_env_allocators would find no arena
  // to use.
  shareDirectorArena(env.get());
  ort::check(a->AddSessionConfigEntry(so, "session.use_env_allocators", "1"));
  const std::string profile = envStr("LE_ORT_PROFILE");
  profiling = !profile.empty();
  // The file prefix comes from LE_ORT_PROFILE; the destructor ends the profile and logs the file
  // name.
  if (profiling) ort::check(a->EnableProfiling(so, profile.c_str()));

  const bool coreml = startsWith(ep, "coreml");
  if (!ep.empty()) {
    // Checked before anything is read or registered, so a refused ep fails cheaply.
    if (startsWith(ep, "xnnpack")) throw std::runtime_error(xnnpackRefused(ep));
    if (!coreml) throw std::runtime_error("Renderer: unknown ep '" + ep + "'");
    const std::string cache = coremlCacheDir(src.bundleDir);
    const char* keys[] = {"ModelFormat", "MLComputeUnits", "ModelCacheDirectory"};
    // cache outlives this call, so its c_str stays valid while the provider is appended.
    const char* values[] = {"MLProgram", coremlComputeUnits(ep), cache.c_str()};
    ort::check(a->SessionOptionsAppendExecutionProvider(so, "CoreML", keys, values, 3));
  }

  std::vector<uint8_t> bytes;
  // The fast op is on by default; only a value starting with "0" turns it off.
  const bool gsFast = !startsWith(envStr("LE_GS_FAST"), "0");
  const bool gsRewriteOff = startsWith(envStr("LE_GS_REWRITE"), "0");
  if (!gsFast) {
    // With the op off, the file is read early, because a graph that already bakes the op could not
    // load without it.
    bytes = readModelFile(src.modelPath);
    if (graphHasBakedGridSampleFast(bytes)) throw std::runtime_error(gsFastBaked(src.modelPath));
  } else {
    registerGridSampleFast(so);
  }
  // Registered on every attempt, so graphs with int8 convolutions load.
  registerInt8ConvVNNI(so);  // on every attempt, so graphs carrying int8 convolutions load
  // From here on bytes always holds the whole file, whichever branch ran above.
  if (bytes.empty()) bytes = readModelFile(src.modelPath);

  if (!coreml && gsFast && gsRewriteOff)
    logf("[le] LE_GS_REWRITE=0: load-time std GridSample -> com.vantoral::GridSampleFast rewrite DISABLED (%s); the "
         "custom op is still registered, so a baked bundle loads and runs its baked kernel. A standard bundle now "
         "runs ORT's own GridSample.\n",
         src.modelKey.c_str());

  // Rewrites, in their fixed order; each sees what the one before left. The
  // warp block goes first: it takes the GridSample of the cone with it.
  Rewrite warp, gs, blend, cubic;
  // Only off CoreML and only when LE_WARP_NODE asks for it.
  if (!coreml && warpNodeWanted()) {
    warp.count = rewriteWarpBlockToCustomOp(bytes, warp.reason);
    if (warp.count)
      logf("[le] director warp -> com.vantoral::WarpDirector (%zu nodes removed, the source cone with them)\n",
           warp.count);
    else
      logf("[le] director warp NOT moved to one node (%s) — the graph loads exactly as it did before\n",
           reasonOr(warp.reason));
  }
  // The grid-sample rewrite needs the op registered (gsFast), is skipped under CoreML, and can be
  // turned off with LE_GS_REWRITE=0.
  if (!coreml && gsFast && !gsRewriteOff) gs.count = rewriteGridSampleToFast(bytes);
  // The blend and cubic rewrites run on every ep, after the warp and grid-sample rewrites have
  // changed the bytes.
  blend.count = normaliseStudentBlend(bytes);
  cubic.count = size_t(rewriteHeadCubicResize(bytes));
  // Runs last among the rewrites, so it sees the bytes every earlier rewrite left.
  lipBound = bindLipContour(src, bytes).count > 0;

  // On success cutSourceCone has already opened the session from the per-frame bytes, which is why
  // the load below is skipped.
  hoisted = hoistSourceCone(src, ep, warp.count > 0, bytes);

  const char* key = src.modelKey.c_str();
  if (gs.count)
    logf("[le] std GridSample -> com.vantoral::GridSampleFast load-time rewrite: %zu node(s) (%s)\n", gs.count, key);
  if (blend.count)
    logf("[le] L3 student blend MatMul -> Gemm load-time normalisation: %zu node(s) (%s) — a pre-2026-09-11 student; "
         "as MatMul this graph aborts Apple's MPSGraph compiler on every CoreML unit that includes the GPU\n",
         blend.count, key);
  if (cubic.count)
    logf("[le] head cubic x2 -> Pad(edge,2)+Conv5x5(dw)+DepthToSpace(2,CRD) load-time rewrite: %zu node(s) (%s) — the "
         "same filter to fp32 round-off; ORT's cubic Resize kernel is the pole on every CPU-class EP and no "
         "CoreML/NNAPI EP can claim it\n",
         cubic.count, key);
  if (lipBound)
    logf("[le] compose alpha: LIP CONTOUR (%s) — Min(a, lip_delivery) bound at load, %d verts, feather %.1f px; the "
         "graph's ellipse is not reachable in this session\n",
         key, lip->nv, static_cast<double>(lip->feather_px));

  if (!hoisted) {
    // An untouched graph loads from its file, as any other ORT user would.
    const bool rewritten = warp.count > 0 || gs.count > 0 || blend.count > 0 || cubic.count > 0 || lipBound;
    // Rewritten bytes load from memory; an untouched graph loads straight from its path.
    session = rewritten ? ort::openSession(env.get(), bytes.data(), bytes.size(), so)
                        : ort::openSession(env.get(), src.modelPath, so);
  }

  // An empty ep is reported as "cpu", which ep() returns.
  epName = ep.empty() ? "cpu" : ep;
  logf("[le] director ep=%s (%s)\n", epName.c_str(),
       coreml ? "ORT CoreML EP; unclaimed nodes on the CPU EP; std GridSample kept in the graph" : "ORT CPU EP");
}

// Returns count 1 only when the compose alpha was rebound to lip_delivery. Any count of 0 leaves
// the graph's ellipse, and the caller then binds no lip canvas.
Rewrite Renderer::Impl::bindLipContour(const Source& src, std::vector<uint8_t>& bytes) {
  if (!lip) {
    logf("[le] !!! compose alpha: ELLIPSE (%s) — this bundle carries no %s, so the director generates the "
         "over-covering elliptical region the contour replaces. BACKFILL IT: "
         "models/lumarin-2/tools/carry_lip_template_fleet.py\n",
         src.modelKey.c_str(), kLipTemplateMember);
    return {};
  }
  Rewrite r;
  int canvas = 0;
  // rewriteBindLipContour edits bytes in place and reports the graph's compose canvas size through
  // canvas.
  if (rewriteBindLipContour(bytes, r.reason, &canvas, nullptr)) {
    // The contour was rasterised at crop, so a canvas of any other size is a hard error rather
    // than a fallback.
    if (canvas != crop)
      throw std::runtime_error("Renderer: the director's compose canvas is " + std::to_string(canvas) +
                               " and this bundle's manifest declares crop " + std::to_string(crop) +
                               " — refusing to bind a lip contour rasterised on the wrong canvas");
    r.count = 1;
    return r;
  }
  logf("[le] !!! lip contour NOT bound to the compose alpha (%s): %s — this session serves the graph's own ELLIPSE\n",
       src.modelKey.c_str(), reasonOr(r.reason));
  return r;
}

bool Renderer::Impl::hoistSourceCone(const Source& src, const std::string& ep, bool warpMoved,
                                     const std::vector<uint8_t>& bytes) {
  // Under CoreML only units that cannot use the GPU are hoisted: "cpu" and "ane" pass, while
  // "gpu", a bare "coreml" and any unknown unit stop here.
  if (startsWith(ep, "coreml")) {
    const std::string units = coremlComputeUnits(ep);
    if (units == "ALL" || units == "CPUAndGPU") {
      const std::string unit = coremlUnit(ep);
      const std::string shown = unit.empty() ? "all" : unit;
      logf("[le] source-cone hoist NOT applied (%s): CoreML unit set '%s' can place the director on the GPU and the "
           "12.58 MB boundary input would cross that partition every frame (measured 0.61x on an M4) — the cone "
           "stays in the graph\n",
           src.modelKey.c_str(), shown.c_str());
      return false;
    }
  }
  // The warp rewrite removed the cone's nodes, so there is no cone left to cut.
  if (warpMoved) {
    logf("[le] source-cone hoist SKIPPED (%s): the warp node subsumes the cone — there is nothing left to hoist\n",
         src.modelKey.c_str());
    return false;
  }
  // Without a prior there are no P frames to feed the prep; priorSource may open a played prior's
  // cursor here.
  if (priorSource(*identity) == PriorSource::none || bytes.empty()) return false;
  std::string reason;
  try {
    // Exceptions from the cut become reasons, so a failed cut falls back to the whole graph
    // instead of failing construction.
    reason = cutSourceCone(bytes);
  } catch (const std::exception& e) {
    reason = e.what();
    if (reason.empty()) reason = "no reason given";
  }
  if (!reason.empty()) {
    // Clears any prep session or boundary state a partial cut left; with hoisted false,
    // buildSession then opens the whole graph.
    dropHoist();
    logf("[le] source-cone hoist NOT applied (%s): %s\n", src.modelKey.c_str(), reason.c_str());
    return false;
  }
  const std::vector<int64_t>& d = boundaryDims;
  // d has exactly four entries, because cutSourceCone refuses any other boundary rank.
  logf("[le] source-cone hoist: '%s' [%lld,%lld,%lld,%lld] leaves the per-frame graph and is prefetched per SOURCE "
       "FRAME on one spare core (%s)\n",
       boundaryName.c_str(), (long long)d[0], (long long)d[1], (long long)d[2], (long long)d[3],
       src.modelKey.c_str());
  return true;
}

// Cuts the cone off: the prep session computes the boundary from "P_rgb", the
// per-frame graph becomes the session. Returns why not, or "" when it is done.
std::string Renderer::Impl::cutSourceCone(const std::vector<uint8_t>& bytes) {
  // Opens two sessions from the rewritten bytes. The prep session maps P_rgb to the boundary
  // tensor, and the per-frame graph, which takes the boundary as an input, replaces session. The
  // boundary fields are set only after both sessions are open.
  const OrtApi* a = ort::api();
  std::string boundary, reason;
  const size_t concats = findSourceConeBoundary(GsSlice(bytes), boundary);
  // The boundary is found from the Concat consuming P_rgb; zero or several such nodes make the cut
  // ambiguous.
  if (concats != 1) return "expected exactly one Concat consuming P_rgb, found " + std::to_string(concats);
  std::vector<uint8_t> prep;
  if (!buildSourceConePrep(GsSlice(bytes), boundary, prep, reason)) return reasonOr(reason);

  // One thread: the prep runs beside the per-frame session on a spare core.
  // It keeps every initializer of the director, and the runtime warns once
  // per unused one, so only its errors reach the log.
  ort::SessionOptions po = ort::makeSessionOptions();
  ort::check(a->SetIntraOpNumThreads(po.get(), 1));
  ort::check(a->SetInterOpNumThreads(po.get(), 1));
  ort::check(a->SetSessionGraphOptimizationLevel(po.get(), ORT_ENABLE_ALL));
  ort::check(a->AddSessionConfigEntry(po.get(), "session.intra_op.allow_spinning", "0"));
  ort::check(a->AddSessionConfigEntry(po.get(), "mlas.disable_kleidiai", "1"));
  ort::check(a->SetSessionLogSeverityLevel(po.get(), ORT_LOGGING_LEVEL_ERROR));
  // The cone may carry custom nodes of either domain (a baked GridSampleFast,
  // an int8 convolution); without their kernels the prep would not load.
  registerGridSampleFast(po.get());
  registerInt8ConvVNNI(po.get());
  // Opened from the prep bytes in memory, on the same environment, so it also draws from the
  // shared arena.
  prepSession = ort::openSession(env.get(), prep.data(), prep.size(), po.get());

  const std::vector<int64_t> in = ort::inputShape(prepSession.get(), 0);
  // The prep is fed one P frame per run, so it must declare a rank-4 input with batch exactly 1.
  if (in.size() != 4 || in[0] != 1)
    return "batch-1 lever; this graph declares batch " + (in.empty() ? std::string("?") : std::to_string(in[0]));
  const std::vector<int64_t> out = ort::outputShape(prepSession.get(), 0);
  const size_t count = ort::elementCount(out);
  // Slots are sized once from this shape, so a zero element count is refused here.
  if (out.size() != 4 || count == 0) return "boundary shape is not static";

  std::vector<uint8_t> perFrame;
  if (!buildSourceConePerFrame(GsSlice(bytes), boundary, out.data(), out.size(), perFrame, reason))
    return reasonOr(reason);
  // The per-frame graph is opened with the main options, so it gets their threads, registered ops
  // and env allocators.
  session = ort::openSession(env.get(), perFrame.data(), perFrame.size(), sessionOptions.get());
  // Set only after every check has passed, so a refusal above leaves no stale boundary name or
  // dims for dropHoist to find.
  boundaryName = boundary;
  boundaryDims = out;
  boundaryCount = int64_t(count);
  return {};
}

// Clears the hoist state; only buildSession and a refused cut call it, and both run before
// startHoist starts the prefetch thread.
void Renderer::Impl::dropHoist() {
  hoisted = false;
  prepBinding.reset();
  prepSession.reset();
  prepP.reset();
  boundaryName.clear();
  boundaryDims.clear();
  boundaryCount = 0;
  ring.clear();
}

void Renderer::Impl::startHoist() {
  const OrtApi* a = ort::api();
  const ort::MemoryInfo mem = ort::cpuMemory();
  // The slots take the boundary's own shape, the one the per-frame graph
  // declares for its input.
  for (int k = 0; k < 2; ++k) {
    auto slot = std::make_unique<Slot>();
    slot->data.assign(size_t(boundaryCount), 0.f);
    slot->tensor = ort::floatTensor(mem.get(), slot->data.data(), boundaryDims);
    ring.push_back(std::move(slot));
  }
  OrtIoBinding* raw = nullptr;
  ort::check(a->CreateIoBinding(prepSession.get(), &raw));
  prepBinding.reset(raw);
  // Batch-1 view of P's first row: each prep run converts one source frame into it.
  prepP = ort::floatTensor(mem.get(), P.data(), {1, 3, crop, crop});
  ort::check(a->BindInput(prepBinding.get(), kPrgb, prepP.get()));
  // The thread starts last, once the ring, binding and prepP it uses all exist.
  prefetch = std::thread([this] { prefetchLoop(); });
}

// Returns a slot holding si's boundary, running the cone on this thread when neither slot has it.
// The returned slot is recorded as in use, so request will not overwrite it until the next
// acquire.
Renderer::Impl::Slot& Renderer::Impl::acquire(int si) {
  std::unique_lock<std::mutex> lock(mu);
  // Clearing this first frees both slots while this call decides which one to use.
  slotInUse = -1;
  for (;;) {
    // Checked on each pass, so an error the prefetch latched while this thread waited is thrown
    // here.
    if (!hoistError.empty()) throw std::runtime_error(hoistFailed(hoistError));
    for (size_t k = 0; k < ring.size(); ++k)
      if (ring[k]->frame == si) {
        slotInUse = int32_t(k);
        return *ring[k];
      }
    if (requestedFrame >= 0) {
      // The prefetch is writing a slot; it may be this very frame.
      cv.wait(lock);
      continue;
    }
    // No slot holds si at this point, so this takes the first slot.
    const auto free = std::find_if(ring.begin(), ring.end(), [si](const auto& s) { return s->frame != si; });
    if (free == ring.end()) throw std::runtime_error(kRingExhausted);
    (*free)->frame = -1;
    // After the run the loop comes back round and either finds si in that slot or throws the
    // latched error.
    runPrepL(si, int(free - ring.begin()), lock);
  }
}

// Runs with the mutex released and retakes it before touching the slot tag or hoistError. Called
// with lock held; returns with it held.
void Renderer::Impl::runPrepL(int si, int slot, std::unique_lock<std::mutex>& lock) {
  // Only one cone runs at a time (the render thread runs one itself only
  // while no request is pending), so the P buffer and the prep binding are
  // the runner's alone while the mutex is released.
  lock.unlock();
  std::string error;
  try {
    // Converts the half-precision P frame into P's first row, which prepP is bound to.
    identity->readP(si, [&](const uint16_t* p) { halfToFloat(p, P.data(), size_t(pCount)); });
    const OrtApi* a = ort::api();
    // Binding the output per run lets the prep write straight into the chosen slot's tensor.
    ort::check(a->BindOutput(prepBinding.get(), boundaryName.c_str(), ring[slot]->tensor.get()));
    ort::check(a->RunWithBinding(prepSession.get(), nullptr, prepBinding.get()));
  } catch (const std::exception& e) {
    error = *e.what() ? e.what() : "unknown error";
  }
  lock.lock();
  // A frame tag is set only on success; on failure the slot stays at -1, and only the first error
  // is kept.
  if (error.empty())
    ring[slot]->frame = si;
  else if (hoistError.empty())
    hoistError = error;
}

// Pending work, a latched error or a frame already held means no request. Otherwise the first slot
// not in use is marked empty and handed to the prefetch thread.
void Renderer::Impl::request(int si) {
  std::lock_guard<std::mutex> lock(mu);
  const bool held = std::any_of(ring.begin(), ring.end(), [si](const auto& s) { return s->frame == si; });
  if (requestedFrame >= 0 || !hoistError.empty() || held) return;
  for (size_t k = 0; k < ring.size(); ++k)
    if (int32_t(k) != slotInUse) {
      ring[k]->frame = -1;
      requestedFrame = si;
      requestedSlot = int32_t(k);
      cv.notify_one();
      return;
    }
}

void Renderer::Impl::prefetchLoop() {
  std::unique_lock<std::mutex> lock(mu);
  // Holds the mutex except while runPrepL runs the cone; stop is rechecked after every wake.
  while (!stop) {
    if (requestedFrame >= 0) {
      runPrepL(requestedFrame, requestedSlot, lock);
      // Clears the request and then wakes every waiter, including an acquire waiting on this
      // frame.
      requestedFrame = requestedSlot = -1;
      cv.notify_all();
    } else {
      cv.wait(lock);
    }
  }
}

void Renderer::Impl::discoverInputs(const Source& src) {
  const std::vector<std::string> names = ort::inputNames(session.get());
  // FeatSynth graphs are recognised by an "fs_red" input, and their other inputs use the short
  // names chosen here.
  featSynth = std::find(names.begin(), names.end(), "fs_red") != names.end();
  const std::string pooledName = featSynth ? "pooled" : "pooled64";
  const char* kd = featSynth ? "kd" : "kp_driving";
  const char* ks = featSynth ? "ks" : "kp_source";
  for (size_t i = 0; i < names.size(); ++i) {
    const std::vector<int64_t> shape = ort::inputShape(session.get(), i);
    // Batch comes from a positive first dimension of the pooled input, so a dynamic dimension
    // leaves batch at 0 and fails below.
    if (names[i] == pooledName && shape.size() == 4 && shape[0] > 0) batch = int32_t(shape[0]);
    // Checks only rank-3 keypoint inputs with a known row count; a dynamic row dimension passes
    // unchecked.
    if ((names[i] == kd || names[i] == ks) && shape.size() == 3 && shape[1] >= 1 && shape[1] != kHostKpRows)
      throw std::runtime_error(kpContractMismatch(src.modelPath, names[i], shape[1]));
  }
  if (batch < 1) throw std::runtime_error(pooledName + " input not found / bad shape");
}

// Binds every input and the "rgb" output to the host buffers once; each render refills them
// through fillRow before running.
void Renderer::Impl::bindBuffers() {
  const OrtApi* a = ort::api();
  OrtIoBinding* raw = nullptr;
  ort::check(a->CreateIoBinding(session.get(), &raw));
  binding.reset(raw);
  const ort::MemoryInfo mem = ort::cpuMemory();
  const int64_t B = batch, S = crop;
  auto bindIn = [&](const char* name, std::vector<float>& buf, std::vector<int64_t> shape) {
    tensors.push_back(ort::floatTensor(mem.get(), buf.data(), shape));
    ort::check(a->BindInput(binding.get(), name, tensors.back().get()));
  };
  if (featSynth) {
    bindIn("fs_red", fsRed, {B, 64, 64, 64});
    bindIn("pooled", pooled, {B, 64, 32, 32});
    bindIn("kd", kpDriving, {B, kHostKpRows, 3});
    bindIn("ks", kpSource, {B, kHostKpRows, 3});
  } else {
    bindIn("pooled64", pooled, {B, 64, 32, 32});
    // With the hoist the boundary takes P_rgb's place, bound per render.
    if (!hoisted) bindIn("P_rgb", P, {B, 3, S, S});
    bindIn("kp_driving", kpDriving, {B, kHostKpRows, 3});
    bindIn("kp_source", kpSource, {B, kHostKpRows, 3});
  }
  // Bound only when bindLipContour rewrote the graph to take lip_delivery.
  if (lipBound) bindIn("lip_delivery", lipCanvas, {B, 1, S, S});
  tensors.push_back(ort::floatTensor(mem.get(), output.data(), {B, 3, S, S}));
  ort::check(a->BindOutput(binding.get(), "rgb", tensors.back().get()));
}

// Fills batch row b from source frame si; the keypoint arrays are read at row b too, so callers
// pass arrays of at least b + 1 rows.
void Renderer::Impl::fillRow(int b, int si, const float* kpSrc, const float* kpDrv) {
  halfToFloat(identity->pooled64(si), pooled.data() + size_t(b) * pooledCount, size_t(pooledCount));
  if (featSynth)
    halfToFloat(identity->fsRed(si), fsRed.data() + size_t(b) * fsRedCount, size_t(fsRedCount));
  else if (!hoisted)  // with the hoist, P belongs to whoever runs the source cone
    identity->readP(si, [&](const uint16_t* p) { halfToFloat(p, P.data() + size_t(b) * pCount, size_t(pCount)); });
  std::memcpy(kpDriving.data() + size_t(b) * kKpCount, kpDrv + size_t(b) * kKpCount, kKpCount * sizeof(float));
  std::memcpy(kpSource.data() + size_t(b) * kKpCount, kpSrc + size_t(b) * kKpCount, kKpCount * sizeof(float));
  // The lip canvas is drawn from the driving keypoints of this row.
  if (lipBound) lip->contourF32Canvas(kpDrv + size_t(b) * kKpCount, lipCanvas.data() + size_t(b) * crop * crop);
}

// Copies row from over row to in every buffer; empty buffers (P under FeatSynth, fsRed otherwise,
// lipCanvas without a contour) are skipped.
void Renderer::Impl::repeatRow(int from, int to) {
  auto copy = [&](std::vector<float>& buf, size_t row) {
    if (!buf.empty()) std::memcpy(buf.data() + size_t(to) * row, buf.data() + size_t(from) * row, row * sizeof(float));
  };
  copy(pooled, size_t(pooledCount));
  copy(P, size_t(pCount));
  copy(fsRed, size_t(fsRedCount));
  copy(kpDriving, size_t(kKpCount));
  copy(kpSource, size_t(kKpCount));
  copy(lipCanvas, size_t(crop) * crop);
}

const float* Renderer::Impl::renderOrt(const int* si, const float* kpSrc, const float* kpDrv, int n) {
  // Rows past n repeat the last real row. For example batch 4 and n 2 fill rows 0 and 1, then copy
  // row 1 into rows 2 and 3.
  for (int b = 0; b < batch; ++b) {
    if (b < n)
      fillRow(b, si[b], kpSrc, kpDrv);
    else
      repeatRow(n - 1, b);
  }
  // Only Session::Run is timed; filling the rows is not counted in runMsTotal.
  const auto t0 = std::chrono::steady_clock::now();
  ort::check(ort::api()->RunWithBinding(session.get(), runOptions.get(), binding.get()));
  runMsTotal += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ++runCount;
  return output.data();
}

// Renders one frame from si[0] only, whatever n is; the boundary comes from a ring slot instead of
// P.
const float* Renderer::Impl::renderHoisted(const int* si, const float* kpSrc, const float* kpDrv) {
  // The rows first: the identity refuses a bad index there, before a source
  // cone run could fail on it and make that failure permanent.
  fillRow(0, si[0], kpSrc, kpDrv);
  // May block on the prefetch, or run the cone on this thread, when si[0] is not ready.
  const Slot& slot = acquire(si[0]);
  const OrtApi* a = ort::api();
  ort::check(a->BindInput(binding.get(), boundaryName.c_str(), slot.tensor.get()));

  // Requested after acquire, so slotInUse protects the bound slot; the predicted frame's cone can
  // then be computed while the main run below proceeds.
  request(predictNextSource(walk, si[0], identity->NT));

  const auto t0 = std::chrono::steady_clock::now();
  ort::check(a->RunWithBinding(session.get(), runOptions.get(), binding.get()));
  runMsTotal += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  ++runCount;
  return output.data();
}

// Hands the backend pointers straight into the identity's half-precision frames; it does not fill
// the float buffers.
const float* Renderer::Impl::renderNeon(const int* si, const float* kpSrc, const float* kpDrv, int n) {
  // A played prior frame lives only until the prior cursor delivers the next
  // one, so each is copied out before the following frame is pulled.
  const bool played = prior == PriorSource::played;
  // Staging only grows, so one allocation serves every later call with the same or smaller n.
  if (played && pStaging.size() < size_t(n) * pCount) pStaging.resize(size_t(n) * pCount);
  for (int b = 0; b < n; ++b) {
    pooledPtrs[b] = identity->pooled64(si[b]);
    identity->readP(si[b], [&](const uint16_t* p) {
      if (played) {
        uint16_t* dst = pStaging.data() + size_t(b) * pCount;
        std::memcpy(dst, p, size_t(pCount) * sizeof(uint16_t));
        // Redirects the pointer to the copy, so pPtrs stays valid after the cursor moves on.
        p = dst;
      }
      pPtrs[b] = p;
    });
  }
  // The backend writes n rows into output; unlike renderOrt, nothing is padded up to the batch.
  conv->render(pooledPtrs.data(), pPtrs.data(), kpSrc, kpDrv, n, output.data());
  return output.data();
}

Renderer::Impl::~Impl() {
  // Logged only when the ORT path ran at least once; the NEON path never counts runs.
  if (runCount > 0)
    logf("[le-director-ort] %ld frames: %.2f ms/frame in Session::Run (the director this plane serves today; its "
         "Adreno counterpart prints the same line)\n",
         long(runCount), runMsTotal / double(runCount));
  if (prefetch.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu);
      // stop is set under the mutex so the prefetch loop cannot miss it between its check and its
      // wait.
      stop = true;
    }
    cv.notify_all();
    // Joined here, before the members it uses are destroyed.
    prefetch.join();
  }
  if (profiling && session) {
    try {
      const OrtApi* a = ort::api();
      OrtAllocator* alloc = nullptr;
      ort::check(a->GetAllocatorWithDefaultOptions(&alloc));
      char* file = nullptr;
      // The runtime writes the profile and returns its file name, allocated with alloc and freed
      // with it below.
      ort::check(a->SessionEndProfiling(session.get(), alloc, &file));
      logf("[le_ort_profile] %s\n", file);
      ort::Status(a->AllocatorFree(alloc, file));
    } catch (const std::exception& e) {
      logf("[le_ort_profile] FAILED: %s\n", e.what());
    }
  }
}

// ---- Renderer ---------------------------------------------------------------------------

Renderer::Renderer(const Manifest& m, const Identity& id, const std::string& model, int threads,
                   const std::string& ep)
    : impl_(std::make_unique<Impl>(m, id, model, threads, ep)) {}

Renderer::~Renderer() = default;

const float* Renderer::render(const int* si, const float* kpSource, const float* kpDriving, int n) {
  Impl& r = *impl_;
  // n must be between 1 and the batch; the hoisted path still renders only the first frame.
  if (n < 1 || n > r.batch) throw std::runtime_error("render: bad n");
  if (!si || !kpSource || !kpDriving) throw std::runtime_error("render: null si/kpSource/kpDriving");
  // The NEON backend wins over the hoist, and the hoist wins over the plain ORT path.
  const float* out = r.conv      ? r.renderNeon(si, kpSource, kpDriving, n)
                     : r.hoisted ? r.renderHoisted(si, kpSource, kpDriving)
                                 : r.renderOrt(si, kpSource, kpDriving, n);
  // A hoisted render is counted as hoisted whatever the batch; other paths count as batch or plain
  // by batch size, adding n frames either way.
  usage::add(r.hoisted     ? usage::Counter::framesRenderedHoisted
             : r.batch > 1 ? usage::Counter::framesRenderedBatch
                           : usage::Counter::framesRenderedPlain,
             static_cast<uint64_t>(n));
  return out;
}

void Renderer::prefetch(int si) {
  Impl& r = *impl_;
  // Bounds-checked here because request does not check; it is ignored unless the cone is hoisted.
  if (r.hoisted && si >= 0 && si < r.identity->NT) r.request(si);
}

int Renderer::batch() const { return impl_->batch; }
bool Renderer::hoisted() const { return impl_->hoisted; }
const char* Renderer::ep() const { return impl_->epName.c_str(); }
// Reports "neon" whenever the conv backend was created, otherwise "ort".
const char* Renderer::backend() const { return impl_->conv ? "neon" : "ort"; }
const char* Renderer::directorNote() const { return impl_->note.c_str(); }

}  // namespace le
