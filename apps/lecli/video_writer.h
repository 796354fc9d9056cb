// Writes packed RGB frames as an H.264 MP4 through libavformat/libavcodec.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace lecli {

class VideoWriter {
 public:
  // Opens `path` for frames of w x h (both even) at `fps`, with an AAC audio
  // track of mono samples at audioRate when audioRate > 0. Throws on failure.
  VideoWriter(const std::string& path, int w, int h, int fps, int audioRate = 0);
  ~VideoWriter();
  VideoWriter(const VideoWriter&) = delete;
  VideoWriter& operator=(const VideoWriter&) = delete;

  // One frame of w x h x 3 bytes, rows top to bottom.
  void write(const uint8_t* rgb);
  // The whole audio track (mono 16-bit samples at audioRate), starting at the
  // first video frame; call at most once.
  void writeAudio(const int16_t* samples, size_t n);
  // Flushes the encoder and writes the trailer; called by the destructor too.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lecli
