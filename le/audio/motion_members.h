// What a motion directory holds, read and checked at once. Every float member
// must hold exactly the number of values its role needs; a directory that
// disagrees is refused with the member's path, the count found and the count
// expected, never served with a guessed layout.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace le::motion {

inline constexpr int kFrame = 640;        // samples per video frame (25 fps at 16 kHz)
inline constexpr int kKp = 63;            // one keypoint block: 21 rows x 3
inline constexpr int kRecord = 328;       // a source record
inline constexpr int kRow = 265;          // a motion row
inline constexpr int kPose = 202;         // the smoothed pose part of a motion row
inline constexpr int kExpr = kRow - kPose;
inline constexpr int kCond = 1103;        // a condition row
inline constexpr int kFeat = 1024;        // speech feature channels
inline constexpr int kEmo = 8;
inline constexpr int kBins = 257;         // magnitude bins of the 512-point transform
inline constexpr int kBands = 80;

// Offsets inside a source record.
namespace rec {
inline constexpr int expr = 0, kp = 63, pitch = 126, roll = 192, scale = 258, t = 259, yaw = 262;
}

struct Members {
  int nt = 0, nSrc = 0, nEmo = 0;
  float sBridge = 1.0f, deltaPitch = 0.0f;
  std::vector<float> window;    // 512
  std::vector<float> binmat;    // 257 x 80, row = bin
  std::vector<float> fmean, fstd;
  std::vector<float> emo;       // nEmo x 8
  std::vector<float> chXs;      // the character's record
  std::vector<float> chSc;      // 63
  std::vector<float> eyeOpen;   // 2
  std::vector<float> eyeBall;   // 6
  std::vector<float> lower, upper;  // 265 each
  std::vector<float> src;       // nSrc records
  std::vector<float> xsTarget;  // nt x 63, the driver frames' own keypoints
};

// Reads dir's members and the driver keypoints (xs_target.bin, under its old
// or current name). Throws std::runtime_error: "cannot open " + path,
// "short read " + path, path + ": N floats, expected M", "meta.json: missing "
// + key, "meta.json: bad " + key, or "le_motion: n_src != nt unsupported".
Members loadMembers(const std::string& dir);

// The number after "key" and a colon in meta.json's text; false when the key
// is absent. Throws "meta.json: bad " + key when what follows is not a number.
bool metaNumber(const std::string& text, const char* key, double& out);

// A whole member of exactly `count` little-endian floats.
std::vector<float> readFloats(const std::string& path, size_t count);

}  // namespace le::motion
