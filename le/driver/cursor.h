// DriverCursor: frames of a video by index, decoded ahead of use on a worker
// thread.
//
// The worker keeps `lookAhead` frames decoded beyond the consumer and the
// last `history` + 1 delivered frames behind it, so the usual patterns (the
// next frame, or one just delivered) never wait for the decoder and never seek
// the source. Any other index makes the worker reposition the source (a
// counted seek). Reading past the last frame wraps to frame 0 through a
// rewind, which is not counted as a seek.
//
//   auto cur = le::DriverCursor::open(manifest, 2, 11);
//   int f;
//   const uint8_t* rgb = cur->pullAt(si, &f);   // valid until the next call
//
// Errors of the source are sticky: after the first one every pull and seek
// throws that same message until the cursor is destroyed. The public calls are
// serialised by the cursor; destroying it stops and joins the worker.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "le/driver/source.h"

namespace le {

struct Manifest;

class DriverCursor {
 public:
  DriverCursor(std::unique_ptr<driver::Source> source, int lookAhead, int history);
  ~DriverCursor();
  DriverCursor(const DriverCursor&) = delete;
  DriverCursor& operator=(const DriverCursor&) = delete;

  static std::unique_ptr<DriverCursor> over(std::unique_ptr<driver::Source> source, int lookAhead, int history);
  // The bundle's driver video: the populated JPEG frame directory, or the
  // video member (LE_DRIVER_PREFER_MP4=1 prefers the video when both exist).
  static std::unique_ptr<DriverCursor> open(const Manifest& m, int lookAhead, int history);
  // The bundle's warp-prior video (crop x crop frames of planar half floats).
  static std::unique_ptr<DriverCursor> openPrior(const Manifest& m, int lookAhead, int history);

  // The next frame after the last one delivered (frame 0 first).
  int pull(uint8_t* out);
  const uint8_t* pull(int* frame);
  // As pull, but the caller may modify the frame in place; it is then never
  // served again from history.
  uint8_t* pullMut(int* frame);

  // Frame i, 0 <= i < NT.
  int pullAt(int i, uint8_t* out);
  const uint8_t* pullAt(int i, int* frame);
  uint8_t* pullMutAt(int i, int* frame);

  // Makes frame i the next one pull delivers.
  void seek(int i);
  int position() const;
  // Source seeks requested so far (history and look-ahead hits are free).
  long seeks() const;
  // Whether the source has failed: every later pull and seek throws.
  bool failed() const;
  // Ring bytes plus the source's own estimate.
  size_t residentBytes() const;

  const int NT, W, H;
  const size_t frameBytes;
  const std::string name;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace le
