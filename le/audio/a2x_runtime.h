// Inference plumbing of the a2x engine: how its sessions are configured and
// opened, the process-wide audio feature sessions every engine shares, and
// the small numeric steps both audio frontends use.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "le/base/ort.h"

namespace le::a2x {

inline constexpr int kFrame = 640;              // samples per video frame (25 fps at 16 kHz)
inline constexpr int kBlock = 8;                // frames released together while live
inline constexpr int kBlockSamples = kFrame * kBlock;
inline constexpr int kFeat = 12 * 768;          // one frame's audio feature
inline constexpr int kLegacySamples = 128000;   // 8 s window of the legacy feature model
inline constexpr int kLegacyFrames = 200;
inline constexpr int kWinSamples = 32000;       // 2 s window of the short-window trunk
inline constexpr int kWinChannels = 640;
inline constexpr int kKp = 63;                  // one keypoint row: 21 x 3

// Session options of the engine: `threads` intra-operator threads, one
// inter-operator thread, no spinning, full graph optimisation; with `cudaTag`
// the CUDA provider is appended (logged, and on failure logged and skipped).
ort::SessionOptions sessionOptions(int threads, const char* cudaTag);

// Opens `path`; when the runtime rejects a float16 Gelu that its own fusion
// produced, says so and retries once with basic optimisation. Other failures
// propagate.
ort::Session openSession(const OrtEnv* env, const std::string& path, OrtSessionOptions* opts);

// Whether an environment variable is exactly "1".
bool envIsOne(const char* name);

// One Run with runtime-allocated outputs. Every inference of the audio
// engines goes through here.
std::vector<ort::Value> run(OrtSession* s, const std::vector<const char*>& inNames,
                            const std::vector<const OrtValue*>& in, const std::vector<const char*>& outNames);

// The float data of an output, which must hold at least `count` floats;
// throws naming `what` otherwise.
const float* floatsOf(const ort::Value& v, size_t count, const std::string& what);

// Zero mean, unit variance over the whole window (statistics in double, the
// root in single precision), in place.
void normalise(float* x, size_t n);

// Each value replaced by the nearest half-precision value (ties to even).
void roundToHalf(float* x, size_t n);

// The process-wide feature sessions. Created under one mutex and kept until
// the process ends; runs on them may overlap from any number of engines.
struct Features {
  OrtSession* legacy = nullptr;
  std::string legacyPath;
  OrtSession* trunk = nullptr;   // both null unless the short-window pair is in use
  OrtSession* head = nullptr;
  std::string trunkIn, trunkOut, headIn;
};

// The shared legacy session, loaded from `path` on first success (`threads`
// below 1 means the pool's budget); later calls return it whatever path they
// name. Throws the runtime's error when loading fails.
Features sharedLegacy(const std::string& path, int threads);

// Looks for and loads the short-window pair once per process (the first
// caller's environment decides); the answer of that first try is returned to
// every later caller.
Features sharedShortWindow(const std::string& w2vPath, int threads);

// The trunk's time steps: declared by the graph, or learnt from its first run
// (0 until then).
int trunkSteps();
void learnTrunkSteps(int lt);

// For tests: consulted before every run() with the run's first input name;
// a non-empty answer fails that run with it as the runtime's error, the way a
// failing Run would. Called under a lock, so the function needs none of its
// own. An empty function (the default) runs everything.
using RunFault = std::function<std::string(const std::string& firstInput)>;
void setRunFaultForTesting(RunFault f);

// Forgets the shared sessions so that the next engine loads them again, as a
// new process would. For tests; no engine may be alive.
void forgetSharedFeatures();

}  // namespace le::a2x
