// Frame sources: the frames of one bundle video, delivered one at a time and
// in order into a buffer the caller owns.
//
//   auto src = le::driver::openMp4(path, NT, W, H);   // packed RGB24
//   std::vector<uint8_t> rgb(src->frameBytes());
//   while (src->next(rgb.data())) { ... }
//   src->rewind();                                    // or seek(f), frame-exact
//
// A source never rescales, resamples or converts colour beyond the one
// conversion it is written for: a video whose geometry, frame count or pixel
// format disagrees with the manifest is refused with a std::runtime_error.
// A source is used by one thread at a time (the cursor's worker); only
// residentBytes() may be read from another thread while it decodes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "le/base/export.h"

namespace le::driver {

class Source {
 public:
  virtual ~Source() = default;
  virtual int NT() const = 0;
  virtual int W() const = 0;
  virtual int H() const = 0;
  // Bytes one next() writes: W x H x 3 unless the source says otherwise.
  virtual size_t frameBytes() const { return static_cast<size_t>(W()) * H() * 3; }
  // Writes the next frame; false when the stream has no more frames (then
  // rewind or seek before reading again).
  virtual bool next(uint8_t* out) = 0;
  // The next next() delivers frame 0.
  virtual void rewind() = 0;
  // The next next() delivers frame f, 0 <= f < NT.
  virtual void seek(int f) = 0;
  // A short description of the backend ("jpg/stb", "mp4/libavcodec ...").
  virtual std::string name() const = 0;
  // Estimate of the memory the source holds.
  virtual size_t residentBytes() const = 0;
};

// A directory of "frame_%06d.jpg" files, frames 0 .. NT-1, each W x H.
std::unique_ptr<Source> openJpgDir(const std::string& dir, int NT, int W, int H);

// An H.264/HEVC driver video decoded to packed RGB24 (from yuv420p or nv12).
std::unique_ptr<Source> openMp4(const std::string& path, int NT, int W, int H);

// A 4:4:4 HEVC warp-prior video of crop x crop frames, decoded to three planes
// R, G, B of half floats in 0 .. 1 (frameBytes = crop x crop x 6). The output
// buffer must be aligned for uint16_t.
std::unique_ptr<Source> openPriorHevc(const std::string& path, int NT, int crop);

}  // namespace le::driver

namespace le {

// An image file as packed RGB bytes, w x h x 3. Throws "decode failed: " + path.
LE_EXPORT std::vector<uint8_t> loadImageRGB(const std::string& path, int* w, int* h);

// Writes packed RGB bytes (row stride w x 3) as a PNG. Throws
// "png write failed: " + path.
LE_EXPORT void writePNG(const std::string& path, const uint8_t* rgb, int w, int h);

// "libavcodec MAJOR.MINOR.MICRO / <run-time configuration>": the libavcodec the
// library was built against and how the loaded one was configured.
LE_EXPORT std::string movieDecoderBuild();

}  // namespace le
