// Fork-join data-parallel loops over index ranges, and the process-wide
// thread budget.
//
// parallelRange(n, grain, fn) cuts [0, n) into at most threads() contiguous
// parts of at least `grain` items, runs part 0 on the calling thread and part
// k >= 1 on this thread's persistent worker k, and returns when all are done.
// Each calling thread owns its own workers; a nested call on the same thread
// runs inline.
#pragma once
#include <cstddef>
#include <functional>

#include "le/base/export.h"

namespace le::pool {

// Thread budget, fixed at first use: VO_ROVE_THREADS, else LE_PASTE_THREADS,
// else 4; values that do not parse or are <= 0 become 1; capped by the
// hardware concurrency when the platform reports one.
LE_EXPORT int threads();

// Number of parts a range of n items is cut into with at least `grain` items each.
LE_EXPORT int parts(size_t n, size_t grain);

// Runs fn(begin, end) over disjoint parts covering [0, n) exactly once.
LE_EXPORT void parallelRange(size_t n, size_t grain, const std::function<void(size_t, size_t)>& fn);

// Always true: the pool is always present.
LE_EXPORT bool available();

}  // namespace le::pool
