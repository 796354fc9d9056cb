// le_tessera_run / le_tessera_run_shift: a whole clip through a fresh teeth
// pass. Failures are reported into the caller's buffer.
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "le/base/export.h"
#include "le/le.h"
#include "le/tessera/errbuf.h"
#include "le/tessera/head_weights.h"
#include "le/tessera/teeth_pass.h"

namespace {

using le::tessera::BankData;
using le::tessera::FrameResult;
using le::tessera::GeometryStamp;
using le::tessera::TeethPass;

// A shift pair whose first value equals this marks a frame as carrying no override.
constexpr int kNoOverride = -10000;

// Builds a BankData from the raw arrays, runs every frame through one fresh pass and writes each
// emitted result into the next output slot; every input length derives from n_donors and the
// stamp.
void runClip(const uint8_t* bands, int n_donors, const double* cent, const double* c_canon, const double* aperture,
             const int32_t* stamp, const uint8_t* head_pt, int head_pt_len, const char* head_json,
             const uint8_t* frames, const uint8_t* masks, const int32_t* shifts, int count, uint8_t* out_windows,
             int32_t* out_skipped) {
  BankData bank;
  // Reads twelve int32 from stamp in keys() order.
  bank.stamp = GeometryStamp::fromArray(stamp);
  // Checked before the band bytes are sized by it.
  bank.stamp.validate();
  bank.n_donors = n_donors;
  size_t bandBytes = 0;
  // Computes n_donors * bandH * bandW * 3 with overflow checks; for example 64 donors with a 40 x
  // 90 stored band give 64 * 40 = 2560, times 270, which is 691200 bytes read from bands.
  if (__builtin_mul_overflow(static_cast<size_t>(n_donors), static_cast<size_t>(bank.stamp.bandH()), &bandBytes) ||
      __builtin_mul_overflow(bandBytes, static_cast<size_t>(bank.stamp.bandW()) * 3, &bandBytes))
    throw std::runtime_error("teeth: the stamp's stored band does not fit in memory (" +
                             std::to_string(bank.stamp.bandW()) + "x" + std::to_string(bank.stamp.bandH()) + ")");
  bank.bands.assign(bands, bands + bandBytes);
  bank.cent.assign(cent, cent + 2 * static_cast<size_t>(n_donors));
  bank.c_canon = {c_canon[0], c_canon[1]};
  bank.aperture.assign(aperture, aperture + n_donors);
  // A malformed head config or weights file throws here and is reported through runGuarded.
  const le::tessera::ServeConfig config = le::tessera::ServeConfig::fromHeadMemberJson(head_json);
  const le::tessera::HeadWeights weights = le::tessera::loadHeadPt(head_pt, static_cast<size_t>(head_pt_len));
  TeethPass pass(bank, weights, config);

  const GeometryStamp& s = pass.stamp();
  // Frame i starts at i * canvas * 3 bytes and mask i at i * canvas bytes.
  const size_t canvas = static_cast<size_t>(s.canvas_w) * static_cast<size_t>(s.canvas_h);
  const size_t window = static_cast<size_t>(s.window_w) * static_cast<size_t>(s.window_h) * 3;
  int j = 0;
  FrameResult r;
  // Results go to slot j, counted from emitted results rather than from pushes; a skipped result
  // leaves its window slot untouched and sets its flag to 1.
  auto take = [&] {
    if (!r.skipped) std::memcpy(out_windows + static_cast<size_t>(j) * window, r.pixels.data(), window);
    out_skipped[j] = r.skipped ? 1 : 0;
    ++j;
  };
  for (int i = 0; i < count; ++i) {
    const int32_t* sh = shifts ? shifts + 2 * static_cast<size_t>(i) : nullptr;
    const int over[2] = {sh ? sh[0] : 0, sh ? sh[1] : 0};
    // Only the first value is tested against the marker, and the pair passes as a whole when it is
    // not.
    const bool hasOver = sh && sh[0] != kNoOverride;
    // push returns true only when a result comes out, which can be the result of an earlier frame.
    if (pass.push(i, frames + static_cast<size_t>(i) * canvas * 3, masks + static_cast<size_t>(i) * canvas,
                  hasOver ? over : nullptr, r))
      take();
  }
  // flush emits the result still held after the last push.
  if (pass.flush(r)) take();
  // Fewer results than frames throws, and by then the output buffers can be partly written.
  if (j < count)
    throw std::runtime_error("teeth: emitted " + std::to_string(j) + " of " + std::to_string(count) + " frames");
}

// Checks the pointers and counts, then turns any exception from runClip into a message in err;
// returns 0 on success and 1 on failure.
int runGuarded(const char* call, const uint8_t* bands, int n_donors, const double* cent, const double* c_canon,
               const double* aperture, const int32_t* stamp, const uint8_t* head_pt, int head_pt_len,
               const char* head_json, const uint8_t* frames, const uint8_t* masks, const int32_t* shifts, int count,
               uint8_t* out_windows, int32_t* out_skipped, char* err, int err_len) {
  using le::tessera::copyError;
  copyError(err, err_len, "");
  // Every length below comes from these arguments: a null pointer or a
  // negative count would be read or written blindly.
  if (!bands || !cent || !c_canon || !aperture || !stamp || !head_pt || !head_json || n_donors < 1 ||
      head_pt_len < 0 || count < 0 || (count > 0 && (!frames || !masks || !out_windows || !out_skipped))) {
    copyError(err, err_len, std::string(call) + ": bad arguments");
    return 1;
  }
  try {
    runClip(bands, n_donors, cent, c_canon, aperture, stamp, head_pt, head_pt_len, head_json, frames, masks, shifts,
            count, out_windows, out_skipped);
    return 0;
  } catch (const std::exception& e) {
    copyError(err, err_len, e.what());
  } catch (...) {
    copyError(err, err_len, "teeth: unknown failure");
  }
  return 1;
}

}  // namespace

extern "C" {

// Passes no shifts, so every frame is pushed with a null override.
LE_EXPORT int le_tessera_run(const uint8_t* bands, int n_donors, const double* cent, const double* c_canon,
                             const double* aperture, const int32_t* stamp, const uint8_t* head_pt, int head_pt_len,
                             const char* head_json, const uint8_t* frames, const uint8_t* masks, int count,
                             uint8_t* out_windows, int32_t* out_skipped, char* err, int err_len) {
  return runGuarded("le_tessera_run", bands, n_donors, cent, c_canon, aperture, stamp, head_pt, head_pt_len,
                    head_json, frames, masks, nullptr, count, out_windows, out_skipped, err, err_len);
}

// shifts holds two int32 per frame; a pair whose first value is -10000 pushes that frame with no
// override.
LE_EXPORT int le_tessera_run_shift(const uint8_t* bands, int n_donors, const double* cent, const double* c_canon,
                                   const double* aperture, const int32_t* stamp, const uint8_t* head_pt,
                                   int head_pt_len, const char* head_json, const uint8_t* frames,
                                   const uint8_t* masks, const int32_t* shifts, int count, uint8_t* out_windows,
                                   int32_t* out_skipped, char* err, int err_len) {
  return runGuarded("le_tessera_run_shift", bands, n_donors, cent, c_canon, aperture, stamp, head_pt, head_pt_len,
                    head_json, frames, masks, shifts, count, out_windows, out_skipped, err, err_len);
}

}  // extern "C"
