// Rendering contexts come and go for the life of a host process: a context that
// leaves anything behind (a mapping, a session, a decode thread's buffers) shows
// up as growth over many create/destroy cycles.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "le/le.h"
#include "tests/support/support.h"

#if defined(__SANITIZE_ADDRESS__)
#define LE_TEST_ASAN 1
#elif defined(__SANITIZE_THREAD__)
#define LE_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LE_TEST_ASAN 1
#elif __has_feature(thread_sanitizer)
#define LE_TEST_TSAN 1
#endif
#endif
#ifdef LE_TEST_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

long residentBytes() {
  long size = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// Bytes of the files the program has mapped (qemu-user lists the guest's own
// mappings in /proc/self/maps).
long mappedFileBytes() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  long total = 0;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, path;
    in >> range >> perms >> offset >> dev >> inode >> path;
    if (path.empty() || path[0] != '/') continue;
    const size_t dash = range.find('-');
    total += static_cast<long>(std::stoul(range.substr(dash + 1), nullptr, 16) -
                               std::stoul(range.substr(0, dash), nullptr, 16));
  }
  return total;
}

// What the process holds. Natively its resident size. Under an emulator that
// is the emulator's, which keeps about 280 KiB for every guest thread ever
// started (qemu-user 7.2), a few dozen per cycle here; there the program's own
// holdings are weighed instead: the heap in use and the files it has mapped.
long heldBytes() {
  if (!le::test::emulated()) return residentBytes();
  const struct mallinfo2 heap = mallinfo2();
  return static_cast<long>(heap.uordblks + heap.hblkhd) + mappedFileBytes();
}

// One cycle uses what a host uses: create, render and paste a frame, destroy.
void cycle(const std::string& bundle, std::vector<uint8_t>& rgba) {
  le_ctx* c = le_create(bundle.c_str(), "render", 0, nullptr);
  ASSERT_NE(c, nullptr) << le_last_error();
  rgba.resize(static_cast<size_t>(le_width(c)) * le_height(c) * 4);
  EXPECT_EQ(le_render_drive_rgba(c, 1, rgba.data(), rgba.size()), 1) << le_last_error();
  le_destroy(c);
}

TEST(ContextLeak, TwoHundredCyclesKeepMemoryFlat) {
  const std::string bundle = le::test::forged("tiny");
  std::vector<uint8_t> rgba;
  // The first cycles pay for what lives as long as the process (the runtime's
  // environment, the custom-operator domains, the worker pool, allocator arenas).
  constexpr int kWarm = 5, kCycles = 200;
  for (int i = 0; i < kWarm; ++i) ASSERT_NO_FATAL_FAILURE(cycle(bundle, rgba));
  [[maybe_unused]] const long warm = heldBytes();
  const int threads = le::test::threadCount();
  for (int i = kWarm; i < kCycles; ++i) ASSERT_NO_FATAL_FAILURE(cycle(bundle, rgba));
  [[maybe_unused]] const long after = heldBytes();
  // A context whose threads outlive it also keeps everything they point at
  // reachable, out of LeakSanitizer's sight: count them in every build.
  EXPECT_LE(le::test::threadCountAfterJoins(threads), threads);

#ifdef LE_TEST_ASAN
  // Resident size means nothing under ASan (freed memory sits in quarantine);
  // LeakSanitizer says whether anything was lost, here rather than at exit.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer reported leaks above";
#elif defined(LE_TEST_TSAN)
  // ThreadSanitizer's shadow and per-thread histories swell the resident size;
  // under it the cycles are a race check of start-up and tear-down only.
#else
  // A live context of the tiny bundle holds about 0.7 MiB once the process-wide
  // pieces exist, and the level wanders by about 1 MiB from cycle to cycle.
  // Losing an eighth of a context per cycle crosses this margin.
  constexpr long kMargin = 16L << 20;
  ASSERT_GT(warm, 0) << "no /proc/self/statm";
  EXPECT_LT(after - warm, kMargin) << "held " << (warm >> 10) << " KiB after " << kWarm << " cycles, "
                                   << (after >> 10) << " KiB after " << kCycles;
#endif
}

}  // namespace
