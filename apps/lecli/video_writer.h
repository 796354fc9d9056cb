// Writes packed RGB frames as an H.264 MP4 through libavformat/libavcodec.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace lecli {

class VideoWriter {
 public:
  // Opens `path` for frames of w x h (both even) at `fps`. Throws on failure.
  VideoWriter(const std::string& path, int w, int h, int fps);
  ~VideoWriter();
  VideoWriter(const VideoWriter&) = delete;
  VideoWriter& operator=(const VideoWriter&) = delete;

  // One frame of w x h x 3 bytes, rows top to bottom.
  void write(const uint8_t* rgb);
  // Flushes the encoder and writes the trailer; called by the destructor too.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lecli
