// Plain log lines on standard error. Each line is formatted first and written
// with one call so that lines of concurrent threads never interleave.
// The bracketed component tag is part of the format ("[le] ...\n").
//
// Hosts may lower how much is written (le_set_log_level, or LE_LOG_LEVEL in
// the environment): 2 writes every line (the default), 1 only warnings, 0
// nothing. A warning is a line that carries one of the markers the library
// uses when it switches a behaviour off or falls back ("!!!", "REFUSING",
// "NOT ", "WARNING", "FAILED", "DROPPED", "refused", "failed", ...).
#pragma once
#include <string>

namespace le {

void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logLine(const std::string& line);  // writes line as is (add the '\n')

enum LogLevel { kLogOff = 0, kLogWarnings = 1, kLogAll = 2 };
// The level in force: the last le_set_log_level, else LE_LOG_LEVEL, else kLogAll.
int logLevel();
bool isWarningLine(const std::string& line);

}  // namespace le
