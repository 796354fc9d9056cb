// The le_fca_* entry points: argument checks and the error boundary around
// le::fca::Engine.
#include <memory>
#include <string>

#include "le/audio/fca_engine.h"
#include "le/base/capi.h"
#include "le/base/export.h"
#include "le/le.h"

using le::capi::ArgError;
using le::capi::Family;
using le::capi::guard;

struct le_fca {
  le_fca(const char* encoder, const char* head, int threads) : engine(encoder, head, threads) {}
  le::fca::Engine engine;
};

extern "C" {

LE_EXPORT le_fca* le_fca_create(const char* encoder_path, const char* head_path, int threads) {
  return guard(Family::fca, "le_fca_create", static_cast<le_fca*>(nullptr), [&] {
    if (!encoder_path || !head_path) throw ArgError("le_fca_create: NULL encoder_path/head_path");
    return new le_fca(encoder_path, head_path, threads);
  });
}

LE_EXPORT int le_fca_deltas(le_fca* fca, const float* pcm, int n_samples, float* out, int max_frames) {
  // A clip that does not fit is answered before anything else, leaving the
  // caller's buffer and this thread's last error as they were.
  if (le::fca::frameCount(n_samples) > max_frames) return -1;
  return guard(Family::fca, "le_fca_deltas", -1, [&]() -> int {
    if (!fca) throw ArgError("le_fca_deltas: bad args");
    if (n_samples <= 0) return 0;
    if (!pcm || !out) throw ArgError("le_fca_deltas: bad args");
    return static_cast<int>(fca->engine.deltas(pcm, n_samples, out));
  });
}

LE_EXPORT void le_fca_destroy(le_fca* fca) { delete fca; }

}  // extern "C"
