/*
 * Turns a bundle path into a checked Manifest record. resolveBundlePath yields the directory,
 * readWhole pulls manifest.json and the optional lip template into memory, and the key readers of
 * manifest_keys pick each field out of the raw text. Dimensions are validated before the
 * paste-space stamp is settled, so the override branch copies an already checked W and H. Every
 * failure throws before a Manifest is returned.
 */
#include "le/bundle/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "le/base/log.h"
#include "le/bundle/resolve.h"

namespace le {
namespace {

// Reads the whole regular file at `path` into `out`; false when it cannot be
// opened as one. Throws "short read " + path when fewer bytes arrive than its
// size promised.
bool readWhole(const std::string& path, std::string& out) {
  // Non-blocking, so that a FIFO named like a member fails here instead of
  // waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // A file that cannot be opened reports false rather than throwing, so an optional member is
  // skipped simply by ignoring the result.
  if (fd < 0) return false;
  struct stat st;
  // Directories, FIFOs and devices are refused; only a regular file has a size that st_size can
  // promise.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // Sized once from fstat: a file that grows afterwards is read only up to that size, and one that
  // shrinks ends the loop early and trips the short-read check.
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    // A signal interrupting read is retried rather than taken as end of file.
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file and any other negative result is an error; both leave got short of the
    // size.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != bytes.size()) throw std::runtime_error("short read " + path);
  out = std::move(bytes);
  return true;
}

bool envIsOne(const char* name) {
  const char* v = std::getenv(name);
  // Only the exact text "1" turns the flag on; "true", "yes" or "01" do not.
  return v && std::strcmp(v, "1") == 0;
}

}  // namespace

// Turns readWhole's false into a throw, so required files fail with the path named.
std::string readFile(const std::string& path) {
  std::string bytes;
  if (!readWhole(path, bytes)) throw std::runtime_error("cannot open " + path);
  return bytes;
}

// bundleMember maps the name through the canonical renames and refuses a path that leaves the
// bundle through a symbolic link.
std::string Manifest::modelPath(const std::string& key) const { return bundleMember(dir, "model_" + key + ".onnx"); }

Manifest loadManifest(const std::string& path) {
  Manifest m;
  // May unpack a container and return its unwrap directory; every member path below is taken
  // relative to this result.
  m.dir = resolveBundlePath(path);
  const std::string text = readFile(bundleMember(m.dir, "manifest.json"));
  // Checked before any field, so an unrelated JSON file fails with this message rather than with a
  // missing key.
  if (strField(text, "format") != "le-bundle-v0") throw std::runtime_error("not an le-bundle-v0: " + m.dir);

  m.agent = strField(text, "agent");
  // The first name is tried, then the second; an AMBIGUOUS first name throws even when the second
  // name is present.
  m.NT = toInt32(numFieldEither(text, "NT", "frame_count"));
  m.H = toInt32(numField(text, "H"));
  m.W = toInt32(numField(text, "W"));
  m.crop = toInt32(numFieldEither(text, "crop", "crop_size"));
  m.unsharp.amount = static_cast<float>(numField(text, "amount"));
  m.unsharp.sigma = static_cast<float>(numField(text, "sigma"));
  m.unsharp.ksize = toInt32(numField(text, "ksize"));
  m.frames = toInt32(numField(text, "frames"));
  // toInt32 reads NaN, a quoted value or other non-number as 0, so such a dimension is refused
  // here.
  if (m.NT < 1 || m.H < 1 || m.W < 1 || m.crop < 1) throw std::runtime_error("manifest: bad dims");

  // The older name of each side is looked up only when the newer one is absent.
  double w = optNum(text, "M_src_w");
  if (w == kAbsentNum) w = optNum(text, "paste_source_width");
  double h = optNum(text, "M_src_h");
  if (h == kAbsentNum) h = optNum(text, "paste_source_height");
  // Both sides must be present; a stamp with one side only is treated like no stamp.
  if (w != kAbsentNum && h != kAbsentNum) {
    m.M_src_w = toInt32(w);
    m.M_src_h = toInt32(h);
  } else if (envIsOne("LUMARIN2_MSRC_MISSING_OK")) {
    logf("[le] WARNING LUMARIN2_MSRC_MISSING_OK=1: %s/manifest.json carries no paste-space stamp; ASSUMING M was "
         "authored on this %dx%d canvas. If it was not, the face pastes off-target (qn#144) and nothing will say "
         "so.\n",
         m.dir.c_str(), m.W, m.H);
    // The stamp then equals the canvas, e.g. a 1920x1080 canvas gives M_src_w 1920 and M_src_h
    // 1080.
    m.M_src_w = m.W;
    m.M_src_h = m.H;
  } else {
    throw std::runtime_error(m.dir +
                             "/manifest.json declares no paste-space stamp (M_src_w/M_src_h, aka "
                             "paste_source_width/height) \u2014 the canvas is " +
                             std::to_string(m.W) + "x" + std::to_string(m.H) +
                             ", so M cannot be placed: absence is not evidence that M was authored at that size. "
                             "Re-stamp the bundle (models/lumarin-2/inference/backfill_msrc.py), or set "
                             "LUMARIN2_MSRC_MISSING_OK=1 to restore the legacy assumption.");
  }
  // An explicit key can still narrow to 0 or a negative number, so the present-key branch needs
  // this check too.
  if (m.M_src_w <= 0 || m.M_src_h <= 0)
    throw std::runtime_error("manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)");
  // A stamp beyond any canvas would shrink every transform to a point.
  if (m.M_src_w > kMaxCanvasSide || m.M_src_h > kMaxCanvasSide)
    throw std::runtime_error("manifest: bad paste-space stamp (M_src_w/M_src_h must be at most " +
                             std::to_string(kMaxCanvasSide) + ")");

  // Optional: the consumers of the template report their own fallback.
  readWhole(bundleMember(m.dir, "lip_template.v1.json"), m.lipTemplate);
  // readWhole's false is ignored, leaving lipTemplate empty when the template is absent; a short
  // read of an existing template still throws.
  return m;
}

}  // namespace le
