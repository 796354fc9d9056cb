// The usage calls of the C interface.
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include "le/base/capi.h"
#include "le/base/export.h"
#include "le/le.h"
#include "le/usage/counters.h"
#include "le/usage/document.h"

using le::capi::ArgError;
using le::capi::Family;
using le::capi::guard;

extern "C" {

// Returns the document's size including its terminating NUL, or -1 through guard on error. The
// text is copied only when it fits whole; a shorter nonzero cap gets an empty string. A 500-byte
// document returns 501: cap 501 copies it, cap 500 leaves "". So (NULL, 0) asks for the size.
LE_API int le_usage_json(char* buf, size_t cap) {
  return guard(Family::usage, "le_usage_json", -1, [&] {
    if (!buf && cap > 0) throw ArgError("le_usage_json: NULL buf with cap > 0");
    const std::string doc = le::usage::document();
    const size_t need = doc.size() + 1;
    if (need > static_cast<size_t>(INT_MAX)) throw std::runtime_error("the document does not fit an int");
    if (need <= cap)
      std::memcpy(buf, doc.c_str(), need);
    else if (cap > 0)
      buf[0] = 0;
    return static_cast<int>(need);
  });
}

LE_API void le_usage_reset(void) { le::usage::reset(); }

}  // extern "C"
