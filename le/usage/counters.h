// Usage counters of the process: how much work the library has done since it
// was loaded (or since the last reset), for the host to send wherever it
// sends such things. The library itself sends nothing and writes nothing.
//
//   le::usage::add(le::usage::Counter::framesPasted);         // one frame
//   le::usage::add(le::usage::Counter::framesRenderedBatch, n);
//
// Each counter is a relaxed atomic: an increment costs one uncontended atomic
// add and takes no lock, from any thread. Counters are independent of each
// other; a reader may see one increment before an earlier one of another
// counter.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace le::usage {

enum class Counter : int {
  contextsCreated,
  contextsDestroyed,
  framesRenderedPlain,
  framesRenderedHoisted,
  framesRenderedBatch,
  framesPasted,
  utteranceSessionsCreated,
  streamSessionsCreated,
  framesDeliveredSpeech,
  framesDeliveredIdle,
  framesDeliveredRamp,
  interrupts,
  engineFailures,
  renderFailures,
  teethFramesApplied,
  teethFramesSkipped,
  imxUnwrapsDone,
  imxUnwrapsReused,
  count
};

// Every counter with its member name in the document, in document order. The
// host-facing meaning of each is documented beside le_usage_json in le/le.h.
struct CounterName {
  Counter id;
  const char* json;
};
inline constexpr CounterName kCounters[] = {
    {Counter::contextsCreated, "contexts_created"},
    {Counter::contextsDestroyed, "contexts_destroyed"},
    {Counter::framesRenderedPlain, "frames_rendered_plain"},
    {Counter::framesRenderedHoisted, "frames_rendered_hoisted"},
    {Counter::framesRenderedBatch, "frames_rendered_batch"},
    {Counter::framesPasted, "frames_pasted"},
    {Counter::utteranceSessionsCreated, "utterance_sessions_created"},
    {Counter::streamSessionsCreated, "stream_sessions_created"},
    {Counter::framesDeliveredSpeech, "frames_delivered_speech"},
    {Counter::framesDeliveredIdle, "frames_delivered_idle"},
    {Counter::framesDeliveredRamp, "frames_delivered_ramp"},
    {Counter::interrupts, "interrupts"},
    {Counter::engineFailures, "engine_failures"},
    {Counter::renderFailures, "render_failures"},
    {Counter::teethFramesApplied, "teeth_frames_applied"},
    {Counter::teethFramesSkipped, "teeth_frames_skipped"},
    {Counter::imxUnwrapsDone, "imx_unwraps_done"},
    {Counter::imxUnwrapsReused, "imx_unwraps_reused"},
};
inline constexpr size_t kCounterCount = static_cast<size_t>(Counter::count);

// The table names each counter once, at its own index.
constexpr bool tableInOrder() {
  if (sizeof kCounters / sizeof kCounters[0] != kCounterCount) return false;
  for (size_t i = 0; i < kCounterCount; ++i)
    if (static_cast<size_t>(kCounters[i].id) != i) return false;
  return true;
}
static_assert(tableInOrder(), "kCounters must list every Counter once, in enum order");

// The process's cell of counter c.
std::atomic<uint64_t>& cell(Counter c) noexcept;

inline void add(Counter c, uint64_t n = 1) noexcept { cell(c).fetch_add(n, std::memory_order_relaxed); }
inline uint64_t value(Counter c) noexcept { return cell(c).load(std::memory_order_relaxed); }

// Sets every counter to 0, one after the other. An increment that races with
// the reset is either kept or cleared, whole; work counted in two counters
// (a frame rendered, then pasted) may end up on different sides of it.
void reset() noexcept;

}  // namespace le::usage
