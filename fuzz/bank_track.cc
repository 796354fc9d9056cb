// The bank track decoder over arbitrary bytes, for a 3-donor 32x16 bank with
// the track out of donor order. A track that is not exactly three 32x16
// frames must be refused with a std::runtime_error; one that decodes fills
// exactly the three bands (the buffer is sized exactly, so ASan sees a write
// past it).
extern "C" {
#include <libavutil/log.h>
}

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "le/tessera/bank_track.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int kN = 3, kW = 32, kH = 16;
  av_log_set_level(AV_LOG_QUIET);
  try {
    const std::vector<uint8_t> bands = le::tessera::decodeBankTrack(data, size, kN, kW, kH, {2, 0, 1});
    if (bands.size() != size_t(kN) * kW * kH * 3) std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
