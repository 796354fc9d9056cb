// The teeth borrow's four bundle members — the donor bank track, its JSON
// sidecar, the blend head's weights and the head's configuration — found,
// read and cross-checked as one unit. The borrow is a switch: with all four
// present it is armed, with any one missing the bundle is refused for it.
//
//   le::TesseraCarriage c = le::tesseraCarriage("/data/ada");   // never throws for a bad manifest
//   if (!c.complete) ...                                         // c.missing names the slots
//   le::TesseraAttachInputs in = le::loadTesseraMembers("/data/ada");  // or throws
//   std::vector<uint8_t> bands(in.bandBytes());
//   le::reorderTrackToDonor(in, decodedTrack, bands.data());
//
// The manifest ("manifest.json", else "meta.json") may rename members and
// restate the geometry and the bank's formats in its top-level "tessera"
// object:
//
//   "tessera": { "members": { "bank_track": "bank.mp4" }, "planes": ["stream"],
//                "geometry": { ...the twelve stamp keys... },
//                "bank_container": "mp4", "bank_codec": "h264",
//                "bank_pix_fmt": "rgb24", "bank_packing": "rgb24_frames" }
#pragma once
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "le/tessera/stamp.h"

namespace le {

struct Manifest;

// Default member file names, in slot order.
struct TesseraSlots {
  static constexpr int kCount = 4;
  static constexpr std::array<const char*, kCount> names = {"tessera_bank.v1.mp4", "tessera_bank.v1.json",
                                                            "tessera_head.v1.pt", "tessera_head.v1.json"};
};

// "bank_track", "bank_sidecar", "head_weights", "head_config".
const std::array<const char*, TesseraSlots::kCount>& tesseraSlotKeys();
int tesseraSlotCount();

// The resolved slots of one bundle.
struct TesseraCarriage {
  std::string dir;  // resolved bundle directory; empty in the default state
  std::array<std::string, TesseraSlots::kCount> names;  // member file name per slot
  std::array<std::string, TesseraSlots::kCount> paths;  // resolved path per slot
  bool complete = false;             // every path opens for reading
  std::vector<std::string> missing;  // slot keys that do not, in slot order
  bool declared = false;             // the manifest has a "tessera" object
  std::vector<std::string> planes;   // its "planes" strings, in order
  std::string scratch;               // the C interface's last returned path

  TesseraCarriage();  // the default state: default names, nothing resolved

  // The path of a slot key; throws "teeth: no such member slot '<slot>'".
  const std::string& path(std::string_view slot) const;
};

// Resolves the four slots of `bundle` (a directory or an IMX container). A
// manifest that is missing or unreadable leaves the default names and
// declared false. A member name in the manifest that is absolute or climbs
// out of the bundle ("..") is not followed: its slot counts as missing. Throws
// only when a container cannot be unpacked.
TesseraCarriage tesseraCarriage(const std::string& bundle);
TesseraCarriage tesseraCarriage(const Manifest& manifest);

// Raised when members are missing; missing() lists their slot keys.
class MissingTesseraMember : public std::runtime_error {
 public:
  MissingTesseraMember(const std::string& msg, std::vector<std::string> missing)
      : std::runtime_error(msg), missing_(std::move(missing)) {}
  const std::vector<std::string>& missing() const { return missing_; }

 private:
  std::vector<std::string> missing_;
};

// Returns when the carriage is complete, else throws MissingTesseraMember.
void requireTesseraMembers(const TesseraCarriage& carriage);

// Everything the borrow needs from the bundle, checked against itself.
struct TesseraAttachInputs {
  int32_t n_donors = 0;              // 1..1024
  std::vector<int32_t> track_order;  // track frame i holds donor track_order[i]; a permutation
  std::vector<double> cent;          // 2 * n_donors: mouth centre x, y per donor
  std::array<double, 2> c_canon{};   // canonical mouth centre x, y
  std::vector<double> aperture;      // n_donors
  tessera::GeometryStamp stamp;
  std::vector<uint8_t> head_pt;      // the whole head-weights file
  std::string head_json;             // the whole head-config text
  std::string manifest_json;         // the whole manifest text
  std::string bank_track_path;
  std::string bank_container = "mp4";
  std::string bank_codec;            // may be empty
  std::string bank_pix_fmt;          // never empty
  std::string bank_packing = "rgb24_frames";
  int32_t band_w = 0;                // stored band: band + shift_margin on each side
  int32_t band_h = 0;

  // Bytes of one stored RGB24 band, and of the whole bank.
  uint64_t bandStride() const { return static_cast<uint64_t>(band_w) * static_cast<uint64_t>(band_h) * 3; }
  uint64_t bandBytes() const { return static_cast<uint64_t>(n_donors) * bandStride(); }
};

// Reads and checks the four members of `bundle`; throws MissingTesseraMember
// or std::runtime_error at the first failure, never returns a partial record.
TesseraAttachInputs loadTesseraMembers(const std::string& bundle);
TesseraAttachInputs loadTesseraMembers(const Manifest& manifest);

// The checks of loadTesseraMembers once the files are read: parses the
// sidecar text (named S in messages) and in.manifest_json (named by
// manifestPath), and fills the sidecar's fields of `in` and its bank strings.
// Throws at the first failure; `in` is then half-filled and must be dropped.
void readTesseraTexts(TesseraAttachInputs& in, const std::string& S, std::string_view sidecarText,
                      const std::string& manifestPath);

// Copies the bands of a decoded track (n_donors bands in track order) into
// donor order: band i of `track` becomes band track_order[i] of `out`. Both
// buffers hold in.bandBytes() bytes. Throws on null buffers, a track_order
// that is not a permutation of n_donors entries, or an empty band.
void reorderTrackToDonor(const TesseraAttachInputs& in, const uint8_t* track, uint8_t* out);

}  // namespace le
