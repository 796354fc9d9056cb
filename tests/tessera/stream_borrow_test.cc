// The stream borrow: its canvas refusals and delivery-mask lines, how a float
// crop becomes the bytes and mask the pass sees, and the write-back of a
// result into float and RGBA crops, against hand-worked values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "le/bundle/manifest.h"
#include "le/tessera/bank_track.h"
#include "le/tessera/members.h"
#include "le/tessera/stream_borrow.h"
#include "tests/bundle/thrown.h"
#include "tests/support/support.h"

namespace {

using le::tessera::BankData;
using le::tessera::FrameResult;
using le::tessera::GeometryStamp;
using le::tessera::quantizeUnit;
using le::tessera::StreamBorrow;
using le::tessera::UnifiedPi;
using le::test::forged;
using le::test::thrown;
using le::test::slurp;

// The crop-160 bundle's members, decoded.
struct Members {
  // The manifest must load first: members are initialised in declaration order, and in, head, cfg
  // and pi all read from man or in, so moving these fields would read data not yet loaded.
  le::Manifest man = le::loadManifest(forged("tessera160"));
  le::TesseraAttachInputs in = le::loadTesseraMembers(man);
  BankData bank;
  le::tessera::HeadWeights head = le::tessera::loadHeadPt(in.head_pt);
  le::tessera::ServeConfig cfg = le::tessera::ServeConfig::fromHeadMemberJson(in.head_json);
  // pi takes the bundle's crop side, which the constructor of StreamBorrow later checks against
  // the bank's compose canvas.
  UnifiedPi pi = UnifiedPi::fromManifestJson(in.manifest_json, man.crop);
  std::vector<float> xs;
  Members() {
    const std::string track = slurp(in.bank_track_path);
    // The raw track bytes are decoded into donor bands using the donor count, band size and track
    // order recorded in the members, unlike a fixture that copies bands verbatim.
    bank.bands = le::tessera::decodeBankTrack(reinterpret_cast<const uint8_t*>(track.data()), track.size(),
                                              in.n_donors, in.band_w, in.band_h, in.track_order);
    bank.cent = in.cent;
    bank.c_canon = in.c_canon;
    bank.aperture = in.aperture;
    bank.stamp = in.stamp;
    bank.n_donors = in.n_donors;
    // xs_target.bin is read as packed 4-byte floats, one float per four bytes of the file.
    const std::string x = slurp(forged("tessera160") + "/xs_target.bin");
    xs.resize(x.size() / 4);
    std::memcpy(xs.data(), x.data(), x.size());
  }
};

const Members& mem() {
  static const Members m;
  return m;
}

// The Members are loaded once, on first use, and the resulting instance is shared read-only by
// every test in this file.
TEST(StreamBorrow, CanvasRefusalsAndTheDeliveryMaskLine) {
  const Members& m = mem();
  ::testing::internal::CaptureStderr();
  { StreamBorrow b(m.bank, m.head, m.cfg, m.pi, ""); }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[borrow] !!! delivery mask: ELLIPSE — this bundle carries no lip_template.v1.json, so it serves the "
            "over-covering elliptical mask the contour replaces. BACKFILL IT: "
            "models/lumarin-2/tools/bake_lip_templates.py\n");
  ::testing::internal::CaptureStderr();
  { StreamBorrow b(m.bank, m.head, m.cfg, m.pi, m.man.lipTemplate); }
  // The expected line is rebuilt from a contour parsed from the same template at side 160, so the
  // vertex count and feather come from the bundle's data rather than from constants in the test.
  const le::tessera::LipContour lip = le::tessera::LipContour::fromTemplateJson(m.man.lipTemplate, 160);
  char line[200];
  std::snprintf(line, sizeof line,
                "[borrow] delivery mask: LIP CONTOUR (%d verts, feather %.1f px) — the ellipse is not reachable in "
                "this session\n",
                lip.nv, lip.feather_px);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);

  // A copy of the bank with a 160x170 stamp: the non-square check fires before any comparison with
  // pi's canvas.
  BankData b = m.bank;
  b.stamp.canvas_h = 170;
  EXPECT_EQ(thrown([&] { StreamBorrow s(b, m.head, m.cfg, m.pi, ""); }),
            "teeth stream: non-square compose canvas 160x170 — vo_rove renders a square crop");
  // Here the bank stays 160x160 and only pi's canvas differs, so the pi-against-bank check is the
  // one that refuses.
  UnifiedPi wide = m.pi;
  wide.canvas = 200;
  EXPECT_EQ(thrown([&] { StreamBorrow s(m.bank, m.head, m.cfg, wide, ""); }),
            "teeth stream: manifest pi canvas 200 != bank compose canvas 160 — refusing to compose a mouth on a "
            "canvas the stamp does not name");
}

TEST(StreamBorrow, QuantizesLikeTheRenderedBytes) {
  // Out-of-range inputs clamp: anything at or below zero, and NaN, give 0, and anything at or
  // above 1 gives 255.
  EXPECT_EQ(quantizeUnit(-0.5f), 0);
  EXPECT_EQ(quantizeUnit(0.0f), 0);
  EXPECT_EQ(quantizeUnit(NAN), 0);
  EXPECT_EQ(quantizeUnit(1.0f), 255);
  EXPECT_EQ(quantizeUnit(7.0f), 255);
  // 0.5 * 255 = 127.5 rounds to the even 128.
  EXPECT_EQ(quantizeUnit(0.5f), 128);  // 127.5: ties to even
  // A value that scales to exactly 126.5 rounds down to the even 126.
  float v = 126.5f / 255.0f;
  while (v * 255.0f < 126.5f) v = std::nextafter(v, 1.0f);
  while (v * 255.0f > 126.5f) v = std::nextafter(v, 0.0f);
  ASSERT_EQ(v * 255.0f, 126.5f);
  // Ties to even send 126.5 to 126, where rounding half up would give 127.
  EXPECT_EQ(quantizeUnit(v), 126);
}

// A crop pushed as float planes reaches the pass as its quantized bytes, with
// the pi mask limited by the lip contour, and the pi centroid's shift.
TEST(StreamBorrow, PushBuildsTheBytesMaskAndShiftItPasses) {
  const Members& m = mem();
  const int side = 160;
  const size_t px = side * side;
  // The crop is planar: px red values, then px green, then px blue.
  std::vector<float> crop(3 * px);
  // (i * 37) % 300 / 280 - 0.02 spans -0.02 to about 1.048, so both clamps of quantizeUnit are hit
  // by the crop.
  for (size_t i = 0; i < crop.size(); ++i) crop[i] = static_cast<float>((i * 37) % 300) / 280.0f - 0.02f;
  for (bool withLip : {false, true}) {
    SCOPED_TRACE(withLip ? "lip contour" : "ellipse");
    StreamBorrow b(m.bank, m.head, m.cfg, m.pi, withLip ? std::string_view(m.man.lipTemplate) : "");
    FrameResult r;
    // Points 2 * 63 = 126 floats into xs; the same pointer goes to the borrow and to the reference
    // mask calls, so both work from the same points.
    const float* kp = m.xs.data() + 2 * 63;
    // The first push yields no result; the pending frame's result is only handed out by flush
    // below.
    EXPECT_FALSE(b.push(crop.data(), kp, r));
    for (size_t i = 0; i < px; ++i)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(b.frameBuffer()[i * 3 + c], quantizeUnit(crop[c * px + i])) << i;
    std::vector<uint8_t> want(px);
    // Sentinel values, so a reference call that left them unset fails the shift comparisons.
    int dy = -99, dx = -99;
    if (withLip) {
      le::tessera::LipContour lip = le::tessera::LipContour::fromTemplateJson(m.man.lipTemplate, side);
      // With a contour the expected mask and shift come from the contour's delivered mask; in the
      // ellipse branch they come from pi alone.
      ASSERT_TRUE(lip.deliveredU8AndShift(kp, m.pi, m.bank.c_canon.data(), want.data(), dy, dx));
    } else {
      ASSERT_TRUE(m.pi.piU8AndShift(kp, m.bank.c_canon.data(), want.data(), dy, dx));
    }
    EXPECT_EQ(b.maskBuffer(), want);
    EXPECT_EQ(b.lastRetrieval().sy, dy);
    EXPECT_EQ(b.lastRetrieval().sx, dx);
    ASSERT_TRUE(b.flush(r));
    EXPECT_FALSE(r.skipped) << r.reason;
    // The same crop as RGBA bytes is the same frame to the pass.
    std::vector<uint8_t> rgba(px * 4, 9);
    for (size_t i = 0; i < px; ++i)
      for (int c = 0; c < 3; ++c) rgba[i * 4 + c] = b.frameBuffer()[i * 3 + c];
    // Copy taken before the RGBA push so the frame it builds can be compared with the one from the
    // float planes.
    const std::vector<uint8_t> bytes = b.frameBuffer();
    EXPECT_FALSE(b.pushRgba(rgba.data(), kp, r));
    EXPECT_EQ(b.frameBuffer(), bytes);
  }
}

TEST(StreamBorrow, WriteWindowDeltaKeepsTheRenderedDetail) {
  // A 64x64 canvas with a 32-wide, 16-high window whose top-left corner is at column 10, row 20.
  GeometryStamp s;
  s.canvas_w = s.canvas_h = 64;
  s.window_x0 = 10;
  s.window_y0 = 20;
  s.window_w = 32;
  s.window_h = 16;
  const int side = 64, W = s.window_w, H = s.window_h;
  const size_t px = side * side;
  std::vector<float> frame(3 * px);
  // Values run from 0.1 to about 0.89, so adding ten byte steps mostly stays below 1.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = 0.1f + 0.8f * static_cast<float>(i % 97) / 97.0f;
  // 0.99 * 255 = 252.45, which quantizes to 252.
  frame[0 * px + 20 * side + 10] = 0.99f;  // window (0, 0), red: byte 252
  FrameResult r;
  // The result carries only the window, as interleaved RGB: W * H * 3 = 1536 bytes.
  r.pixels.resize(static_cast<size_t>(W) * H * 3);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int c = 0; c < 3; ++c) {
        // Planar frame index for plane c at window (x, y): canvas row 20 + y, column 10 + x.
        const float f = frame[c * px + (20 + y) * side + 10 + x];
        // Unchanged bytes on even columns, ten steps brighter on odd ones.
        r.pixels[(y * W + x) * 3 + c] = static_cast<uint8_t>(std::min(quantizeUnit(f) + (x % 2 ? 10 : 0), 255));
      }
  std::vector<float> out = frame;
  StreamBorrow::writeWindowDelta(out.data(), side, r, s);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) {
        const size_t i = c * px + y * side + x;
        const bool inWin = y >= 20 && y < 20 + H && x >= 10 && x < 10 + W;
        if (!inWin) {
          ASSERT_EQ(out[i], frame[i]);
        } else if ((x - 10) % 2 == 0) {
          ASSERT_EQ(out[i], frame[i]) << "an unchanged byte keeps the rendered value exactly";
        } else {
          const float q = quantizeUnit(frame[i]);
          // The write-back adds the byte delta over 255 to the rendered float and clamps at 1,
          // rather than replacing the float with byte / 255; for example, byte 100 raised to 110
          // adds 10/255 to whatever float produced 100.
          ASSERT_NEAR(out[i], std::min(frame[i] + (std::min(q + 10.0f, 255.0f) - q) / 255.0f, 1.0f), 1e-6);
        }
      }
  // 0.99 + 3/255 clamps to 1.
  r.pixels[0] = 255;
  // out is reset to the original frame so this write starts from the rendered values and not from
  // the previous write.
  out = frame;
  StreamBorrow::writeWindowDelta(out.data(), side, r, s);
  // Plane 0 at row 20, column 10 is window (0, 0) red: 252 raised to 255.
  EXPECT_EQ(out[20 * side + 10], 1.0f);

  FrameResult skipped;
  // A skipped result carries no pixels, and writing it back must leave the crop exactly as it was.
  skipped.skipped = true;
  out = frame;
  StreamBorrow::writeWindowDelta(out.data(), side, skipped, s);
  EXPECT_EQ(out, frame);
  FrameResult shortOne;
  // Five bytes against the 16 * 32 * 3 = 1536 the stamp requires; the message gives the window as
  // height x width.
  shortOne.pixels.resize(5);
  EXPECT_EQ(thrown([&] { StreamBorrow::writeWindowDelta(out.data(), side, shortOne, s); }),
            "teeth stream: window 5 bytes does not match the stamp window 16x32 — refusing to write back");
  // A window that does not lie on the crop is not written past its edge.
  EXPECT_EQ(thrown([&] { StreamBorrow::writeWindowDelta(out.data(), 40, r, s); }),
            "teeth stream: the stamp window 32x16+10+20 does not lie on a 40 crop — refusing to write back");

  // RGBA: alpha always becomes 255; the window takes the result's bytes.
  std::vector<uint8_t> rgba(px * 4);
  // i * 7 truncated to a byte makes the alpha bytes vary, mostly away from 255.
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> got = rgba;
  // Even for a skipped result, every alpha byte becomes 255 while the colour bytes are left alone.
  StreamBorrow::writeWindowDeltaRgba(got.data(), side, skipped, s);
  for (size_t i = 0; i < px * 4; ++i) ASSERT_EQ(got[i], i % 4 == 3 ? 255 : rgba[i]) << i;
  got = rgba;
  StreamBorrow::writeWindowDeltaRgba(got.data(), side, r, s);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x)
      for (int c = 0; c < 4; ++c) {
        const size_t i = (static_cast<size_t>(y) * side + x) * 4 + c;
        const bool inWin = y >= 20 && y < 20 + H && x >= 10 && x < 10 + W;
        if (c == 3)
          ASSERT_EQ(got[i], 255);
        else if (inWin)
          ASSERT_EQ(got[i], r.pixels[((y - 20) * W + x - 10) * 3 + c]) << x << "," << y;
        else
          ASSERT_EQ(got[i], rgba[i]);
      }
}

}  // namespace
