// Unpacks the input as an IMX container and checks that nothing was written
// anywhere but the target directory, its marker and its source record.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "le/bundle/paths.h"
#include "le/bundle/resolve.h"

namespace {

// Everything lives a few levels down, so that a member climbing out of the
// target lands somewhere this check looks.
struct Sandbox {
  std::string root, pack, container, target, marker;
  Sandbox() {
    char tmpl[] = "/tmp/le-fuzz-imx-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    root = tmpl;
    pack = root + "/d1/d2/d3/pack";
    container = pack + "/in.imx";
    target = pack + "/in.lebundle";
    marker = target + ".imx_unwrapped";
    if (!le::mkdirs(pack)) std::abort();
    unsetenv("LE_IMX_UNWRAP_ROOT");
  }
  ~Sandbox() { le::rmTree(root); }
};

// Whether dir holds exactly the entries `allowed` (a '|'-separated list), or
// any entries when allowed is "*".
bool onlyHolds(const std::string& dir, const std::string& allowed) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool ok = true;
  while (const dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (("|" + allowed + "|").find("|" + n + "|") == std::string::npos) ok = false;
  }
  closedir(d);
  return ok;
}

// No symbolic links or special files inside the unpacked tree.
bool plainTree(const std::string& p) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return true;
  if (S_ISREG(st.st_mode)) return true;
  if (!S_ISDIR(st.st_mode)) return false;
  DIR* d = opendir(p.c_str());
  if (!d) return false;
  bool ok = true;
  while (const dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != ".." && !plainTree(p + "/" + n)) ok = false;
  }
  closedir(d);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Sandbox box;
  if (std::FILE* f = std::fopen(box.container.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    std::abort();
  }
  try {
    le::unwrapOnce(box.container);
  } catch (const std::runtime_error&) {
  }
  if (!onlyHolds(box.root, "d1") || !onlyHolds(box.root + "/d1", "d2") || !onlyHolds(box.root + "/d1/d2", "d3") ||
      !onlyHolds(box.root + "/d1/d2/d3", "pack") ||
      !onlyHolds(box.pack, "in.imx|in.lebundle|in.lebundle.imx_unwrapped|in.lebundle.imx_source") || !plainTree(box.target))
    std::abort();
  le::rmTree(box.target);
  le::rmTree(box.marker);
  return 0;
}
