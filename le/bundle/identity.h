// The identity of an avatar: per-source-frame tables mapped read-only from the
// bundle (warp prior, pooled features, synthesised features) and the paste
// transforms brought into the canvas's pixel space; and the idle-loop drive
// tables.
//
//   le::Identity id(manifest);          // throws naming the member at fault
//   const uint16_t* p = id.P(si);       // 3 x crop x crop halves, planar RGB
//   const float* M = id.M(si);          // 2x3, row-major, canvas pixels
//   le::Drive d = le::loadDrive(manifest);
//
// Every member must hold exactly the bytes its shape says; a member with
// trailing bytes is refused. After construction all reads are lock-free,
// except the warp prior of bundles that carry it as a video, which is decoded
// through a cursor opened on first use and serialised by that cursor.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "le/bundle/manifest.h"

namespace le {

class DriverCursor;

// A read-only private mapping of a whole file, unmapped on destruction.
class Mapping {
 public:
  Mapping() = default;
  Mapping(const void* addr, size_t len) : addr_(addr), len_(len) {}
  ~Mapping();
  Mapping(Mapping&& o) noexcept : addr_(o.addr_), len_(o.len_) { o.addr_ = nullptr, o.len_ = 0; }
  Mapping& operator=(Mapping&& o) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  const void* data() const { return addr_; }
  size_t size() const { return len_; }

 private:
  const void* addr_ = nullptr;
  size_t len_ = 0;
};

// Maps the file at `path`, which must be exactly `expected` bytes. Throws
// "cannot open " + path, "size mismatch " + path or "mmap failed " + path.
Mapping mapFile(const std::string& path, size_t expected);

// Exactly `count` values of T from the raw little-endian file at `path`, which
// holds nothing after them. Throws "cannot open " + path or
// "size mismatch " + path. Instantiated for float and int32_t.
template <class T>
std::vector<T> readRaw(const std::string& path, size_t count);

// Refuses a bundle that carries no usable warp prior (a mapped "P.f16" or
// "fs_red.f16", or the video the manifest names as "P_hevc"), with a message
// that says which member is missing.
void ensureIdentityMembers(const Manifest& m);

class Identity {
 public:
  explicit Identity(const Manifest& m);
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  // Warp prior of source frame i: 3 x crop x crop halves. From the mapping,
  // or decoded through the prior cursor, then valid until that cursor
  // delivers again (from any thread).
  const uint16_t* P(int i) const;
  // Hands use() the warp prior of source frame i and keeps it valid until
  // use() returns: a played prior is held against every other readP and
  // walkP meanwhile, so two readers (a renderer's prefetch thread and a
  // second renderer) never see a frame overwritten under them.
  template <class Use>
  void readP(int i, Use&& use) const {
    if (P_.data()) {
      use(P(i));
      return;
    }
    std::lock_guard<std::mutex> hold(priorUse_);
    use(P(i));
  }
  const uint16_t* pooled64(int i) const;  // 65536 halves
  const uint16_t* fsRed(int i) const;     // 262144 halves; null without "fs_red.f16"
  const float* M(int i) const;            // 6 floats

  // With the prior played from video, moves the cursor to frame i so the
  // look-ahead runs where rendering is about to read; otherwise nothing.
  void walkP(int i) const;
  // The prior cursor, opened once on the first call from any thread.
  DriverCursor& prior() const;
  // With the prior played from video: whether that video has failed for good
  // (it could not be opened, or its cursor failed).
  bool priorFailed() const;
  // "mmap P.f16", the prior cursor's source name, or "none".
  std::string priorBackend() const;
  size_t priorResidentBytes() const;
  long priorSeeks() const;

  // Scales M from the paste-space stamp's canvas to the manifest's canvas.
  void rescaleM(const Manifest& m);

  const int32_t NT;
  const int32_t crop;

 private:
  void checkFrame(int i) const;
  bool priorFromVideo() const { return !priorVideo_.empty(); }

  Mapping pooled_, P_, fsRed_;
  std::vector<float> M_;
  std::string priorVideo_;
  Manifest manifest_;
  mutable std::once_flag priorOnce_;
  mutable std::unique_ptr<DriverCursor> prior_;
  mutable std::mutex priorUse_;  // a played prior frame's readers, one at a time
};

struct Drive {
  std::vector<float> xs;   // frames x 63: source keypoints
  std::vector<float> xd;   // frames x 63: driven keypoints
  std::vector<int32_t> si; // frames: source frame of each drive frame, 0 <= si < NT
  int32_t frames = 0;
};

// Reads "drive/xs.f32", "drive/xd.f32" and "drive/si.i32" (or their
// "idle_loop/" names), each exactly `frames` rows. Throws the errors of
// readRaw, or "drive: si out of range".
Drive loadDrive(const Manifest& m);

}  // namespace le
