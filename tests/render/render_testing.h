// Forged bundles and ORT oracles shared by the renderer suites. The oracles
// read the bundle's raw member files and convert them here, so they share
// neither the library's half-float conversion nor its binding.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "le/base/ort.h"
#include "le/bundle/identity.h"
#include "le/bundle/manifest.h"

namespace le {
class Renderer;
}

namespace le::test {

inline constexpr size_t kKp = 63;
inline constexpr size_t kPooled = 65536;
inline constexpr size_t kFsRed = 262144;

// GridSampleFast against ORT's GridSample, with graph optimisations on one
// side only: a few float ulps on values of about 1.
inline constexpr float kRoundOff = 1e-5f;

// binary16 -> binary32, written out independently of the library.
float halfBits(uint16_t h);

// Frames `si` of a raw f16 member, `count` halves each, as floats.
std::vector<float> halfRows(const std::string& path, const std::vector<int>& si, size_t count);

struct Bundle {
  Manifest m;
  std::unique_ptr<Identity> id;
  explicit Bundle(const std::string& dir);
};

// A private copy of a forged bundle that a test may change.
std::string copyOf(const std::string& name);
// The tiny bundle without its lip template, made once per process: the
// director's own compose alpha, so that crops compare with the graph as it is.
const std::string& tinyWithoutLips();

// Per-frame renderer inputs: source indices and both keypoint blocks.
struct Frames {
  std::vector<int> si;
  std::vector<float> xs, xd;
  // Frame k alone.
  Frames at(size_t k) const;
};
// Drive rows of a bundle (lips parted in most of them, so the director's flow
// is not the identity).
Frames driveFrames(const Manifest& m, const std::vector<int>& rows);

using Feeds = std::vector<std::pair<std::string, std::pair<std::vector<float>*, std::vector<int64_t>>>>;

// An ORT session of a director and its output "rgb" for inputs given by name.
class Oracle {
 public:
  // The model file with plain session options (no custom domain).
  explicit Oracle(const std::string& modelPath);
  // Model bytes with the renderer's session options (one intra-op thread, all
  // optimisations, the "com.vantoral" domain registered).
  explicit Oracle(const std::vector<uint8_t>& model);
  std::vector<float> operator()(const Feeds& inputs) const;

 private:
  ort::Session session_;
};

// Oracle(modelPath)(inputs).
std::vector<float> oracle(const std::string& modelPath, const Feeds& inputs);

// The warp-prior director's inputs for frames f, read from a bundle with old
// member names (P.f16, pooled64.f16).
struct DirectorFeeds {
  std::vector<float> pooled, P, xd, xs;
  Feeds feeds;
  DirectorFeeds(const Bundle& b, const Frames& f);
  DirectorFeeds(const DirectorFeeds&) = delete;  // feeds point into this object
  DirectorFeeds& operator=(const DirectorFeeds&) = delete;
};

// The unmodified director `key` of b on frames f.
std::vector<float> directorOracle(const Bundle& b, const std::string& key, const Frames& f);

float maxAbsDiff(const float* a, const float* b, size_t n);

// A crop-64, batch-1 director whose warp prior passes an int8 convolution
// (com.vantoral.int8::Int8ConvVNNI) ahead of a standard GridSample; the grid
// is an identity grid shifted by the mean keypoint motion. With inCone the
// convolution's output joins "P_rgb" in the Concat "cone_stack" (a source
// cone the renderer hoists) and "rgb" is the sampled convolution; otherwise
// the convolution's output is sampled alone and there is no cone.
void writeInt8Director(const std::string& path, bool inCone);
// Writes a crop-S, batch-1 director: its graph's nodes and initializers, the
// inputs pooled64, P_rgb, kp_driving, kp_source and the output rgb declared,
// IR 8, opset 17 and any further opset imports (domain, version 1).
void writeDirector(const std::string& path, std::vector<uint8_t> graph, int64_t S,
                   const std::vector<const char*>& domains = {});

// Renders the drive rows one frame at a time and expects each crop of the
// (crop-64) director within round-off of the oracle.
void expectRendersLikeOracle(Renderer& r, const Bundle& b, const Oracle& oracle, const std::vector<int>& rows);

}  // namespace le::test
