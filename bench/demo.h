// The demo bundle loaded for the benchmarks that render from it: manifest,
// identity and idle-loop tables, from $LE_BENCH_DEMO or forged once into the
// build tree (see forged.h).
#pragma once
#include <memory>
#include <string>

#include "bench/forged.h"
#include "le/bundle/identity.h"
#include "le/bundle/manifest.h"

namespace le::bench {

struct Demo {
  Manifest manifest;
  std::unique_ptr<Identity> identity;
  Drive drive;
  explicit Demo(const std::string& dir)
      : manifest(loadManifest(dir)), identity(std::make_unique<Identity>(manifest)), drive(loadDrive(manifest)) {}
};

// Loaded once per process. The probe is the demo's newest member, so that a
// cache forged before it existed is forged again.
inline const Demo& demo() {
  static const Demo d(forged("LE_BENCH_DEMO", "demo", "demo", "model_b24_fp32.onnx"));
  return d;
}

}  // namespace le::bench
