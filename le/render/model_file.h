// Whole-file read of a director model, with the renderer's error texts.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace le {

// The bytes of the regular file at path. Throws "Renderer: cannot open " +
// path, or "Renderer: short read on " + path when fewer bytes arrive than the
// file's size announced.
std::vector<uint8_t> readModelFile(const std::string& path);

}  // namespace le
