// le_prior_*: the warp-prior rows of a bundle, played through a cursor.
#include <memory>
#include <string>

#include "le/base/capi.h"
#include "le/base/export.h"
#include "le/bundle/manifest.h"
#include "le/driver/cursor.h"
#include "le/le.h"

struct le_prior {
  le::Manifest manifest;
  std::unique_ptr<le::DriverCursor> cursor;
  std::string backend;
};

using le::capi::ArgError;
using le::capi::Family;
using le::capi::guard;

extern "C" {

LE_EXPORT le_prior* le_prior_open(const char* bundle_dir, int lookahead, int history) {
  return guard(Family::ctx, "le_prior_open", static_cast<le_prior*>(nullptr), [&] {
    if (!bundle_dir) throw ArgError("le_prior_open: NULL bundle_dir");
    auto p = std::make_unique<le_prior>();
    p->manifest = le::loadManifest(bundle_dir);
    p->cursor = le::DriverCursor::openPrior(p->manifest, lookahead >= 1 ? lookahead : 2, history >= 0 ? history : 0);
    p->backend = p->cursor->name;
    return p.release();
  });
}

// The accessors and le_prior_close leave the last error alone: a host reads a
// failure of le_prior_row after asking for the row size or closing the handle.
LE_EXPORT size_t le_prior_row_bytes(const le_prior* prior) { return prior ? prior->cursor->frameBytes : 0; }

LE_EXPORT int le_prior_row(le_prior* prior, int index, void* out, size_t cap) {
  return guard(Family::ctx, "le_prior_row", 0, [&] {
    if (!prior || !out) throw ArgError("le_prior_row: NULL prior/out");
    const size_t need = prior->cursor->frameBytes;
    if (cap < need)
      throw le::capi::Failure("le_prior_row: cap " + std::to_string(cap) + " < row bytes " + std::to_string(need));
    prior->cursor->pullAt(index, static_cast<uint8_t*>(out));
    return 1;
  });
}

LE_EXPORT const char* le_prior_backend(const le_prior* prior) { return prior ? prior->backend.c_str() : ""; }

LE_EXPORT void le_prior_close(le_prior* prior) { delete prior; }

}  // extern "C"
