/*
 * Keeps one error text per Family per thread and exposes each through its own C accessor, so a
 * failure on one thread or family never overwrites another's.
 */
#include "le/base/capi.h"

#include "le/base/export.h"
#include "le/le.h"

namespace le::capi {
namespace {

std::string& slot(Family fam) noexcept {
  // The array is sized by Family::count, so every family listed before count has a slot, and each
  // thread gets its own array.
  thread_local std::string errors[static_cast<int>(Family::count)];
  return errors[static_cast<int>(fam)];
}

}  // namespace

// The pointer stays valid until the same thread changes that family's text.
const char* errorText(Family fam) noexcept { return slot(fam).c_str(); }

void clearError(Family fam) noexcept { slot(fam).clear(); }

// Takes msg by value and moves it in; if the assignment throws anyway, the slot is left empty
// rather than letting the exception escape.
void setError(Family fam, std::string msg) noexcept {
  try {
    slot(fam) = std::move(msg);
  } catch (...) {
    slot(fam).clear();  // out of memory: an empty text is all we can offer
  }
}

}  // namespace le::capi

using le::capi::Family;

extern "C" {
// Each accessor reads only the calling thread's slot, so it must run on the thread that made the
// failing call.
LE_EXPORT const char* le_last_error(void) { return le::capi::errorText(Family::ctx); }
LE_EXPORT const char* le_a2x_last_error(void) { return le::capi::errorText(Family::a2x); }
LE_EXPORT const char* le_motion_last_error(void) { return le::capi::errorText(Family::motion); }
LE_EXPORT const char* le_fca_last_error(void) { return le::capi::errorText(Family::fca); }
LE_EXPORT const char* le_stream_last_error(void) { return le::capi::errorText(Family::stream); }
LE_EXPORT const char* le_utt_last_error(void) { return le::capi::errorText(Family::utt); }
LE_EXPORT const char* le_usage_last_error(void) { return le::capi::errorText(Family::usage); }
LE_EXPORT int le_host_kp_rows(void) { return kHostKpRows; }
LE_EXPORT const char* le_version(void) { return LE_VERSION_STRING; }
}
