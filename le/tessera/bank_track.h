// The bank track member: an H.264 video held in memory, one frame per donor
// band, decoded to RGB24 bands in donor order for the teeth pass.
//
//   std::vector<uint8_t> bands = le::tessera::decodeBankTrack(
//       mp4.data(), mp4.size(), in.n_donors, in.band_w, in.band_h, in.track_order);
//
// The track must be exactly what the sidecar says: n frames of w x h. A track
// with a frame more or less, another size, or no video at all is refused
// (std::runtime_error), never padded, cropped or scaled into shape.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "le/base/export.h"

namespace le::tessera {

// n x h x w x 3 bytes: track frame i lands in donor slot trackOrder[i].
LE_EXPORT std::vector<uint8_t> decodeBankTrack(const uint8_t* data, size_t size, int n, int w, int h,
                                               const std::vector<int32_t>& trackOrder);

// "libavcodec <major.minor.micro built against> / <run-time configuration>".
LE_EXPORT std::string bankDecoderBuild();

}  // namespace le::tessera
