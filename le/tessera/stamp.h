// The geometry of the teeth window and of the stored donor band, as the bank
// was built for it. The bank sidecar, the manifest and the pass each carry a
// copy and must agree on all twelve numbers.
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace le::tessera {

struct GeometryStamp {
  int32_t canvas_w = 0;  // compose canvas
  int32_t canvas_h = 0;
  int32_t window_x0 = 0;  // teeth window on that canvas
  int32_t window_y0 = 0;
  int32_t window_w = 0;
  int32_t window_h = 0;
  int32_t pad = 0;  // largest mouth shift (pixels) the window follows
  int32_t band_r0 = 0;  // band rows / columns inside the window, half-open
  int32_t band_r1 = 0;
  int32_t band_c0 = 0;
  int32_t band_c1 = 0;
  int32_t shift_margin = 0;  // pixels stored around the band on each side

  static constexpr int kFields = 12;
  // Field names in order; they are also the sidecar and manifest keys.
  static const std::array<const char*, kFields>& keys();

  // Field i in order (0..11).
  int32_t& at(int i) { return this->*kMember[i]; }
  int32_t at(int i) const { return this->*kMember[i]; }
  // The twelve fields in order, as the C interface passes them.
  std::array<int32_t, kFields> array() const;
  static GeometryStamp fromArray(const int32_t* v);

  // Stored band size: the band plus shift_margin on each side. 64-bit so that
  // no stamp overflows it.
  int64_t bandW() const { return int64_t{band_c1} - band_c0 + 2 * int64_t{shift_margin}; }
  int64_t bandH() const { return int64_t{band_r1} - band_r0 + 2 * int64_t{shift_margin}; }

  // "{canvas_w=.., canvas_h=.., ...}", every field in order.
  std::string text() const;

  // Throws "teeth: GeometryStamp incoherent:" followed by " <rule>;" for every
  // rule the stamp breaks, in a fixed order.
  void validate() const;

  bool operator==(const GeometryStamp&) const = default;

 private:
  static const std::array<int32_t GeometryStamp::*, kFields> kMember;
};

}  // namespace le::tessera
