// Forged bundles for the benchmarks that need real members: taken from an
// environment variable when the caller has them, otherwise forged once into
// a cache under the build tree (LE_BENCH_CACHE, set by bench/CMakeLists.txt)
// and reused by later runs.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace le::bench {

// The directory of a forged set: $env when set (it must hold `probe`), else
// <cache>/<name>, written by `forge.py <command>` when it lacks `probe`. The
// forge writes into a scratch directory that is renamed into place, so an
// interrupted run never leaves a half-written set behind.
inline std::string forged(const char* env, const char* command, const char* name, const char* probe) {
  namespace fs = std::filesystem;
  if (const char* given = std::getenv(env); given && *given) {
    if (!fs::exists(fs::path(given) / probe))
      throw std::runtime_error(std::string("$") + env + "=" + given + " lacks " + probe + "; point it at the output of `" +
                               "tools/forge/forge.py " + command + " DIR` or unset it to forge into the build tree");
    return given;
  }
  const fs::path dir = fs::path(LE_BENCH_CACHE) / name;
  if (fs::exists(dir / probe)) return dir.string();
  const fs::path scratch = dir.string() + ".partial";
  fs::remove_all(scratch);
  fs::remove_all(dir);
  fs::create_directories(dir.parent_path());
  std::fprintf(stderr, "[bench] $%s unset: forging `%s` into %s (once; later runs reuse it)\n", env, command,
               dir.c_str());
  const std::string cmd = "/usr/bin/python3 '" LE_SOURCE_DIR "/tools/forge/forge.py' " + std::string(command) +
                          " '" + scratch.string() + "' >&2";
  if (std::system(cmd.c_str()) != 0 || !fs::exists(scratch / probe))
    throw std::runtime_error("forge failed: " + cmd);
  fs::rename(scratch, dir);
  return dir.string();
}

}  // namespace le::bench
