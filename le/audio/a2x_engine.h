// The a2x streaming engine: 16 kHz speech in, one row of 21 keypoint offsets
// per video frame out, while the audio is still arriving.
//
//   audio ──frontend──▶ features (9216 per frame, half-rounded)
//         ──encoder (banded attention, batches of ≤ 64)──▶ context rows
//         ──decoder (one autoregressive step per frame)──▶ delta rows
//
// Frames exist only as far as the frame horizon allows, which moves in whole
// blocks of 8 frames while audio is live, so the rows a caller pulls do not
// depend on how it cut the audio into pushes. Computation is lazy: avail and
// pull extend the decoded frames as far as they are asked to.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "le/audio/a2x_runtime.h"

namespace le::a2x {

// What has been computed of one run over audio, from frame 0. While live the
// rows nothing will read again are dropped from the front of each buffer;
// each base is the frame its buffer's first row belongs to.
struct Track {
  std::vector<float> feat;   // kFeat per featurised frame, from featBase
  int64_t featBase = 0;
  int64_t windowStart = 0;   // legacy frontend: first frame of the next 8 s window
  int64_t boundary = 0;      // legacy frontend, live: the last block boundary featurised at
  int64_t featurised = 0;
  std::vector<float> ctx;    // h per encoded frame, from ctxBase
  int64_t ctxBase = 0;
  std::vector<float> wn;     // one per encoded frame with a width output, from outBase
  int64_t encoded = 0;
  std::vector<float> prev;   // decoder: last output m (63) and hidden state (h)
  std::vector<float> hid;
  std::vector<float> deltas;  // 63 per produced frame, from outBase
  int64_t outBase = 0;
  int64_t produced = 0;
};

class Engine {
 public:
  // Builds the engine over the bundle (directory or container) at `bundle`
  // with `threads` resolved as the C call documents. Throws with the message
  // the C call reports after "le_a2x_create: ".
  Engine(const std::string& bundle, int threads);

  void push(const float* samples, int count);
  void finish() { finished_ = true; }
  // Frames ready to pull; `err` receives an inference failure, if any.
  int avail(std::string& err);
  // Writes up to `max` frames (wn may be null); returns how many.
  int pull(int* idx, float* base, float* out, float* wn, int max, std::string& err);
  void reset(int start, int direction, int wrap);
  int64_t total() const;
  bool width() const { return width_; }
  int nt() const { return nt_; }
  void setEager(int v) { eager_ = v; }
  // Whole clip from the primed (or zero) decoder state: frames written, or -2
  // when they would exceed `max`. wn, when given, receives the width values.
  int deltas(const float* samples, int count, float* out, float* wn, int max);

  // The frame horizon: how many frames may exist for the audio so far.
  int64_t horizon() const;
  // Bytes of audio, features and rows held for the current utterance.
  size_t heldBytes() const;

 private:
  int64_t liveFrames() const;   // F: frames of the whole blocks pushed
  int64_t audioFrames() const;  // frames the encoder may reach: F live, ceil(S / 640) finished
  int64_t driverIndex(int64_t t) const;
  Track freshTrack() const;
  void extend(int64_t target);
  bool tryExtend(int64_t target, std::string& err);
  // `audio` holds samples [audioBase, samples) of the run.
  void featuriseLegacy(Track& tr, const float* audio, int64_t audioBase, int64_t samples, bool live,
                       int64_t need) const;
  void featuriseWindow(int64_t need);
  void encode(Track& tr, int64_t target, int64_t frames) const;
  void decode(Track& tr, int64_t target) const;
  void prime(int frames);
  // Drops audio, features and rows that no window, band or pull reaches again.
  void trim();

  // Inference.
  ort::Env env_;
  ort::SessionOptions opts_;
  ort::MemoryInfo mem_;
  Features features_;  // shared, not owned
  ort::Session enc_, dec_;

  // Geometry of the bundle's models.
  int h_ = 256, window_ = 0, left_ = 0, nt_ = 0;
  int leftCtx_ = 0, rightCtx_ = 0;
  int lookahead_ = 12;
  bool shortWindow_ = false;
  int baseLookahead_ = 12;
  std::vector<float> pos_, mean_, scale_, xs_;
  std::string ctxName_, wnName_;
  bool width_ = false;

  // Audio and the driver walk.
  std::vector<float> audio_;  // samples [audioBase_, samples_)
  int64_t audioBase_ = 0, samples_ = 0;
  bool finished_ = false;
  int64_t pulled_ = 0;
  int64_t start_ = 0;
  int dir_ = 1;
  int wrap_ = 1;
  int eager_ = -1;

  Track track_;
  std::vector<float> primedPrev_, primedHid_;
  std::vector<float> clipWn_;
};

}  // namespace le::a2x
