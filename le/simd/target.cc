#include <hwy/targets.h>

#include "le/simd/simd.h"

namespace le::simd {

// The best target the processor supports is the lowest set bit of Highway's
// mask, whether or not this build compiled kernels for it.
const char* target() {
  const int64_t supported = hwy::SupportedTargets();
  return hwy::TargetName(supported & -supported);
}

// HWY_TARGETS here is the set every kernel file of this module compiles (the
// same flags build them all), so its best supported member is the one their
// dispatch tables choose. Highway always compiles a portable fallback, so the
// intersection is never empty.
const char* dispatchTarget() {
  const int64_t usable = hwy::SupportedTargets() & HWY_TARGETS;
  return hwy::TargetName(usable & -usable);
}

}  // namespace le::simd
