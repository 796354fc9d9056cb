// Shared by the fuzz targets over model bytes: the only failures malformed
// input may raise are the wire errors; anything else aborts the run.
#pragma once
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "le/graph/onnx_wire.h"

namespace le::fuzz {

template <class F>
void onlyWireErrors(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    if (std::strcmp(e.what(), kOnnxBadVarint) && std::strcmp(e.what(), kOnnxTruncated) &&
        std::strcmp(e.what(), kOnnxBadWireType))
      std::abort();
  }
}

}  // namespace le::fuzz
