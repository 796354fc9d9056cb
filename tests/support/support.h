// Helpers shared by the test suites: where the forge put its bundles, and
// scratch directories.
#pragma once
#include <string>

namespace le::test {

// Directory the forge_fixtures test wrote ($LE_FORGE_DIR, else the build default).
std::string forgeDir();
// forgeDir() + "/" + name.
std::string forged(const std::string& name);
// The source tree ($LE_SOURCE_DIR, else the configure-time path).
std::string sourceDir();
// A fresh empty directory under the system temp dir, removed at process exit.
std::string scratchDir(const std::string& tag);
// Whole file as bytes; throws on failure.
std::string slurp(const std::string& path);
void spit(const std::string& path, const std::string& bytes);

// Whether the test runs under an emulator (qemu-user; $LE_TEST_EMULATED, set
// by the build for emulated runs). There the kernel's view of the process
// (/proc/self: resident size, threads) is partly the emulator's own.
bool emulated();

// Threads of this process (the entries of /proc/self/task).
int threadCount();
// threadCount() once the threads already joined have gone. Under an emulator a
// joined thread stays listed for a moment: qemu-user wakes the joiner before it
// tears down its own side of the thread. There the count is read again until
// it is at most `expected`, for a minute at most, so a thread nobody joined
// still fails the emulated run (the native run fails at once).
int threadCountAfterJoins(int expected);

// Sets an environment variable for the scope's lifetime, restoring the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value null: unset
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_;
};

}  // namespace le::test
