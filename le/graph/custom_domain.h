// The process-wide custom-operator domain "com.vantoral" (GridSampleFast and
// WarpDirector). It is created once, on first registration, and kept until exit;
// either call adds the whole domain, so either makes both operators available,
// and calling both (or one twice) on the same session options adds it once.
#pragma once
#include <onnxruntime_c_api.h>

#include "le/base/export.h"

namespace le {

inline constexpr const char* kVantoralDomain = "com.vantoral";

LE_EXPORT void registerGridSampleFast(OrtSessionOptions* options);
LE_EXPORT void registerWarpDirector(OrtSessionOptions* options);

}  // namespace le
