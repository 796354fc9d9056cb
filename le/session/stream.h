// The stream session behind le_stream: a whole clip of speech rendered in one
// call. It owns a rendering context and an fca engine; a run turns the audio
// into delta rows, drives the driver frames' own keypoints with them, renders
// on a thread of its own and pastes on the caller's thread through a ring of
// four crops, handing each finished frame to the host in order.
#pragma once
#include <cstdint>
#include <vector>

#include "le/le.h"

namespace le::stream {

inline constexpr int kSlots = 4;  // crops that may wait between render and paste
inline constexpr int kKp = 63;

// One output frame's driver frame and keypoints.
struct Schedule {
  std::vector<int> source;     // driver frame of output j
  std::vector<float> xs, xd;   // count x 63: source and driven keypoints
  int count() const { return static_cast<int>(source.size()); }
};

// The keypoints of frames rows of deltas: audio frame i drives driver frame
// i mod NT (0 when NT <= 1) and becomes output i - leadIn once i >= leadIn.
Schedule schedule(const float* targets, int NT, const float* deltas, int frames, int leadIn, float gain);

}  // namespace le::stream

struct le_stream {
  ~le_stream();  // the engine, then the context

  le_ctx* ctx = nullptr;
  le_fca* engine = nullptr;
  std::vector<float> targets;  // NT x 63, the driver frames' own keypoints
  int NT = 0;
  int width = 0, height = 0;
  int crop = 0;
  int leadIn = 0;
  float gain = 1.0f;
};
