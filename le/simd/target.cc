#include <hwy/targets.h>

#include "le/simd/simd.h"

namespace le::simd {

// The best target the processor supports is the lowest set bit of Highway's
// mask, whether or not this build compiled kernels for it.
const char* target() {
  const int64_t supported = hwy::SupportedTargets();
  return hwy::TargetName(supported & -supported);
}

}  // namespace le::simd
