/*
 * Configures and opens the audio engines' runtime sessions and keeps one process-wide set of
 * feature sessions behind a single mutex. sessionOptions builds the options, with the CUDA
 * provider when asked. openSession opens a graph and retries at basic optimisation on the float16
 * Gelu rejection. run wraps every inference and consults a test fault hook first. sharedLegacy and
 * sharedShortWindow load their sessions lazily into the shared state and return copies of its
 * Features, and forgetSharedFeatures clears all of it. The trunk's step count is an atomic, read
 * and set without the mutex.
 */
#include "le/audio/a2x_runtime.h"

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include "le/base/log.h"
#include "le/bundle/paths.h"
#include "le/pool/pool.h"
#include "le/simd/simd.h"

namespace le::a2x {
namespace {

// The CUDA memory cap in MiB comes from the environment. An unset or empty value, one with no
// leading digits, a non-positive one or one above 2^40 gives 3072.
size_t cudaMemMiB() {
  const char* v = std::getenv("LE_A2X_CUDA_MEM_MIB");
  if (!v || !*v) return 3072;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (end == v || n <= 0 || n > (1LL << 40)) return 3072;  // also keeps the byte count in range
  return static_cast<size_t>(n);
}

void appendCuda(OrtSessionOptions* opts, const char* tag) {
  const OrtApi* a = ort::api();
  const size_t mib = cudaMemMiB();
  // MiB shifted left by 20 is bytes: 3072 MiB becomes 3221225472.
  const std::string bytes = std::to_string(static_cast<unsigned long long>(mib) << 20);
  OrtCUDAProviderOptionsV2* cuda = nullptr;
  // A failure while building or appending the provider options releases them and leaves the
  // session on CPU only; it is logged, not thrown.
  try {
    ort::check(a->CreateCUDAProviderOptions(&cuda));
    const char* keys[] = {"device_id", "arena_extend_strategy", "gpu_mem_limit", "cudnn_conv_use_max_workspace",
                          "use_tf32"};
    // The values pair with the keys by position: device 0, an arena that grows only by what is
    // requested, the memory limit from cudaMemMiB, no maximum cuDNN workspace, and TF32 off.
    const char* vals[] = {"0", "kSameAsRequested", bytes.c_str(), "0", "0"};
    ort::check(a->UpdateCUDAProviderOptions(cuda, keys, vals, 5));
    ort::check(a->SessionOptionsAppendExecutionProvider_CUDA_V2(opts, cuda));
    a->ReleaseCUDAProviderOptions(cuda);
    logf("[le_a2x] CUDA EP appended (%s, V2: no-max-workspace, mem<=%zuMiB)\n", tag, mib);
  } catch (const std::exception& e) {
    if (cuda) a->ReleaseCUDAProviderOptions(cuda);
    logf("[le_a2x] CUDA EP append failed (%s): %s -- falling back to CPU\n", tag, e.what());
  }
}

// Used only for the load log line; -1 when stat fails.
long long fileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Process-wide state; never destroyed, so nothing runs after the runtime's
// own teardown at exit.
struct Shared {
  std::mutex mu;
  ort::Env env;
  Features f;
  // These own the sessions, while f holds raw pointers into them plus tensor names, so f's
  // pointers are only meaningful while these are held.
  ort::Session legacy, trunk, head;
  // Set on the first sharedShortWindow call whether or not the pair loads, so the search and its
  // log line happen once.
  bool triedShort = false;
  // The trunk's time steps; atomic so that trunkSteps and learnTrunkSteps need not take mu.
  std::atomic<int> lt{0};
};

Shared& shared() {
  // The function-local static makes the first creation thread-safe.
  static Shared* s = new Shared;
  return *s;
}

void ensureEnv(Shared& s) {
  // Created on first need and then reused by every shared session.
  if (!s.env) s.env = ort::makeEnv(ORT_LOGGING_LEVEL_WARNING, "le_a2x_w2v");
}

int featureThreads(int threads) { return threads < 1 ? pool::threads() : threads; }

}  // namespace

bool envIsOne(const char* name) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, "1") == 0;
}

ort::SessionOptions sessionOptions(int threads, const char* cudaTag) {
  const OrtApi* a = ort::api();
  ort::SessionOptions o = ort::makeSessionOptions();
  ort::check(a->SetIntraOpNumThreads(o.get(), threads));
  ort::check(a->SetInterOpNumThreads(o.get(), 1));
  // Idle intra-operator threads block instead of busy-waiting.
  ort::check(a->AddSessionConfigEntry(o.get(), "session.intra_op.allow_spinning", "0"));
  ort::check(a->SetSessionGraphOptimizationLevel(o.get(), ORT_ENABLE_ALL));
  if (cudaTag) appendCuda(o.get(), cudaTag);
  return o;
}

ort::Session openSession(const OrtEnv* env, const std::string& path, OrtSessionOptions* opts) {
  try {
    return ort::openSession(env, path, opts);
  } catch (const ort::Error& e) {
    const std::string msg = e.what();
    // The retry happens only when the message mentions both "Gelu" and "float16"; any other error
    // is rethrown unchanged.
    if (msg.find("Gelu") == std::string::npos || msg.find("float16") == std::string::npos) throw;
  }
  logf("[le_a2x] %s: ORT's level-2 Gelu fusion produced a float16 com.microsoft.Gelu this runtime has no CPU "
       "kernel for; reopening at ORT_ENABLE_BASIC\n",
       path.c_str());
  const OrtApi* a = ort::api();
  // The level is lowered on the caller's own options just for this open and restored afterwards,
  // so later sessions built from them still get full optimisation. If the retry throws, the
  // options stay at basic.
  ort::check(a->SetSessionGraphOptimizationLevel(opts, ORT_ENABLE_BASIC));
  ort::Session s = ort::openSession(env, path, opts);
  ort::check(a->SetSessionGraphOptimizationLevel(opts, ORT_ENABLE_ALL));
  return s;
}

namespace {
std::mutex faultMu;
RunFault fault;                     // guarded by faultMu
std::atomic<bool> faultSet{false};  // lets the ordinary run skip the lock
}  // namespace

void setRunFaultForTesting(RunFault f) {
  std::lock_guard<std::mutex> lk(faultMu);
  fault = std::move(f);
  // Storing an empty function clears the flag, which returns run to its lock-free path.
  faultSet.store(static_cast<bool>(fault), std::memory_order_release);
}

std::vector<ort::Value> run(OrtSession* s, const std::vector<const char*>& inNames,
                            const std::vector<const OrtValue*>& in, const std::vector<const char*>& outNames) {
  // The flag is only a shortcut. The function is read again under the lock because it may have
  // been cleared in the meantime.
  if (faultSet.load(std::memory_order_acquire)) {
    std::string msg;
    {
      std::lock_guard<std::mutex> lk(faultMu);
      if (fault) msg = fault(inNames.empty() ? "" : inNames[0]);
    }
    // Raised as an ORT_FAIL runtime error, so callers handle it exactly as a failed Run.
    if (!msg.empty()) throw ort::Error(ORT_FAIL, msg);
  }
  std::vector<OrtValue*> raw(outNames.size(), nullptr);
  // The status is checked only after every output pointer is wrapped in an ort::Value, so outputs
  // the runtime did return are not left behind when check throws.
  OrtStatus* st = ort::api()->Run(s, nullptr, inNames.data(), in.data(), in.size(), outNames.data(),
                                  outNames.size(), raw.data());
  std::vector<ort::Value> out;
  out.reserve(raw.size());
  for (OrtValue* v : raw) out.emplace_back(v);
  ort::check(st);
  return out;
}

const float* floatsOf(const ort::Value& v, size_t count, const std::string& what) {
  const OrtApi* a = ort::api();
  OrtTensorTypeAndShapeInfo* raw = nullptr;
  ort::check(a->GetTensorTypeAndShape(v.get(), &raw));
  ort::TensorTypeAndShapeInfo info(raw);
  ONNXTensorElementDataType type{};
  size_t n = 0;
  ort::check(a->GetTensorElementType(info.get(), &type));
  ort::check(a->GetTensorShapeElementCount(info.get(), &n));
  // Only the element type and a lower bound on the count are checked; a larger tensor passes.
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    throw std::runtime_error(what + " is not float32");
  if (n < count)
    throw std::runtime_error(what + " has " + std::to_string(n) + " values, expected " + std::to_string(count));
  void* data = nullptr;
  ort::check(a->GetTensorMutableData(v.get(), &data));
  return static_cast<const float*>(data);
}

// Two passes: the mean first, then the population variance (divided by n). For an all-zero window
// the 1e-7 keeps inv finite, and the result stays all zeros.
void normalise(float* x, size_t n) {
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += x[i];
  const double mean = sum / static_cast<double>(n);
  double var = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double d = x[i] - mean;
    var += d * d;
  }
  var /= static_cast<double>(n);
  const float inv = 1.0f / std::sqrt(static_cast<float>(var + 1e-7));
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>((x[i] - mean) * inv);
}

void roundToHalf(float* x, size_t n) {
  // The float16 bits live only in this temporary; the round trip through the SIMD converters is
  // what does the rounding.
  std::vector<uint16_t> h(n);
  simd::f32ToF16(x, h.data(), n);
  simd::f16ToF32(h.data(), x, n);
}

Features sharedLegacy(const std::string& path, int threads) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  // The session is built only while legacy is empty. A failed open throws out with it still empty,
  // so the next call tries again.
  if (!s.legacy) {
    ensureEnv(s);
    // LE_A2X_CUDA set to exactly "1" adds the CUDA provider, tagged "w2v" in the logs.
    ort::SessionOptions o = sessionOptions(featureThreads(threads), envIsOne("LE_A2X_CUDA") ? "w2v" : nullptr);
    s.legacy = openSession(s.env.get(), path, o.get());
    s.f.legacy = s.legacy.get();
    s.f.legacyPath = path;
  }
  return s.f;
}

Features sharedShortWindow(const std::string& w2vPath, int threads) {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  // Every call after the first returns the stored result, even when the first found nothing or
  // failed.
  if (s.triedShort) return s.f;
  s.triedShort = true;

  std::string trunk, head;
  const char* envTrunk = std::getenv("LE_A2X_W2V_WIN_ONNX");
  const char* envHead = std::getenv("LE_A2X_W2V_HEAD_ONNX");
  // Both variables must be non-empty to take effect; with only one set, the search beside w2vPath
  // runs instead.
  if (envTrunk && *envTrunk && envHead && *envHead) {
    trunk = envTrunk;
    head = envHead;
  } else {
    const size_t slash = w2vPath.rfind('/');
    // A path with no slash searches the current directory, so "w2v.onnx" looks for
    // "./audio_encoder_fp16_window_trunk.onnx".
    const std::string dir = slash == std::string::npos ? "." : w2vPath.substr(0, slash);
    // The current file names are tried before the legacy ones; the first pair whose two files both
    // pass canOpen wins.
    for (auto [t, h] : {std::pair{"audio_encoder_fp16_window_trunk.onnx", "audio_encoder_fp16_window_head.onnx"},
                        std::pair{"w2v_trunk32.onnx", "w2v_head32.onnx"}}) {
      if (canOpen(dir + "/" + t) && canOpen(dir + "/" + h)) {
        trunk = dir + "/" + t;
        head = dir + "/" + h;
        break;
      }
    }
  }
  // trunk and head are always set together, so checking one is enough.
  if (trunk.empty()) {
    logf("[le_a2x] short-window audio frontend NOT DEPLOYED on this plane: neither "
         "LE_A2X_W2V_WIN_ONNX/LE_A2X_W2V_HEAD_ONNX are set nor is the pair beside $W2V_ONNX (%s) as "
         "audio_encoder_fp16_window_{trunk,head}.onnx (legacy w2v_trunk32.onnx/w2v_head32.onnx). Serving the "
         "LEGACY 8s window — same reference quality, 2.8-3.9x the audio hop cost. Ship the pair beside the "
         "encoder (tools/export_w2v_window).\n",
         w2vPath.c_str());
    return s.f;
  }
  try {
    ensureEnv(s);
    ort::SessionOptions o = sessionOptions(featureThreads(threads), envIsOne("LE_A2X_CUDA") ? "w2v" : nullptr);
    s.trunk = openSession(s.env.get(), trunk, o.get());
    s.head = openSession(s.env.get(), head, o.get());
    const std::vector<int64_t> shape = ort::outputShape(s.trunk.get(), 0);
    // A rank-3 output with a positive last dimension fixes the step count. A symbolic dimension
    // leaves 0, for learnTrunkSteps to fill after the first run.
    const int lt = shape.size() == 3 && shape[2] > 0 ? static_cast<int>(shape[2]) : 0;
    s.lt = lt;
    // at(0) throws for a graph with no inputs or outputs, and the catch below handles that like
    // any load failure.
    s.f.trunkIn = ort::inputNames(s.trunk.get()).at(0);
    s.f.trunkOut = ort::outputNames(s.trunk.get()).at(0);
    s.f.headIn = ort::inputNames(s.head.get()).at(0);
    s.f.trunk = s.trunk.get();
    s.f.head = s.head.get();
    logf("[le_a2x] short-window w2v frontend loaded (LT=%s) trunk=%s (%lld B) head=%s (%lld B)\n",
         lt ? std::to_string(lt).c_str() : "from-first-run", trunk.c_str(), fileSize(trunk), head.c_str(),
         fileSize(head));
  } catch (const std::exception& e) {
    logf("[le_a2x] short-window w2v load FAILED (%s) — legacy 8s path\n", e.what());
    // A partial load is undone completely, so f never pairs a trunk without a head; callers then
    // see only the legacy session.
    s.trunk.reset();
    s.head.reset();
    s.f.trunk = s.f.head = nullptr;
    s.f.trunkIn.clear();
    s.f.trunkOut.clear();
    s.f.headIn.clear();
  }
  return s.f;
}

int trunkSteps() { return shared().lt.load(); }

void learnTrunkSteps(int lt) {
  int expected = 0;
  // The exchange succeeds only while lt is still 0, so a value already set by the graph or by an
  // earlier or racing call is kept.
  shared().lt.compare_exchange_strong(expected, lt);
}

void forgetSharedFeatures() {
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.mu);
  s.f = Features{};
  s.trunk.reset();
  s.head.reset();
  s.legacy.reset();
  // Clearing triedShort lets the next sharedShortWindow search and load again, as in a new
  // process.
  s.triedShort = false;
  s.lt = 0;
}

}  // namespace le::a2x
