// From a motion row and a source record to the keypoints the director sees.
//
// A source record carries canonical keypoints, an expression, a scale, a
// translation and head angles as 66 bins each. The motion row contributes
// only its expression, and only on the lip rows: the head of the source frame
// stays as it was filmed, the mouth follows the speech.
#pragma once
#include <array>

namespace le::motion {

// Rows whose expression follows the motion: 6, 12, 14, 17, 19, 20 of the 21.
inline constexpr std::array<int, 6> kLipRows = {6, 12, 14, 17, 19, 20};

// Softmax expectation of 66 bins, in degrees: Σ softmax_i · 3i − 97.5.
double binDegrees(const float* bins);

// Row-major 3x3: the transpose of Rz(roll)·Ry(yaw)·Rx(pitch), angles in
// degrees. A keypoint row vector times it gives the turned point.
std::array<double, 9> rotation(double pitch, double yaw, double roll);

// xs: the source record's own keypoints; xd: the same with pitch + deltaPitch
// and, on the lip rows, expression + gain · (motionExpr − refExpr).
// record: 328 floats; motionExpr, refExpr: 63; xs, xd: 63 out.
void recordKeypoints(const float* record, const float* motionExpr, const float* refExpr, float gain,
                     float deltaPitch, float* xs, float* xd);

// The source-frame walk. Looping wraps modulo nt; otherwise the walk bounces
// off both ends (0 1 2 1 0 1 ... for nt 3). One frame never moves.
struct Walk {
  int pos = 0;
  int dir = 1;
  bool loop = true;
  void step(int nt);
};

}  // namespace le::motion
