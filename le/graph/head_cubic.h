// The head's cubic x2 upsampling, rewritten at load time into Pad (edge, 2),
// a depthwise 5 x 5 Conv with one output channel per (channel, row phase,
// column phase), and DepthToSpace (2, CRD): the same filter to float round-off,
// made of operators every execution provider runs fast.
#pragma once
#include <cstdint>
#include <vector>

#include "le/base/export.h"

namespace le {

// The 4 cubic-convolution weights for fraction t and coefficient a, at the
// distances t + 1, t, 1 - t, 2 - t, in double precision and normalised to sum 1.
LE_EXPORT void hcTaps(double t, double a, double taps[4]);

// Rewrites the graph's one cubic x2 Resize (half_pixel, scales 1, 1, 2, 2, read
// by exactly one Conv as its data input) in place. Returns 1 when it applied; 0
// leaves the model untouched (no such Resize, more than one, or no usable Conv
// to take the channel count from). Malformed bytes throw the wire errors.
LE_EXPORT int rewriteHeadCubicResize(std::vector<uint8_t>& model);

}  // namespace le
