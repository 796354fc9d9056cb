// Plain log lines on standard error. Each line is formatted first and written
// with one call so that lines of concurrent threads never interleave.
// The bracketed component tag is part of the format ("[le] ...\n").
#pragma once
#include <string>

namespace le {

void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logLine(const std::string& line);  // writes line as is (add the '\n')

}  // namespace le
