// The motion generator: pushed speech in, per video frame the source frame to
// render against, its own keypoints and the driven keypoints out.
//
//   audio ─(one speech window per 5 frames)─▶ log bands ─student─▶ 20 x 1024
//         ─▶ 5 condition rows (speech, emotion, eyes, character)
//         ─(one motion chunk per 70 frames, 80 long)─▶ motion rows, cross-faded
//           over the 10 frames chunks share, pose smoothed over 3 frames
//         ─(per pulled frame)─▶ lip expression onto the source record's
//           keypoints ─stitch─▶ offset onto the driver frame's keypoints
//
// Work is lazy: avail and pull run whatever the audio so far allows. Before
// the audio is finished a frame is released only once no later window or
// chunk can change it, unless eager mode releases provisional frames early.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "le/audio/motion_members.h"
#include "le/audio/motion_pose.h"
#include "le/audio/motion_bands.h"
#include "le/base/ort.h"

namespace le::motion {

class Engine {
 public:
  // Loads the motion directory and opens the three networks. threads <= 0
  // means the pool's budget; ep "" is the CPU provider, "coreml[:cpu|gpu|ane]"
  // CoreML (back to the CPU, logged, where it cannot be had). Throws
  // std::runtime_error with the text the C call reports after
  // "le_motion_create: ".
  Engine(const std::string& dir, int threads, const std::string& ep);
  ~Engine();

  void push(const float* samples, int count);
  bool finished() const { return finished_; }
  void finish();
  int64_t total() const { return total_; }
  int nt() const { return m_.nt; }
  void setEager(int n) { eager_ = n; }
  void reset(int start, int direction, int loop);

  // Frames ready to pull now. Runs what the audio allows; throws inference
  // failures (nothing half-done is kept).
  int64_t avail();
  // Up to max frames: source index (idx may be null), the driver frame's
  // keypoints and the driven keypoints, 63 floats each. All or nothing: on a
  // throw no frame counts as pulled.
  int pull(int* idx, float* xs, float* xd, int max);

 private:
  struct Net;
  struct Provisional {
    bool active = false;
    size_t condRows = 0;
    int64_t window = 0;
    int64_t chunks = 0;
    size_t rows = 0;
    std::vector<float> lastRows;  // the rows a chunk may cross-fade
    int64_t limit = 0;            // frames pulls may read
  };

  size_t condRows() const { return cond_.size() / kCond; }
  size_t motionRows() const { return rows_.size() / kRow; }
  int64_t coveredFrames() const;
  void advance();
  void runWindow();
  void runChunk();
  void smoothPose(size_t first, size_t last);
  void freeze();
  void eagerAdvance(int64_t covered);
  void withdraw();
  int lead() const;
  int64_t settledLimit() const;
  int64_t ready() const;
  void motionRow(int64_t f, float* out) const;
  void dump(const char* name, const float* data, size_t count, bool append = false);

  Members m_;
  float gain_ = 1.0f;
  std::vector<float> initRow_;  // the character's record as a motion row
  std::unique_ptr<Net> net_;
  LogBands bands_;

  std::vector<float> audio_;
  bool finished_ = false;
  int64_t total_ = -1;
  int64_t nextWindow_ = 0;
  std::vector<float> cond_;
  std::vector<float> rows_;
  int64_t chunks_ = 0;
  bool frozen_ = false;
  int64_t pulled_ = 0;
  Walk walk_;
  int eager_ = 0;
  Provisional prov_;
  int64_t eagerCovered_ = 0;
  double latencyMs_ = 0.0;  // what one advance costs, smoothed
  std::vector<float> ref_;  // reference expression, empty until the first frame
  std::string dumpDir_;
  bool dumpedWindow_ = false, dumpedChunk_ = false, dumpedFrames_ = false, dumpWarned_ = false;

  // Working buffers, reused across calls.
  std::vector<float> segment_, mel_, feat_, aud_, kpIn_, xs_, xd_;
};

}  // namespace le::motion
