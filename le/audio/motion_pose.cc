/*
 * Turns a source record plus a motion row's expression into the two keypoint sets the header
 * describes. binDegrees decodes each head angle from its bins, rotation builds the matrix for
 * those angles, and recordKeypoints combines them twice: once for the source pose and once for the
 * pitch-shifted pose, blending the motion expression only into kLipRows. Walk advances the
 * source-frame index by itself and shares no state with the keypoint code.
 */
#include "le/audio/motion_pose.h"

#include <algorithm>
#include <cmath>

#include "le/audio/motion_members.h"

namespace le::motion {
namespace {

constexpr int kAngleBins = 66;
// The models were trained with this value of pi; keep their angles.
constexpr double kPi = static_cast<double>(3.1415927f);

}  // namespace

double binDegrees(const float* bins) {
  // Subtracting the largest bin before exp keeps every exponent at or below zero, so large logits
  // cannot overflow; the shift cancels out in weighted / sum.
  const float top = *std::max_element(bins, bins + kAngleBins);
  double sum = 0.0, weighted = 0.0;
  for (int i = 0; i < kAngleBins; ++i) {
    const double e = std::exp(static_cast<double>(bins[i]) - top);
    sum += e;
    weighted += e * i;
  }
  // With all 66 bins equal, the expected index is 32.5, and 32.5 · 3 − 97.5 gives 0 degrees.
  return weighted / sum * 3.0 - 97.5;
}

std::array<double, 9> rotation(double pitch, double yaw, double roll) {
  const double p = pitch * kPi / 180.0, y = yaw * kPi / 180.0, r = roll * kPi / 180.0;
  const double cp = std::cos(p), sp = std::sin(p), cy = std::cos(y), sy = std::sin(y), cr = std::cos(r),
               sr = std::sin(r);
  // Rz·Ry·Rx, then transposed on the way out.
  const double m[9] = {cr * cy, cr * sy * sp - sr * cp, cr * sy * cp + sr * sp,
                       sr * cy, sr * sy * sp + cr * cp, sr * sy * cp - cr * sp,
                       -sy,     cy * sp,                cy * cp};
  return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]};
}

void recordKeypoints(const float* record, const float* motionExpr, const float* refExpr, float gain,
                     float deltaPitch, float* xs, float* xd) {
  const double pitch = binDegrees(record + rec::pitch), yaw = binDegrees(record + rec::yaw),
               roll = binDegrees(record + rec::roll);
  const std::array<double, 9> rs = rotation(pitch, yaw, roll);
  const std::array<double, 9> rd = rotation(pitch + deltaPitch, yaw, roll);
  const float* expr = record + rec::expr;
  double moved[kKp];
  // Non-lip rows keep the record's own expression, so with gain 0 and deltaPitch 0, xd equals xs.
  for (int i = 0; i < kKp; ++i) moved[i] = expr[i];
  for (int row : kLipRows)
    for (int c = 0; c < 3; ++c) {
      const int i = row * 3 + c;
      moved[i] = static_cast<double>(expr[i]) + static_cast<double>(gain) * (motionExpr[i] - refExpr[i]);
    }
  const double scale = record[rec::scale];
  // Translation is applied in x and y only; z gets 0.
  const double t[3] = {record[rec::t], record[rec::t + 1], 0.0};
  for (int row = 0; row < 21; ++row) {
    const float* kp = record + rec::kp + row * 3;
    for (int j = 0; j < 3; ++j) {
      double s = 0.0, d = 0.0;
      for (int i = 0; i < 3; ++i) {
        // Row vector times matrix: column j of rs holds the weights for output coordinate j.
        s += kp[i] * rs[i * 3 + j];
        d += kp[i] * rd[i * 3 + j];
      }
      xs[row * 3 + j] = static_cast<float>(scale * (s + expr[row * 3 + j]) + t[j]);
      xd[row * 3 + j] = static_cast<float>(scale * (d + moved[row * 3 + j]) + t[j]);
    }
  }
}

void Walk::step(int nt) {
  if (nt < 2) {
    pos = 0;
    return;
  }
  pos += dir;
  if (loop) {
    // The double modulo keeps pos in [0, nt) when dir is negative: pos −1 with nt 3 becomes 2.
    pos = ((pos % nt) + nt) % nt;
  } else if (pos < 0) {
    // At the start, a walk from pos 0 with dir −1 moves to 1 and turns forward. At the end, pos nt
    // becomes nt − 2, so an end frame is never shown twice in a row.
    pos = 1;
    dir = 1;
  } else if (pos >= nt) {
    pos = nt - 2;
    dir = -1;
  }
}

}  // namespace le::motion
