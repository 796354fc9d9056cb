// The bundle manifest: "manifest.json" at the bundle root, read into one
// record that every other part takes its geometry from.
//
//   le::Manifest m = le::loadManifest("/data/ada.imx");  // unpacks once
//   std::string model = m.modelPath("b4");               // model_b4.onnx or its new name
#pragma once
#include <cstdint>
#include <string>

#include "le/base/export.h"
#include "le/bundle/manifest_keys.h"
#include "le/paste/unsharp.h"

namespace le {

// The widest canvas any driver video (or the canvas a paste transform was
// authored on) can have, per side.
constexpr int kMaxCanvasSide = 16384;

struct Manifest {
  std::string dir;    // resolved bundle directory (a container already unpacked)
  std::string agent;
  int32_t NT = 0;     // source frames: frames of the driver and warp-prior videos
  int32_t H = 0;      // canvas (driver frame) height
  int32_t W = 0;      // canvas width
  int32_t M_src_w = 0;  // canvas the paste transforms M were authored on
  int32_t M_src_h = 0;
  int32_t crop = 512;   // side of the square face crop
  Unsharp unsharp;
  int32_t frames = 0;   // rows of the drive tables
  std::string lipTemplate;  // text of lip_template.v1.json, empty when absent

  // Path of the director model "model_" + key + ".onnx" (or its current name).
  std::string modelPath(const std::string& key) const;
};

// Reads and checks the manifest of the bundle at `path` (a directory or an IMX
// container, see resolveBundlePath). Throws std::runtime_error naming the
// file or key at fault; nothing is returned half-filled. Keeps no state and
// reads LUMARIN2_MSRC_MISSING_OK at every call.
LE_EXPORT Manifest loadManifest(const std::string& path);

// The whole file, exactly its size. Throws "cannot open " + path (also for
// anything but a regular file) or "short read " + path.
std::string readFile(const std::string& path);

}  // namespace le
