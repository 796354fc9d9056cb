// The fca delta engine: a whole clip of speech in, one keypoint delta row per
// video frame out, in one call. An audio encoder turns overlapping 8 s windows
// into per-frame hidden states; the frames' features are centred on the
// running mean of the voiced frames so far, and a small autoregressive head
// maps a window of them (plus its previous row and a recurrent state) to each
// delta row. Nothing carries over between calls: every clip starts from
// silence.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "le/base/ort.h"

namespace le::fca {

inline constexpr int kHop = 640;                // samples per output frame
inline constexpr int kWindow = 128000;          // samples per encoder run
inline constexpr int kWindowFrames = 200;
inline constexpr int kStep = 64000;             // samples between encoder runs
inline constexpr int kStepFrames = 100;
inline constexpr int kFirstKept = 50;           // later windows never give frames before this
inline constexpr int kFeat = 768;
inline constexpr int kLayers[] = {4, 5, 6, 7, 8, 9};
inline constexpr int kMinLayers = 10;           // the encoder must report layers 0..9 at least
inline constexpr int kOffs[] = {-1, 0, 1, 2, 3, 4, 5};
inline constexpr int kCond = 7 * kFeat;
inline constexpr int kRow = 63;                 // one delta row: 21 keypoints x 3
inline constexpr int kState = 384;
inline constexpr double kPercentile = 0.2;
inline constexpr int kWarmup = 6;               // frames 0..kWarmup use threshold 0

// Output frames of n samples: ceil(n / 640), 0 for n <= 0.
int64_t frameCount(int64_t n);

// The voiced-mean centring, in place over f rows of kFeat floats: frame i is
// counted as voiced when its norm exceeds the 0.2 percentile of the norms of
// frames 0..i (0 for the first seven frames), and every frame loses the mean
// of the voiced frames up to and including itself.
void centreOnVoicedMean(float* feats, int64_t f);

class Engine {
 public:
  // Opens the encoder and head graphs; `threads` < 1 takes the pool's budget.
  // Throws the runtime's error when either cannot be loaded, or a message
  // naming the graph and the tensor it lacks.
  Engine(const std::string& encoderPath, const std::string& headPath, int threads);

  // Writes frameCount(n) rows of kRow floats into out for n >= 1 samples of
  // mono audio and returns that count.
  int64_t deltas(const float* pcm, int64_t n, float* out);

 private:
  void encode(const float* pcm, int64_t n, int64_t frames, float* feats);
  void runHead(const float* feats, int64_t frames, float* out);

  // Declared in construction order: destroyed in reverse.
  ort::Env env_;
  ort::SessionOptions opts_;
  ort::Session encoder_;
  ort::Session head_;
  ort::MemoryInfo mem_;
};

}  // namespace le::fca
