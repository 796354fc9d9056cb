/*
 * Locates test inputs through environment variables with built-in fallbacks, counts this process's
 * threads from /proc/self/task, makes scratch directories that are removed at exit, reads and
 * writes whole files, and overrides an environment variable for a scope. Every scratch directory
 * is recorded under a mutex in one function-local static, whose destructor removes them all during
 * static destruction. ScopedEnv records, before changing anything, whether the variable existed
 * and its value, and its destructor puts back exactly that.
 */
#include "tests/support/support.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace le::test {
namespace fs = std::filesystem;

std::string forgeDir() {
  const char* e = std::getenv("LE_FORGE_DIR");
  // An empty value counts as unset, so LE_FORGE_DIR= still falls back to the build default.
  return (e && *e) ? e : LE_FORGE_DIR_DEFAULT;
}

std::string forged(const std::string& name) { return forgeDir() + "/" + name; }

std::string sourceDir() {
  const char* e = std::getenv("LE_SOURCE_DIR");
  return (e && *e) ? e : LE_SOURCE_DIR;
}

bool emulated() {
  const char* e = std::getenv("LE_TEST_EMULATED");
  // Any non-empty value other than "0" means emulated; unset, empty or "0" means native.
  return e && *e && std::string(e) != "0";
}

int threadCount() {
  int n = 0;
  // Each thread is one entry; names starting with '.' ("." and "..") are skipped. If the directory
  // cannot be opened the count is 0.
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

int threadCountAfterJoins(int expected) {
  int n = threadCount();
  // Native runs take the first count as final, so an unjoined thread fails at once.
  if (!emulated()) return n;
  // A thread the emulator still lists goes within moments; one that stays a
  // minute was never joined.
  for (int waited = 0; n > expected && waited < 60000; ++waited) {
    // One poll per millisecond, 60000 polls at most, so the wait ends near a minute even if the
    // count never drops to `expected`.
    usleep(1000);
    n = threadCount();
  }
  return n;
}

namespace {
struct Scratch {
  std::mutex mu;
  std::vector<std::string> dirs;
  ~Scratch() {
    for (auto& d : dirs) {
      std::error_code ec;
      // The error_code overload keeps a failed removal from throwing out of a destructor at exit.
      fs::remove_all(d, ec);
    }
  }
};
Scratch& scratch() {
  // Built on first use, so its destructor runs at process exit after every directory has been
  // registered.
  static Scratch s;
  return s;
}
}  // namespace

std::string scratchDir(const std::string& tag) {
  // mkdtemp replaces the six trailing X's, e.g. tag "tessera-imx" gives a directory like
  // le-test-tessera-imx-a1B2c3 under the temp dir.
  std::string tmpl = (fs::temp_directory_path() / ("le-test-" + tag + "-XXXXXX")).string();
  // mkdtemp rewrites the template in place, so it needs a writable NUL-terminated copy rather than
  // the string's own buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  std::string dir(buf.data());
  // Only the registration is locked; mkdtemp itself already yields a unique name per call.
  std::lock_guard<std::mutex> lk(scratch().mu);
  scratch().dirs.push_back(dir);
  return dir;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open " + path);
  // Binary mode keeps every byte, NULs and CR/LF included.
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, const std::string& bytes) {
  // Missing parent directories are created first, so a path inside a fresh scratch directory can
  // be written directly.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  // The old value is copied now, because setenv below may invalidate the pointer getenv returned.
  if (had_) old_ = old;
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  // Restores the prior state exactly: a variable that did not exist before is removed again, not
  // left set to an empty string.
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace le::test
