/*
 * Gives the renderer per-source-frame views of a bundle's identity data and loads its drive
 * arrays. The constructor first validates which warp prior the bundle can supply. It then
 * memory-maps pooled64.f16, maps P.f16 or records a prior video path, maps fs_red.f16 when
 * present, and reads and rescales M.f32. Frame accessors check the index and return pointers into
 * those buffers; with only a video prior, P and walkP pull frames through a DriverCursor opened on
 * first use. Each member's size is checked against the manifest's counts before it is mapped or
 * allocated.
 */
#include "le/bundle/identity.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "le/base/log.h"
#include "le/bundle/resolve.h"
#include "le/driver/cursor.h"

namespace le {
namespace {

constexpr size_t kPooledHalves = 65536;
constexpr size_t kFsRedHalves = 262144;
constexpr size_t kKpFloats = 63;

// a x b, or "size mismatch " + path when no file could hold that many bytes
// (a manifest with absurd counts must not wrap around to a small size).
size_t bytesFor(const std::string& path, std::initializer_list<size_t> factors) {
  // Multiplies with overflow detection: nt 10 with {nt, kPooledHalves, 2} gives 1,310,720 bytes,
  // while counts whose product exceeds size_t throw instead of wrapping.
  size_t n = 1;
  for (size_t f : factors)
    if (__builtin_mul_overflow(n, f, &n)) throw std::runtime_error("size mismatch " + path);
  return n;
}

class Fd {
 public:
  // Non-blocking: a FIFO named like a member is refused by the size check
  // rather than waited on.
  explicit Fd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
  }
  // Closes on every path, including when a size check throws after the open.
  ~Fd() { ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Whether the file is exactly `expected` bytes. Anything but a regular file
// (a directory named like a member) never is.
bool sizeIs(int fd, size_t expected) {
  struct stat st;
  // Compares the size fstat reports; the file's contents are not read here.
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == expected;
}

// Reads manifest.json afresh on each call.
std::string manifestText(const Manifest& m) { return readFile(bundleMember(m.dir, "manifest.json")); }

}  // namespace

Mapping::~Mapping() {
  if (addr_) ::munmap(const_cast<void*>(addr_), len_);
}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    // The current mapping is released before taking over the other's, and the source is left empty
    // so its destructor unmaps nothing.
    if (addr_) ::munmap(const_cast<void*>(addr_), len_);
    addr_ = o.addr_;
    len_ = o.len_;
    o.addr_ = nullptr;
    o.len_ = 0;
  }
  return *this;
}

Mapping mapFile(const std::string& path, size_t expected) {
  Fd fd(path);
  if (!sizeIs(fd.get(), expected)) throw std::runtime_error("size mismatch " + path);
  // The size is checked first so the mapping covers exactly the file; closing the descriptor when
  // Fd goes out of scope leaves the mapping valid.
  void* p = ::mmap(nullptr, expected, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (p == MAP_FAILED) throw std::runtime_error("mmap failed " + path);
  return Mapping(p, expected);
}

template <class T>
std::vector<T> readRaw(const std::string& path, size_t count) {
  Fd fd(path);
  const size_t bytes = bytesFor(path, {count, sizeof(T)});
  // The size is checked before anything is allocated, so a count nobody's
  // file can back never reserves memory.
  if (!sizeIs(fd.get(), bytes)) throw std::runtime_error("size mismatch " + path);
  std::vector<T> out(count);
  auto* dst = reinterpret_cast<char*>(out.data());
  size_t got = 0;
  while (got < bytes) {
    // read may return fewer bytes than asked, so the loop continues until all bytes arrive,
    // retrying on EINTR and stopping at end of file or on error.
    const ssize_t n = ::read(fd.get(), dst + got, bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  char extra;
  // A short read, or one more byte past the expected end, means the file's size no longer matches
  // what fstat reported.
  if (got != bytes || ::read(fd.get(), &extra, 1) != 0) throw std::runtime_error("size mismatch " + path);
  return out;
}

// The template is defined in this file, so the element types used elsewhere are instantiated here.
template std::vector<float> readRaw<float>(const std::string&, size_t);
template std::vector<int32_t> readRaw<int32_t>(const std::string&, size_t);

void ensureIdentityMembers(const Manifest& m) {
  const std::string text = manifestText(m);
  // The raw prior's name defaults to P.f16 unless the manifest's P_rgb names another file.
  std::string prior = "P.f16";
  if (optStr(text, "P_rgb", prior)) checkManifestMember("P_rgb", prior);

  const bool haveP = canOpen(resolveMember(m.dir, "P.f16"));
  const bool haveFs = canOpen(resolveMember(m.dir, "fs_red.f16"));
  // Refused only when the renamed prior exists but neither P.f16 nor fs_red.f16 does, because the
  // constructor maps by the fixed names.
  if (prior != "P.f16" && canOpen(resolveMember(m.dir, prior)) && !haveP && !haveFs)
    throw std::runtime_error(
        "this bundle's manifest names its raw warp prior '" + prior +
        "' (P_rgb) but le::Identity maps the welded name P.f16 and would find nothing — it maps NOTHING silently and "
        "Identity::P(si) is then an offset from a null pointer. REFUSING rather than rendering off a prior nothing "
        "will read.");
  // Either raw member is enough; only a bundle with neither must supply a P_hevc video.
  if (haveP || haveFs) return;

  std::string video;
  const bool namesVideo = optStr(text, "P_hevc", video);
  if (namesVideo) checkManifestMember("P_hevc", video);
  if (!namesVideo)
    throw std::runtime_error("this bundle carries neither " + prior +
                             " nor fs_red.f16, and its manifest names no P_hevc member to play one from — the renderer "
                             "has no warp prior and le::Identity would hand it a null pointer. REFUSING to create a "
                             "session.");
  const std::string path = resolveMember(m.dir, video);
  if (!canOpen(path))
    throw std::runtime_error("this bundle's manifest names P_hevc '" + video + "' and the file is not there (" + path +
                             ") — the renderer has no warp prior. REFUSING to create a session.");
}

Identity::Identity(const Manifest& m) : NT(m.NT), crop(m.crop), manifest_(m) {
  ensureIdentityMembers(m);
  const size_t nt = static_cast<size_t>(NT), side = static_cast<size_t>(crop);

  const std::string pooled = bundleMember(m.dir, "pooled64.f16");
  // Each frame holds kPooledHalves 16-bit values of two bytes each.
  pooled_ = mapFile(pooled, bytesFor(pooled, {nt, kPooledHalves, 2}));

  const std::string p = bundleMember(m.dir, "P.f16");
  const std::string fs = bundleMember(m.dir, "fs_red.f16");
  if (canOpen(p)) {
    // Six bytes per pixel, or three 16-bit values, matching the 3 · crop · crop stride that P(i)
    // uses.
    P_ = mapFile(p, bytesFor(p, {nt, side, side, 6}));
  } else if (!canOpen(fs)) {
    std::string video = "P_hevc.mov";
    if (optStr(manifestText(m), "P_hevc", video)) checkManifestMember("P_hevc", video);
    const std::string path = bundleMember(m.dir, video);
    if (canOpen(path)) priorVideo_ = path;
  }
  // fs_red.f16 is mapped whenever it is present, whether or not P came from P.f16.
  if (canOpen(fs)) fsRed_ = mapFile(fs, bytesFor(fs, {nt, kFsRedHalves, 2}));

  const std::string mPath = bundleMember(m.dir, "M.f32");
  // The count is nt · 6 floats; bytesFor only guards the multiplication here.
  M_ = readRaw<float>(mPath, bytesFor(mPath, {nt, 6}));
  // Runs after the read, so each frame's M is expressed in the manifest's W × H space.
  rescaleM(m);
}

Identity::~Identity() {
  // Logs only if the prior cursor was ever opened.
  if (prior_) logf("[le-prior] closed: %ld source seek(s) over the session (%s)\n", prior_->seeks(), prior_->name.c_str());
}

void Identity::rescaleM(const Manifest& m) {
  if (m.M_src_w <= 0 || m.M_src_h <= 0)
    throw std::runtime_error(
        "le::Identity: manifest carries no paste-space stamp (M_src_w/M_src_h) — refusing to paste M without knowing "
        "the space it was authored in");
  // No rescale is needed when M was authored in the target space.
  if (m.M_src_w == m.W && m.M_src_h == m.H) return;
  const double sx = static_cast<double>(m.W) / m.M_src_w;
  const double sy = static_cast<double>(m.H) / m.M_src_h;
  // With M_src_w 1920 and W 960, sx is 0.5: the first three values of each six-float frame are
  // scaled by sx and the last three by sy.
  for (size_t f = 0; f + 6 <= M_.size(); f += 6) {
    for (int k = 0; k < 3; ++k) M_[f + k] = static_cast<float>(static_cast<double>(M_[f + k]) * sx);
    for (int k = 3; k < 6; ++k) M_[f + k] = static_cast<float>(static_cast<double>(M_[f + k]) * sy);
  }
}

void Identity::checkFrame(int i) const {
  // A wrong index would read another frame's bytes or past the mapping.
  if (i < 0 || i >= NT)
    throw std::out_of_range("le::Identity: source frame " + std::to_string(i) + " outside [0," + std::to_string(NT) +
                            ")");
}

const uint16_t* Identity::P(int i) const {
  checkFrame(i);
  // Frame i starts 3 · crop · crop halves into the mapping; without P.f16, the frame is pulled
  // from the prior video instead.
  if (P_.data()) return static_cast<const uint16_t*>(P_.data()) + static_cast<size_t>(i) * 3 * crop * crop;
  int got = -1;
  return reinterpret_cast<const uint16_t*>(prior().pullAt(i, &got));
}

const uint16_t* Identity::pooled64(int i) const {
  checkFrame(i);
  return static_cast<const uint16_t*>(pooled_.data()) + static_cast<size_t>(i) * kPooledHalves;
}

const uint16_t* Identity::fsRed(int i) const {
  checkFrame(i);
  // Returns null when the bundle has no fs_red.f16, so callers must check.
  if (!fsRed_.data()) return nullptr;
  return static_cast<const uint16_t*>(fsRed_.data()) + static_cast<size_t>(i) * kFsRedHalves;
}

const float* Identity::M(int i) const {
  checkFrame(i);
  return M_.data() + static_cast<size_t>(i) * 6;
}

void Identity::walkP(int i) const {
  if (!priorFromVideo()) return;
  // Serialises walks of the shared cursor across threads.
  std::lock_guard<std::mutex> hold(priorUse_);
  int got = -1;
  prior().pullAt(i, &got);
}

DriverCursor& Identity::prior() const {
  // If openPrior throws, call_once is not marked done, so the next call tries again.
  std::call_once(priorOnce_, [this] { prior_ = DriverCursor::openPrior(manifest_, 2, 11); });
  return *prior_;
}

bool Identity::priorFailed() const {
  if (!priorFromVideo()) return false;
  try {
    // A failure to open the cursor also counts as failed, because prior() rethrows it here.
    return prior().failed();
  } catch (const std::exception&) {
    return true;
  }
}

std::string Identity::priorBackend() const {
  if (P_.data()) return "mmap P.f16";
  if (priorFromVideo()) return prior().name;
  return "none";
}

// Returns zero when the prior does not come from video, without opening the cursor; priorSeeks
// below works the same way.
size_t Identity::priorResidentBytes() const { return priorFromVideo() ? prior().residentBytes() : 0; }

long Identity::priorSeeks() const { return priorFromVideo() ? prior().seeks() : 0; }

Drive loadDrive(const Manifest& m) {
  Drive d;
  d.frames = m.frames;
  // A negative frame count is refused before it can become a huge size_t row count.
  if (d.frames < 0) throw std::runtime_error("drive: frames " + std::to_string(d.frames) + " is negative");
  const size_t rows = static_cast<size_t>(d.frames);
  const std::string xs = bundleMember(m.dir, "drive/xs.f32");
  d.xs = readRaw<float>(xs, bytesFor(xs, {rows, kKpFloats}));
  const std::string xd = bundleMember(m.dir, "drive/xd.f32");
  d.xd = readRaw<float>(xd, bytesFor(xd, {rows, kKpFloats}));
  // One int32 per row: the source frame that each drive row uses.
  d.si = readRaw<int32_t>(bundleMember(m.dir, "drive/si.i32"), rows);
  // Each index is checked against NT at load time, before any row is used.
  for (int32_t s : d.si)
    if (s < 0 || s >= m.NT) throw std::runtime_error("drive: si out of range");
  return d;
}

}  // namespace le
