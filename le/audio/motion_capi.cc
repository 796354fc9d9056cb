// The le_motion_* entry points: argument checks and the error boundary around
// le::motion::Engine.
#include <climits>
#include <string>

#include "le/audio/motion_engine.h"
#include "le/base/capi.h"
#include "le/base/export.h"
#include "le/le.h"

using le::capi::ArgError;
using le::capi::Family;

// The opaque C handle owns the engine, so deleting the handle destroys it.
struct le_motion {
  le_motion(const std::string& dir, int threads, const std::string& ep) : engine(dir, threads, ep) {}
  le::motion::Engine engine;
};

namespace {

template <class R, class Body>
R call(const char* name, R fail, Body&& body) noexcept {
  return le::capi::guard(Family::motion, name, fail, std::forward<Body>(body));
}

// Only the upper side is clamped; a negative value passes unchanged.
int clampInt(int64_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

}  // namespace

extern "C" {

LE_EXPORT le_motion* le_motion_create(const char* motion_dir, int threads, const char* ep) {
  return call("le_motion_create", static_cast<le_motion*>(nullptr), [&] {
    if (!motion_dir) throw ArgError("le_motion_create: NULL motion_dir");
    // A NULL ep is passed on as the empty string.
    return new le_motion(motion_dir, threads, ep ? ep : "");
  });
}

LE_EXPORT void le_motion_destroy(le_motion* m) { delete m; }

LE_EXPORT int le_motion_push(le_motion* m, const float* samples, int count) {
  return call("le_motion_push", 0, [&] {
    // A negative count and a push after finish are both refused as argument errors; a count of
    // zero is accepted.
    if (!m || !samples || count < 0 || m->engine.finished())
      throw ArgError("le_motion_push: bad args / already finished");
    m->engine.push(samples, count);
    // 1 means success, against the failure value 0 given to call.
    return 1;
  });
}

LE_EXPORT void le_motion_finish(le_motion* m) {
  // Not guarded: it clears the family's last error first, and a NULL handle is simply ignored.
  le::capi::clearError(Family::motion);
  if (m) m->engine.finish();
}

LE_EXPORT int le_motion_total(le_motion* m) {
  // -1 marks a NULL handle; unlike the guarded calls, this leaves the last error untouched.
  return m ? clampInt(m->engine.total()) : -1;
}

LE_EXPORT int le_motion_nt(le_motion* m) {
  return m ? m->engine.nt() : 0;
}

LE_EXPORT int le_motion_avail(le_motion* m) {
  return call("le_motion_avail", 0, [&] {
    if (!m) throw ArgError("le_motion_avail: bad args");
    return clampInt(m->engine.avail());
  });
}

LE_EXPORT int le_motion_pull(le_motion* m, int* source_index_out, float* xs_out, float* xd_out, int max) {
  return call("le_motion_pull", 0, [&] {
    if (!m || !xs_out || !xd_out) throw ArgError("le_motion_pull: bad args");
    // source_index_out is not checked here and goes to the engine as given.
    return m->engine.pull(source_index_out, xs_out, xd_out, max);
  });
}

LE_EXPORT void le_motion_reset(le_motion* m, int start, int direction, int loop) {
  // Like finish: the last error is cleared and a NULL handle is ignored.
  le::capi::clearError(Family::motion);
  if (m) m->engine.reset(start, direction, loop);
}

LE_EXPORT void le_motion_set_eager(le_motion* m, int n) {
  le::capi::clearError(Family::motion);
  if (m) m->engine.setEager(n);
}

}  // extern "C"
