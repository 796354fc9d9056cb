// The audio-to-motion engine an utterance session drives, seen through its C
// family (le_a2x_* or le_motion_*). The session's engine worker is the only
// thread that calls it.
#pragma once
#include <memory>
#include <string>

namespace le {

class MotionEngine {
 public:
  virtual ~MotionEngine() = default;
  virtual void reset(int start, int direction, int wrap) = 0;
  virtual void setEager(int value) = 0;
  virtual void push(const float* samples, int count) = 0;
  virtual void finish() = 0;
  virtual int avail() = 0;
  // Up to maxFrames frames: driver index, base keypoints and predicted
  // keypoints (63 floats per frame each). Returns the frames written.
  virtual int pull(int* idx, float* base, float* out, int maxFrames) = 0;
  virtual int total() = 0;
  // The inference failure met by the calls since the last take, or empty. An
  // engine may report a failure this way while still returning the frames it
  // had ready; a failure it cannot report so is thrown instead.
  virtual std::string takeError() { return {}; }
};

// Creates the engine for a motion directory: the a2x engine when it holds the
// a2x encoder member, else the motion generator. Throws with the engine
// family's message on failure.
std::unique_ptr<MotionEngine> createMotionEngine(const std::string& motionDir, int threads, const std::string& ep);

// True when the motion directory holds the a2x encoder member.
bool motionDirIsA2x(const std::string& motionDir);

}  // namespace le
