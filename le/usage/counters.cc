#include "le/usage/counters.h"

namespace le::usage {
namespace {

// Zero-initialised before any code of the process runs: counting is safe from
// static constructors on.
std::atomic<uint64_t> cells[kCounterCount];

}  // namespace

std::atomic<uint64_t>& cell(Counter c) noexcept { return cells[static_cast<size_t>(c)]; }

void reset() noexcept {
  for (std::atomic<uint64_t>& v : cells) v.store(0, std::memory_order_relaxed);
}

}  // namespace le::usage
