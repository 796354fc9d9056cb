// The lip template and the manifest's unified block over arbitrary text, the
// rasterisers over the keypoints the input spells (NaN, infinities and wild
// values included), and the lip-contour binding over arbitrary model bytes.
// Loaders may only refuse with their own messages; rasters stay within 0..1;
// a refused binding leaves the bytes as they were and an applied one refuses
// a second time.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/wire_errors.h"
#include "le/graph/lip_binding.h"
#include "le/tessera/compose_geometry.h"
#include "le/tessera/lip_contour.h"

namespace {

using le::tessera::LipContour;
using le::tessera::UnifiedPi;

constexpr int kCanvas = 32;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class F>
void onlyPrefixed(std::initializer_list<const char*> prefixes, F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    bool known = false;
    for (const char* p : prefixes) known = known || std::strncmp(e.what(), p, std::strlen(p)) == 0;
    check(known);
  }
}

// A parted mouth near the crop's lower middle, with the input's last bytes
// written over the lip rows as raw floats.
std::vector<float> keypoints(const uint8_t* data, size_t size) {
  std::vector<float> kp(le::tessera::kKpFloats, 0.0f);
  const float lips[4][2] = {{0.0f, 0.3f}, {0.0f, 0.4f}, {-0.2f, 0.35f}, {0.2f, 0.35f}};
  for (int i = 0; i < 4; ++i) {
    kp[(17 + i) * 3] = lips[i][0];
    kp[(17 + i) * 3 + 1] = lips[i][1];
  }
  const size_t n = std::min<size_t>(size / 4, 12);
  if (n) std::memcpy(&kp[17 * 3], data + size - 4 * n, 4 * n);
  return kp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<float> kp = keypoints(data, size);

  UnifiedPi pi;
  bool havePi = false;
  onlyPrefixed({"teeth-pi: ", "teeth: "}, [&] {
    pi = UnifiedPi::fromManifestJson(text, kCanvas);
    havePi = true;
  });
  if (!havePi)
    pi = UnifiedPi::fromManifestJson(
        "{\"unified\": {\"pi\": {\"mode\": \"prop\", \"prop_gate_scale\": 0.8, \"lip_idx\": [17, 18, 19, 20], "
        "\"lip_geom_params\": [0.1, 0.08, 0.074]}}}",
        kCanvas);
  std::vector<uint8_t> mask(kCanvas * kCanvas);
  const double canon[2] = {16, 20};
  int dy = 0, dx = 0;
  pi.piU8AndShift(kp.data(), canon, mask.data(), dy, dx);

  onlyPrefixed({"lip_template.v1.json: "}, [&] {
    LipContour lc = LipContour::fromTemplateJson(text, kCanvas);
    std::vector<float> raster(kCanvas * kCanvas, -1.0f);
    lc.contourF32Canvas(kp.data(), raster.data());
    for (float v : raster) check(v >= 0.0f && v <= 1.0f);
    lc.deliveredU8AndShift(kp.data(), pi, canon, mask.data(), dy, dx);
  });

  le::fuzz::onlyWireErrors([&] {
    std::vector<uint8_t> m(data, data + size);
    std::string reason;
    int S = -1, B = -1;
    if (!le::rewriteBindLipContour(m, reason, &S, &B)) {
      check(m == std::vector<uint8_t>(data, data + size) && !reason.empty() && S == 0 && B == 0);
      return;
    }
    check(S >= 1 && B >= 0);
    const std::vector<uint8_t> once = m;
    check(!le::rewriteBindLipContour(m, reason) && m == once);
  });
  return 0;
}
