/*
 * Implements the runtime helpers declared in the header: one function table fetched per process,
 * status checking that turns runtime failures into Error, release functions for the owning
 * holders, and factories for environments, options, sessions and tensors. Each factory creates its
 * object through the table, passes the returned status to check, and wraps the raw pointer in a
 * holder only after success, so a failed call throws without leaving an owned object behind. The
 * name and shape queries copy runtime-owned data into standard containers before releasing it.
 */
#include "le/base/ort.h"

#include <cstring>
#include <mutex>

#include "le/base/log.h"

namespace le::ort {
namespace {

// Stays null when the loaded runtime cannot supply ORT_API_VERSION; api() then throws on every
// call.
const OrtApi* g_api = nullptr;

const OrtApi* fetchApi() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait for a single GetApi call.
  std::call_once(once, [] { g_api = OrtGetApiBase()->GetApi(ORT_API_VERSION); });
  return g_api;
}

std::vector<std::string> names(const OrtSession* s, bool inputs) {
  const OrtApi* a = api();
  size_t n = 0;
  // One helper serves both inputs and outputs; only the count and name calls differ.
  check(inputs ? a->SessionGetInputCount(s, &n) : a->SessionGetOutputCount(s, &n));
  OrtAllocator* alloc = nullptr;
  check(a->GetAllocatorWithDefaultOptions(&alloc));
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char* name = nullptr;
    check(inputs ? a->SessionGetInputName(s, i, alloc, &name) : a->SessionGetOutputName(s, i, alloc, &name));
    // The name is copied into a std::string so the runtime's buffer can be freed right away.
    out.emplace_back(name);
    check(a->AllocatorFree(alloc, name));
  }
  return out;
}

std::vector<int64_t> declaredShape(const OrtSession* s, size_t i, bool input) {
  const OrtApi* a = api();
  OrtTypeInfo* raw = nullptr;
  check(input ? a->SessionGetInputTypeInfo(s, i, &raw) : a->SessionGetOutputTypeInfo(s, i, &raw));
  // The holder releases the type info on every path, including when a later check throws.
  TypeInfo info(raw);
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  check(a->CastTypeInfoToTensorInfo(info.get(), &tensor));
  // A non-tensor input or output has no tensor info, so its declared shape reads empty.
  if (!tensor) return {};
  return shapeOf(tensor);
}

}  // namespace

const OrtApi* api() {
  const OrtApi* a = fetchApi();
  if (!a)
    throw Error(ORT_FAIL, std::string("onnxruntime ") + OrtGetApiBase()->GetVersionString() +
                              " does not provide C API version " + std::to_string(ORT_API_VERSION));
  return a;
}

void check(OrtStatus* status) {
  if (!status) return;
  // Ownership is taken before the throw so the status is released as the exception leaves; the
  // code and message are copied into Error first.
  Status owned(status);
  const OrtApi* a = api();
  throw Error(a->GetErrorCode(status), a->GetErrorMessage(status));
}

// A holder only ever owns an object the runtime handed out, so the table exists.
#define LE_ORT_RELEASE(X) \
  void X##Release::operator()(Ort##X* p) const noexcept { \
    if (p) g_api->Release##X(p);                          \
  }
LE_ORT_RELEASE(Env)
LE_ORT_RELEASE(Status)
LE_ORT_RELEASE(SessionOptions)
LE_ORT_RELEASE(Session)
LE_ORT_RELEASE(Value)
LE_ORT_RELEASE(IoBinding)
LE_ORT_RELEASE(RunOptions)
LE_ORT_RELEASE(MemoryInfo)
LE_ORT_RELEASE(TypeInfo)
LE_ORT_RELEASE(TensorTypeAndShapeInfo)
LE_ORT_RELEASE(CustomOpDomain)
LE_ORT_RELEASE(ModelMetadata)
#undef LE_ORT_RELEASE

Env makeEnv(OrtLoggingLevel level, const char* logid) {
  // A host that lowered the library's log level lowers the runtime's with it.
  // The runtime keeps one environment per process, so the level is set again
  // on every hand-out: the first caller's level would stand otherwise.
  const int quiet = logLevel();
  // At library level 1, a request for ORT_LOGGING_LEVEL_WARNING is raised to
  // ORT_LOGGING_LEVEL_ERROR; at level 0, everything below fatal is suppressed.
  if (quiet == kLogOff && level < ORT_LOGGING_LEVEL_FATAL) level = ORT_LOGGING_LEVEL_FATAL;
  if (quiet == kLogWarnings && level < ORT_LOGGING_LEVEL_ERROR) level = ORT_LOGGING_LEVEL_ERROR;
  OrtEnv* e = nullptr;
  check(api()->CreateEnv(level, logid, &e));
  // The environment is wrapped before the update, so a failed update still releases it.
  Env env(e);
  if (quiet != kLogAll) check(api()->UpdateEnvWithCustomLogLevel(e, level));
  return env;
}

SessionOptions makeSessionOptions() {
  OrtSessionOptions* o = nullptr;
  check(api()->CreateSessionOptions(&o));
  return SessionOptions(o);
}

RunOptions makeRunOptions() {
  OrtRunOptions* o = nullptr;
  check(api()->CreateRunOptions(&o));
  return RunOptions(o);
}

MemoryInfo cpuMemory() {
  OrtMemoryInfo* m = nullptr;
  // Arena allocator and default memory type: the memory description tensorOver needs for buffers
  // the caller owns.
  check(api()->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &m));
  return MemoryInfo(m);
}

Session openSession(const OrtEnv* env, const std::string& path, const OrtSessionOptions* opts) {
  OrtSession* s = nullptr;
  check(api()->CreateSession(env, path.c_str(), opts, &s));
  return Session(s);
}

Session openSession(const OrtEnv* env, const void* bytes, size_t size, const OrtSessionOptions* opts) {
  OrtSession* s = nullptr;
  check(api()->CreateSessionFromArray(env, bytes, size, opts, &s));
  return Session(s);
}

Value tensorOver(const OrtMemoryInfo* mem, void* data, size_t bytes, const std::vector<int64_t>& shape,
                 ONNXTensorElementDataType type) {
  OrtValue* v = nullptr;
  // The runtime uses data in place, so the returned Value must not outlive the buffer.
  check(api()->CreateTensorWithDataAsOrtValue(mem, data, bytes, shape.data(), shape.size(), type, &v));
  return Value(v);
}

Value floatTensor(const OrtMemoryInfo* mem, float* data, const std::vector<int64_t>& shape) {
  // The byte count follows from the shape: {1, 63} gives 63 · 4 = 252. A shape with a symbolic or
  // zero dimension yields 0 bytes.
  return tensorOver(mem, data, elementCount(shape) * sizeof(float), shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}

std::vector<int64_t> shapeOf(const OrtTensorTypeAndShapeInfo* info) {
  const OrtApi* a = api();
  size_t rank = 0;
  check(a->GetDimensionsCount(info, &rank));
  std::vector<int64_t> dims(rank);
  // A scalar has rank 0, so GetDimensions is called only when there are dimensions to fill.
  if (rank) check(a->GetDimensions(info, dims.data(), rank));
  return dims;
}

std::vector<int64_t> shapeOf(const OrtValue* v) {
  OrtTensorTypeAndShapeInfo* raw = nullptr;
  check(api()->GetTensorTypeAndShape(v, &raw));
  TensorTypeAndShapeInfo info(raw);
  return shapeOf(info.get());
}

std::vector<std::string> inputNames(const OrtSession* s) { return names(s, true); }
std::vector<std::string> outputNames(const OrtSession* s) { return names(s, false); }
std::vector<int64_t> inputShape(const OrtSession* s, size_t i) { return declaredShape(s, i, true); }
std::vector<int64_t> outputShape(const OrtSession* s, size_t i) { return declaredShape(s, i, false); }

size_t elementCount(const std::vector<int64_t>& shape) {
  size_t n = 1;
  // An empty shape is a scalar and counts as 1 element.
  for (int64_t d : shape) {
    if (d <= 0) return 0;
    n *= static_cast<size_t>(d);
  }
  return n;
}

}  // namespace le::ort
