// Unsharp-mask parameters of the paste, as a bundle's manifest carries them.
// Kept apart from the compositor so that the manifest record can embed it
// without pulling in the paste.
#pragma once

namespace le {

struct Unsharp {
  float amount = 0.0f;  // strength of the mask
  float sigma = 0.0f;   // Gaussian standard deviation, pixels; > 0
  int ksize = 1;        // Gaussian taps; odd
};

}  // namespace le
