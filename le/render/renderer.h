// The director renderer: keypoints in, square face crops out.
//
//   le::Renderer r(manifest, identity, "b4", 0, "");     // ORT CPU, pool-sized
//   const float* rgb = r.render(si, kpSource, kpDriving, n);
//   // rgb: r.batch() frames of 3 x crop x crop floats, planar R, G, B
//
// Construction picks the execution provider, edits the director graph in
// memory (the load-time rewrites, under their environment switches), checks
// the graph against the host keypoint contract (21 rows per frame) and binds
// every input and output buffer to the session once. render() only copies one
// batch of per-frame inputs into those buffers and runs the session.
//
// Environment, read at construction: LE_CONV_BACKEND ("neon" with an empty
// ep), LE_ORT_SPIN ("1..." keeps intra-op spinning on), LE_ORT_PROFILE (file
// prefix of an ORT profile), LE_GS_FAST ("0..." registers no custom domain and
// refuses graphs that carry GridSampleFast), LE_GS_REWRITE ("0..." keeps
// standard GridSample nodes as they are), LE_WARP_NODE (set, non-empty and
// not "0...": the warp block becomes one WarpDirector node).
//
// Batch-1 directors on the CPU provider usually lose their source cone (the
// part that depends only on the warp prior) to a separate session that a
// prefetch thread runs one source frame ahead, into a two-slot ring; render()
// then runs only the per-frame rest. A failure of that cone is permanent:
// every later render() throws it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace le {

struct Manifest;
class Identity;

class Renderer {
 public:
  // model: the model key; the director is m.modelPath(model). threads: intra-op
  // threads, < 1 means pool::threads(). ep: "" (ORT CPU), "neon" (the fp16
  // NEON backend when the graph is the one it implements, else ORT CPU with a
  // log line), "coreml[:cpu|:gpu|:ane]" (ORT's CoreML provider; retried once
  // on the CPU provider when the session cannot be built). Any other ep
  // throws. `id` must outlive the renderer.
  Renderer(const Manifest& m, const Identity& id, const std::string& model, int threads, const std::string& ep);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // n frames (1 <= n <= batch(), else "render: bad n"): si holds n source-frame
  // indices, kpSource and kpDriving n x 21 x 3 floats each. Returns batch()
  // frames of 3 x crop x crop floats; frames n .. batch()-1 repeat frame n-1.
  // The buffer is overwritten by the next call and freed with the renderer.
  // One thread at a time.
  const float* render(const int* si, const float* kpSource, const float* kpDriving, int n);

  // Asks the source-cone prefetch for source frame si ahead of a render of
  // it (a caller that knows where the next renders start, e.g. before a first
  // speech frame). Does nothing without the hoist, while the prefetch is busy
  // or when the frame's cone is already held. Same thread as render().
  void prefetch(int si);

  int batch() const;
  // True when the source cone is hoisted: a batch-1 director on the CPU
  // provider whose cone runs per source frame on the prefetch thread.
  bool hoisted() const;
  // "cpu", "neon", or the CoreML ep string as passed.
  const char* ep() const;
  // "neon" when the NEON backend renders, otherwise "ort".
  const char* backend() const;
  // Free text about the director in use; empty for every backend built here.
  const char* directorNote() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Where the CoreML provider keeps compiled models of a bundle:
// dir + "/.coreml_cache/ort" + the runtime's version ("unknown" when it
// reports none).
std::string coremlCacheDir(const std::string& dir);

// The CoreML provider's "MLComputeUnits" for a "coreml..." ep string: the unit
// after its first 7 characters ("cpu", "gpu", "ane"), anything else all units.
const char* coremlComputeUnits(const std::string& ep);

// The source-cone prefetch's guess of the next source frame. Walks are taken
// to step by +1 or -1; a jump from the last frame N-1 to frame 0 marks the
// walk as wrapping, otherwise it bounces off the ends (ping-pong).
struct SourceWalk {
  int32_t last = -1;  // source frame of the previous render
  int32_t step = 1;
  bool wraps = false;
};
// Records si as the walk's newest frame and returns the predicted next one, a
// frame in [0, N) (si itself when N < 2).
int predictNextSource(SourceWalk& walk, int si, int N);

}  // namespace le
