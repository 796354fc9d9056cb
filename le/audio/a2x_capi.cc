// The le_a2x_* entry points: argument checks and the error boundary around
// le::a2x::Engine.
#include <cstdlib>
#include <memory>
#include <string>

#include "le/audio/a2x_engine.h"
#include "le/base/capi.h"
#include "le/base/export.h"
#include "le/le_a2x.h"

using le::capi::ArgError;
using le::capi::Family;
using le::capi::guard;

// Opaque handle behind the C calls. It owns one Engine, so a throw from the Engine constructor
// reaches le_a2x_create's body and is handled by its guard.
struct le_a2x {
  explicit le_a2x(const std::string& bundle, int threads) : engine(bundle, threads) {}
  le::a2x::Engine engine;
};

namespace {

// Each entry point runs its body through guard for the a2x family and hands it `fail` as the
// failure value. The noexcept lets no exception leave a C call.
template <class R, class Body>
R call(const char* name, R fail, Body&& body) noexcept {
  return guard(Family::a2x, name, fail, std::forward<Body>(body));
}

// Work done on behalf of a pull or avail keeps what it could compute; its
// failure is reported without failing the call.
void report(const std::string& err) {
  // An empty string means the engine work succeeded, so only a real failure is recorded.
  if (!err.empty()) le::capi::setError(Family::a2x, err);
}

// A null handle becomes an ArgError carrying the caller's own message, so the reported error names
// the C entry point that was used.
le::a2x::Engine& need(le_a2x* a, const char* badArgs) {
  if (!a) throw ArgError(badArgs);
  return a->engine;
}

// Shared by le_a2x_pull and le_a2x_pull_wn. A max below 1 returns 0 before the buffers are
// checked, and wn may be null.
int pullFrames(const char* name, const char* badArgs, le_a2x* a, int* idx, float* base, float* out, float* wn,
               int max) {
  return call(name, 0, [&] {
    le::a2x::Engine& e = need(a, badArgs);
    if (max < 1) return 0;
    if (!idx || !base || !out) throw ArgError(badArgs);
    std::string err;
    const int n = e.pull(idx, base, out, wn, max, err);
    report(err);
    return n;
  });
}

int clipDeltas(const char* name, const char* badArgs, le_a2x* a, const float* samples, int count, float* out,
               float* wn, bool wantWn, int max) {
  // Returns -3 when widths are asked of an encoder without a wn output, 0 for no samples, -2 when
  // the frames exceed max, and otherwise the frame count.
  return call(name, -1, [&]() -> int {
    le::a2x::Engine& e = need(a, badArgs);
    if (wantWn && !e.width()) {
      le::capi::setError(Family::a2x, "le_a2x_deltas_wn: encoder declares no wn output");
      return -3;
    }
    if (count < 1) return 0;
    if (!samples || !out || (wantWn && !wn)) throw ArgError(badArgs);
    const int n = e.deltas(samples, count, out, wn, max);
    // The frame count is ceil(count / 640), as the engine computes it. For example, 16000 samples
    // need (16000 + 639) / 640 = 25 frames, so a max of 24 gets -2 and this message.
    if (n == -2)
      le::capi::setError(Family::a2x, std::string(name) + ": " + std::to_string((count + 639LL) / 640) +
                                          " frames do not fit in " + std::to_string(max));
    return n;
  });
}

}  // namespace

extern "C" {

LE_EXPORT le_a2x* le_a2x_create(const char* bundle, int threads) {
  return call("le_a2x_create", static_cast<le_a2x*>(nullptr), [&] {
    if (!bundle) throw ArgError("le_a2x_create: NULL bundle");
    return new le_a2x(bundle, threads);
  });
}

// Deleting a null pointer does nothing, so a null handle is accepted here.
LE_EXPORT void le_a2x_destroy(le_a2x* a) { delete a; }

LE_EXPORT int le_a2x_preload_w2v(const char* path) {
  return call("le_a2x_preload_w2v", 0, [&] {
    // A null or empty path falls back to $W2V_ONNX, and both being empty is an argument error.
    std::string p = path ? path : "";
    if (p.empty()) {
      const char* env = std::getenv("W2V_ONNX");
      if (!env || !*env) throw ArgError("le_a2x_preload_w2v: no path and $W2V_ONNX unset");
      p = env;
    }
    return le::a2x::sharedLegacy(p, 0).legacy ? 1 : 0;
  });
}

LE_EXPORT int le_a2x_push(le_a2x* a, const float* samples, int count) {
  return call("le_a2x_push", 0, [&] {
    // A count below 1 may come with null samples, because Engine::push ignores such counts.
    if (!a || (count >= 1 && !samples)) throw ArgError("le_a2x_push: bad args");
    a->engine.push(samples, count);
    return 1;
  });
}

LE_EXPORT void le_a2x_finish(le_a2x* a) {
  call("le_a2x_finish", 0, [&] {
    need(a, "le_a2x_finish: bad args").finish();
    return 0;
  });
}

LE_EXPORT int le_a2x_avail(le_a2x* a) {
  return call("le_a2x_avail", 0, [&] {
    std::string err;
    const int n = need(a, "le_a2x_avail: bad args").avail(err);
    report(err);
    return n;
  });
}

LE_EXPORT int le_a2x_pull(le_a2x* a, int* idx, float* base, float* out, int max_frames) {
  return pullFrames("le_a2x_pull", "le_a2x_pull: bad args", a, idx, base, out, nullptr, max_frames);
}

LE_EXPORT int le_a2x_pull_wn(le_a2x* a, int* idx, float* base, float* out, float* wn, int max_frames) {
  return pullFrames("le_a2x_pull_wn", "le_a2x_pull_wn: bad args", a, idx, base, out, wn, max_frames);
}

LE_EXPORT void le_a2x_reset(le_a2x* a, int start, int direction, int wrap) {
  call("le_a2x_reset", 0, [&] {
    need(a, "le_a2x_reset: bad args").reset(start, direction, wrap);
    return 0;
  });
}

// This call runs without guard. It returns -1 for a null handle and passes on the engine's -1
// while audio is live. Totals above INT32_MAX are clamped.
LE_EXPORT int le_a2x_total(le_a2x* a) {
  if (!a) return -1;
  const int64_t t = a->engine.total();
  return t > INT32_MAX ? INT32_MAX : static_cast<int>(t);
}

LE_EXPORT int le_a2x_width(le_a2x* a) {
  return a && a->engine.width() ? 1 : 0;
}

LE_EXPORT int le_a2x_nt(le_a2x* a) {
  return a ? a->engine.nt() : 0;
}

LE_EXPORT void le_a2x_set_eager(le_a2x* a, int value) {
  le::capi::clearError(Family::a2x);
  if (a) a->engine.setEager(value);
}

LE_EXPORT int le_a2x_deltas(le_a2x* a, const float* samples, int count, float* out, int max_frames) {
  return clipDeltas("le_a2x_deltas", "le_a2x_deltas: bad args", a, samples, count, out, nullptr, false, max_frames);
}

LE_EXPORT int le_a2x_deltas_wn(le_a2x* a, const float* samples, int count, float* out, float* wn, int max_frames) {
  return clipDeltas("le_a2x_deltas_wn", "le_a2x_deltas_wn: bad args", a, samples, count, out, wn, true,
                    max_frames);
}

}  // extern "C"
