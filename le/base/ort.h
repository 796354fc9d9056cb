// Thin layer over the ONNX Runtime C API, shared by the renderer, the audio
// engines and the custom operators. There is no C++ wrapper header in the
// runtime we ship against, so the few pieces everybody needs live here: the
// function table, status-to-exception conversion, owning holders and a handful
// of session and tensor helpers.
#pragma once
#include <onnxruntime_c_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace le::ort {

// The runtime's function table for the API version we were compiled against,
// fetched once per process. Throws Error when the loaded runtime is older.
const OrtApi* api();

// The runtime's failure, carrying its error code and message unchanged.
class Error : public std::runtime_error {
 public:
  Error(OrtErrorCode code, const std::string& msg) : std::runtime_error(msg), code_(code) {}
  OrtErrorCode code() const noexcept { return code_; }

 private:
  OrtErrorCode code_;
};

// Throws Error with the status's code and message (and releases it); a null
// status is success and does nothing.
void check(OrtStatus* status);

// Owning holders: each releases its object with the runtime's matching call.
#define LE_ORT_HOLDER(X)                                 \
  struct X##Release {                                    \
    void operator()(Ort##X* p) const noexcept;           \
  };                                                     \
  using X = std::unique_ptr<Ort##X, X##Release>;
LE_ORT_HOLDER(Env)
LE_ORT_HOLDER(Status)
LE_ORT_HOLDER(SessionOptions)
LE_ORT_HOLDER(Session)
LE_ORT_HOLDER(Value)
LE_ORT_HOLDER(IoBinding)
LE_ORT_HOLDER(RunOptions)
LE_ORT_HOLDER(MemoryInfo)
LE_ORT_HOLDER(TypeInfo)
LE_ORT_HOLDER(TensorTypeAndShapeInfo)
LE_ORT_HOLDER(CustomOpDomain)
LE_ORT_HOLDER(ModelMetadata)
#undef LE_ORT_HOLDER

// Runs body and turns any exception into a runtime status, for callbacks the
// runtime calls (custom-operator kernels) where nothing may unwind through it.
template <class Body>
OrtStatus* statusOf(Body&& body) noexcept {
  try {
    body();
    return nullptr;
  } catch (const Error& e) {
    return api()->CreateStatus(e.code(), e.what());
  } catch (const std::exception& e) {
    return api()->CreateStatus(ORT_RUNTIME_EXCEPTION, e.what());
  } catch (...) {
    return api()->CreateStatus(ORT_RUNTIME_EXCEPTION, "unknown exception");
  }
}

Env makeEnv(OrtLoggingLevel level, const char* logid);
SessionOptions makeSessionOptions();
RunOptions makeRunOptions();
// CPU memory of the default arena allocator, for tensors over our own buffers.
MemoryInfo cpuMemory();

Session openSession(const OrtEnv* env, const std::string& path, const OrtSessionOptions* opts);
Session openSession(const OrtEnv* env, const void* bytes, size_t size, const OrtSessionOptions* opts);

// A tensor over caller-owned memory (which must outlive it); bytes must hold
// exactly the shape's element count of the element type.
Value tensorOver(const OrtMemoryInfo* mem, void* data, size_t bytes, const std::vector<int64_t>& shape,
                 ONNXTensorElementDataType type);
Value floatTensor(const OrtMemoryInfo* mem, float* data, const std::vector<int64_t>& shape);

// Shape of a tensor value; symbolic dimensions of a declared shape read -1.
std::vector<int64_t> shapeOf(const OrtValue* v);
std::vector<int64_t> shapeOf(const OrtTensorTypeAndShapeInfo* info);

std::vector<std::string> inputNames(const OrtSession* s);
std::vector<std::string> outputNames(const OrtSession* s);
// Declared shape of input / output i (empty for a non-tensor).
std::vector<int64_t> inputShape(const OrtSession* s, size_t i);
std::vector<int64_t> outputShape(const OrtSession* s, size_t i);

// Product of the dimensions; 0 when any is zero or negative (not static).
size_t elementCount(const std::vector<int64_t>& shape);

}  // namespace le::ort
