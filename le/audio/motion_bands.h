// The speech window's front end: log band energies of 21 overlapping frames.
//
//   6480 samples ─reflect-pad 256 each side─▶ 6992
//     frame t = 0..20: samples [320 t, 320 t + 512) × window ─FFT 512─▶ |bin 0..256|
//     band m = Σ_k |bin k| · binmat[k][m];  value log(band + 1e-8) at m · 21 + t
//
// Arithmetic runs in double and is rounded once at the end, so the values do
// not depend on the order of the sums at float precision.
#pragma once
#include <complex>
#include <vector>

namespace le::motion {

inline constexpr int kWindowSamples = 6480;  // 2000 before the window frame, 4480 from it
inline constexpr int kStftFrames = 21;
inline constexpr int kFft = 512;

class LogBands {
 public:
  // window: 512 floats; binmat: 257 x 80, row = frequency bin.
  LogBands(const std::vector<float>& window, const std::vector<float>& binmat);

  // samples: kWindowSamples values; out: 80 x 21 values, band-major. Reuses
  // its working buffers: one call at a time.
  void compute(const float* samples, float* out);

 private:
  void fft();

  std::vector<double> window_, binmat_;
  std::vector<std::complex<double>> twiddle_, buf_;
  std::vector<int> bitrev_;
  std::vector<double> padded_, energy_;
};

}  // namespace le::motion
