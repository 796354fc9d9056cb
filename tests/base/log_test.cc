// The host's switch over the library's log lines: every line by default, only
// the warnings at level 1, nothing at level 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "le/base/log.h"
#include "le/le.h"

namespace {

// What the library writes to standard error while `body` runs.
template <class F>
std::string stderrOf(F body) {
  std::fflush(stderr);
  FILE* tmp = std::tmpfile();
  const int saved = dup(2);
  dup2(fileno(tmp), 2);
  body();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  std::rewind(tmp);
  for (int c; (c = std::fgetc(tmp)) != EOF;) text += static_cast<char>(c);
  std::fclose(tmp);
  return text;
}

TEST(LogLevel, FiltersByLevelAndKeepsWarnings) {
  const int before = le_log_level();
  const char* info = "[le] director ep=cpu (ORT CPU EP)\n";
  const char* warn = "[le] !!! lip contour NOT bound to the compose alpha\n";
  const char* fallback = "[le_a2x] CUDA EP append failed (x): y -- falling back to CPU\n";
  struct Case {
    int level;
    std::string want;
  } cases[] = {{2, std::string(info) + warn + fallback}, {1, std::string(warn) + fallback}, {0, ""}};
  for (const Case& c : cases) {
    le_set_log_level(c.level);
    EXPECT_EQ(le_log_level(), c.level);
    EXPECT_EQ(stderrOf([&] {
                le::logf("%s", info);
                le::logLine(warn);
                le::logf("[le_a2x] CUDA EP append failed (%s): %s -- falling back to CPU\n", "x", "y");
              }),
              c.want)
        << "level " << c.level;
  }
  le_set_log_level(7);
  EXPECT_EQ(le_log_level(), 2);
  le_set_log_level(-3);
  EXPECT_EQ(le_log_level(), 0);
  le_set_log_level(before);
}

}  // namespace
