// The lip-contour binding: the director composes its generated mouth into the
// source through an alpha it computes itself, an ellipse that over-covers the
// lips. This load-time rewrite puts a per-frame raster between that alpha and
// everything that reads it:
//
//   out = (1 - a) * Clip(...) + a * B,   a = Min(alpha, lip_delivery)
//
// adding the graph input "lip_delivery" (float [B, 1, S, S]) and one standard
// Min node "tessera_lipdel_min" writing "tessera_lipdel_alpha". The graph's own
// ellipse is then never reachable: fed all ones the graph computes what it did
// before; fed the lip contour it composes inside the lips only.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "le/base/export.h"

namespace le {

inline constexpr const char* kLipDeliveryInput = "lip_delivery";
inline constexpr const char* kLipDeliveryMinNode = "tessera_lipdel_min";
inline constexpr const char* kLipDeliveryAlpha = "tessera_lipdel_alpha";

// Binds "lip_delivery" into the graph's unified compose tail (the first graph
// output, through any Identity / Cast chain, is Add(Mul(Sub(1, alpha), Clip),
// Mul(alpha, B)) in either operand order). On success the model is replaced,
// `canvas` gets S and `batch` gets B (0 when the graph does not state it; the
// input then has a symbolic batch). On refusal the model is untouched, both
// are 0 and `reason` says why. Either pointer may be null. Malformed bytes
// throw the wire errors.
LE_EXPORT bool rewriteBindLipContour(std::vector<uint8_t>& model, std::string& reason, int* canvas = nullptr,
                                     int* batch = nullptr);

}  // namespace le
