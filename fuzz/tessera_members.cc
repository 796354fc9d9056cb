// The teeth members' sidecar and manifest checks over arbitrary texts: the
// input is the sidecar, a NUL byte, then the manifest. Refusals are runtime
// errors; a record that passes is coherent with itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "le/tessera/members.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::vector<char> sidecar(input.begin(), nul == std::string_view::npos ? input.end() : input.begin() + nul);
  le::TesseraAttachInputs in;
  in.manifest_json = nul == std::string_view::npos ? std::string("{}") : std::string(input.substr(nul + 1));
  try {
    le::readTesseraTexts(in, "sidecar.json", {sidecar.data(), sidecar.size()}, "manifest.json");
  } catch (const std::runtime_error&) {
    return 0;
  }
  const size_t n = static_cast<size_t>(in.n_donors);
  check(in.n_donors >= 1 && in.n_donors <= 1024);
  check(in.track_order.size() == n && in.cent.size() == 2 * n && in.aperture.size() == n);
  check(std::set<int32_t>(in.track_order.begin(), in.track_order.end()).size() == n);
  check(in.band_w >= 1 && in.band_h >= 1 && !in.bank_pix_fmt.empty());

  // Reorder a small bank through the record it produced.
  if (in.bandBytes() <= (1u << 16)) {
    std::vector<uint8_t> track(in.bandBytes(), 7), out(in.bandBytes(), 0);
    le::reorderTrackToDonor(in, track.data(), out.data());
    check(std::memcmp(track.data(), out.data(), out.size()) == 0);
  }
  return 0;
}
