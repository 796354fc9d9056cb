/*
 * Resolves how much logging reaches standard error and writes lines at that level. logLevel reads
 * LE_LOG_LEVEL lazily on first use unless a host has already set a level. logf formats into a
 * single string and hands it to logLine, which drops non-warning lines at level 1.
 */
#include "le/base/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "le/base/export.h"
#include "le/le.h"

namespace le {
namespace {

// Marks a level not yet resolved; the first logLevel call replaces it.
constexpr int kUnset = -1;
std::atomic<int> g_level{kUnset};

int clampLevel(int v) { return v < kLogOff ? kLogOff : v > kLogAll ? kLogAll : v; }

// LE_LOG_LEVEL: a number (0, 1, 2) or a name (off, warn, all); anything else
// leaves the default.
int levelFromEnvironment() {
  const char* v = std::getenv("LE_LOG_LEVEL");
  if (!v || !*v) return kLogAll;
  if (!std::strcmp(v, "off") || !std::strcmp(v, "quiet")) return kLogOff;
  if (!std::strcmp(v, "warn") || !std::strcmp(v, "warning") || !std::strcmp(v, "warnings")) return kLogWarnings;
  if (!std::strcmp(v, "all") || !std::strcmp(v, "info")) return kLogAll;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  // A number must fill the whole value: "5" clamps to 2, "-4" to 0, and "2x" falls back to
  // kLogAll.
  return end && !*end ? clampLevel(static_cast<int>(n < -1 ? -1 : n > 3 ? 3 : n)) : kLogAll;
}

}  // namespace

int logLevel() {
  int v = g_level.load(std::memory_order_relaxed);
  if (v != kUnset) return v;
  int fromEnv = levelFromEnvironment();
  // A concurrent le_set_log_level wins over the environment.
  g_level.compare_exchange_strong(v, fromEnv, std::memory_order_relaxed);
  return g_level.load(std::memory_order_relaxed);
}

bool isWarningLine(const std::string& line) {
  static const char* const kMarkers[] = {"!!!",     "REFUSING", "refusing", "NOT ",    "WARNING", "FAILED",
                                         "failed",  "refused",  "DROPPED",  "DISABLED", "falling back"};
  for (const char* m : kMarkers)
    if (line.find(m) != std::string::npos) return true;
  return false;
}

void logLine(const std::string& line) {
  const int level = logLevel();
  if (level == kLogOff || (level == kLogWarnings && !isWarningLine(line))) return;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void logf(const char* fmt, ...) {
  // Returns early so that a silenced log costs no formatting.
  if (logLevel() == kLogOff) return;
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The first vsnprintf consumes ap, so a copy is kept for a second pass with a larger buffer.
  va_copy(ap2, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  // A formatting error drops the line.
  if (n < 0) {
    va_end(ap2);
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(ap2);
    logLine(std::string(small, static_cast<size_t>(n)));
    return;
  }
  // n excludes the terminator, so a 600-character line gets a 601-byte buffer.
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), fmt, ap2);
  va_end(ap2);
  logLine(std::string(big.data(), static_cast<size_t>(n)));
}

}  // namespace le

extern "C" {
// Clamps out-of-range values (7 becomes 2, −3 becomes 0); once a level is stored, LE_LOG_LEVEL is
// no longer consulted.
LE_EXPORT void le_set_log_level(int level) { le::g_level.store(le::clampLevel(level), std::memory_order_relaxed); }
LE_EXPORT int le_log_level(void) { return le::logLevel(); }
}
