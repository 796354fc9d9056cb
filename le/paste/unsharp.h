// Unsharp-mask parameters of the paste, as a bundle's manifest carries them.
// Kept apart from the compositor so that the manifest record can embed it
// without pulling in the paste.
#pragma once

namespace le {

// The defaults are a manifest's values before it is loaded.
struct Unsharp {
  float amount = 1.3f;  // strength of the mask
  float sigma = 2.0f;   // Gaussian standard deviation, pixels; > 0
  int ksize = 13;       // Gaussian taps; odd
};

}  // namespace le
