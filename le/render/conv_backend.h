// The fp16 NEON convolution backend of the director: a hand-written kernel
// chain for one fixed graph topology (the fused m4b director), fed from the
// weights of the same model file.
//
// Only its acceptance test lives here on every platform: graphSupported reads
// the model's initializers (names, shapes, element types) and says whether the
// file is that topology. The kernels exist only in Arm builds; elsewhere
// create() refuses a graph that passes the test with a clear error, built()
// says so beforehand, and the renderer then stays on ORT.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace le {

class ConvBackend {
 public:
  virtual ~ConvBackend() = default;

  // True only for the fused m4b director topology the kernels implement.
  // Never throws: an unreadable or malformed model is simply not supported.
  static bool graphSupported(const std::string& modelPath);
  // Why graphSupported is false ("" when it is true). Throws only when the
  // model cannot be read or its bytes are malformed.
  static std::string refusalReason(const std::string& modelPath);

  // Whether this library carries the kernels at all; create() of an accepted
  // graph succeeds only when it does.
  static bool built();

  // The backend for the model at modelPath. Throws "le_conv: this graph is not
  // the fused m4b topology this kernel implements (<reason>) — use ORT for it"
  // for any other graph, and a "not built on this platform" error where the
  // kernels are not compiled in.
  static std::unique_ptr<ConvBackend> create(const std::string& modelPath, int threads);

  // Frames per render call.
  virtual int batch() const = 0;
  // n frames: per-frame f16 pooled rows (65536 halves) and f16 warp-prior
  // frames (3 x crop x crop halves), 21 x 3 keypoints per frame in each block;
  // writes n planar 3 x crop x crop float frames to out.
  virtual void render(const uint16_t* const* pooled, const uint16_t* const* P, const float* kpSource,
                      const float* kpDriving, int n, float* out) = 0;
};

}  // namespace le
