/*
 * Computes log band energies of one speech window with a hand-written 512-point FFT. The
 * constructor copies the analysis window and band matrix into double and precomputes the twiddle
 * factors and 9-bit bit-reversal indices. compute reflect-pads the samples, transforms 21
 * hop-spaced frames through fft and projects each frame's bin magnitudes onto the bands.
 */
#include "le/audio/motion_bands.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "le/audio/motion_members.h"

namespace le::motion {
namespace {

constexpr int kPad = 256;
constexpr int kHop = 320;
constexpr int kPadded = kWindowSamples + 2 * kPad;

}  // namespace

LogBands::LogBands(const std::vector<float>& window, const std::vector<float>& binmat)
    : window_(window.begin(), window.end()),
      binmat_(binmat.begin(), binmat.end()),
      twiddle_(kFft / 2),
      buf_(kFft),
      bitrev_(kFft),
      padded_(kPadded),
      energy_(kBands) {
  // Only the first half of the roots is stored: a stage of length len uses every (512 / len)th
  // one.
  for (int k = 0; k < kFft / 2; ++k) twiddle_[k] = std::polar(1.0, -2.0 * M_PI * k / kFft);
  // Nine bits because 512 = 2^9; index 1 maps to 256.
  for (int i = 0, bits = 9; i < kFft; ++i) {
    int r = 0;
    for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
    bitrev_[i] = r;
  }
}

// In-place radix-2 decimation in time over buf_.
void LogBands::fft() {
  // Swapping only when i < bitrev_[i] exchanges each pair once instead of twice.
  for (int i = 0; i < kFft; ++i)
    if (i < bitrev_[i]) std::swap(buf_[i], buf_[bitrev_[i]]);
  for (int len = 2; len <= kFft; len <<= 1) {
    const int half = len / 2, stride = kFft / len;
    for (int s = 0; s < kFft; s += len) {
      for (int k = 0; k < half; ++k) {
        const std::complex<double> odd = twiddle_[k * stride] * buf_[s + k + half];
        buf_[s + k + half] = buf_[s + k] - odd;
        buf_[s + k] += odd;
      }
    }
  }
}

void LogBands::compute(const float* samples, float* out) {
  // Reflection leaves the edge sample out, so the padding never doubles it.
  for (int i = 0; i < kWindowSamples; ++i) padded_[kPad + i] = samples[i];
  for (int i = 0; i < kPad; ++i) {
    // The left pad mirrors samples 256 down to 1, and the right pad samples 6478 down to 6223.
    padded_[i] = samples[kPad - i];
    padded_[kPad + kWindowSamples + i] = samples[kWindowSamples - 2 - i];
  }
  for (int t = 0; t < kStftFrames; ++t) {
    // Frame t starts 320 t into the padded signal; the last one, t = 20, ends at 6400 + 512 =
    // 6912, inside the 6992 padded samples.
    const double* x = &padded_[static_cast<size_t>(kHop) * t];
    for (int i = 0; i < kFft; ++i) buf_[i] = {x[i] * window_[i], 0.0};
    fft();
    std::fill(energy_.begin(), energy_.end(), 0.0);
    // Only bins 0..kBins-1 are read, since the remaining bins of a real input's transform mirror
    // them.
    for (int k = 0; k < kBins; ++k) {
      const double mag = std::abs(buf_[k]);
      const double* row = &binmat_[static_cast<size_t>(k) * kBands];
      for (int m = 0; m < kBands; ++m) energy_[m] += mag * row[m];
    }
    // The 1e-8 keeps the log finite for a band with zero energy.
    for (int m = 0; m < kBands; ++m) out[m * kStftFrames + t] = static_cast<float>(std::log(energy_[m] + 1e-8));
  }
}

}  // namespace le::motion
