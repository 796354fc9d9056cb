// The bank track decode against ffmpeg's own decode of the forged track (and
// the donor-order bands the forge started from), and its refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "le/tessera/bank_track.h"
#include "le/tessera/members.h"
#include "tests/bundle/thrown.h"
#include "tests/support/support.h"

namespace {

using le::tessera::decodeBankTrack;
using le::test::forged;
using le::test::thrown;
using le::test::slurp;

// Decodes every frame of the file with the system ffmpeg as packed rgb24 on stdout, frames in
// track order. If popen fails or ffmpeg writes nothing, the result is empty, which the caller's
// size check then reports.
std::string ffmpegRgb(const std::string& path) {
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -i '" + path +
                          "' -f rawvideo -pix_fmt rgb24 - 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // ffmpeg's exit status is not checked; a failed decode shows up only as a short or empty
    // output.
    pclose(p);
  }
  return out;
}

// Members are initialised in declaration order, so `in` is loaded before `bytes` reads the file at
// in.bank_track_path.
struct Track {
  le::TesseraAttachInputs in = le::loadTesseraMembers(forged("tiny_tessera"));
  std::string bytes = slurp(in.bank_track_path);
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(bytes.data()); }
};

TEST(BankTrack, DecodesAsFfmpegDoesIntoDonorOrder) {
  const Track t;
  // The decoder returns the bands reordered into donor order, not the order frames appear in the
  // track.
  const std::vector<uint8_t> bands =
      decodeBankTrack(t.data(), t.bytes.size(), t.in.n_donors, t.in.band_w, t.in.band_h, t.in.track_order);
  ASSERT_EQ(bands.size(), t.in.bandBytes());

  const std::string ff = ffmpegRgb(t.in.bank_track_path);
  ASSERT_EQ(ff.size(), bands.size()) << "ffmpeg decode of " << t.in.bank_track_path;
  const size_t stride = t.in.bandStride();
  // ffmpeg's frame i is donor track_order[i], so it is compared with the band at that donor's
  // slot; with the forged order {3, 0, 5, 1, 4, 2}, frame 0 must equal donor 3's band.
  for (int i = 0; i < t.in.n_donors; ++i)
    EXPECT_EQ(0, std::memcmp(bands.data() + t.in.track_order[i] * stride, ff.data() + i * stride, stride))
        << "track frame " << i << " is donor " << t.in.track_order[i];

  // The forge encoded the track losslessly from these bands.
  const std::string forgedBands = slurp(forged("tiny_tessera_bands.rgb"));
  // Byte-for-byte equality holds only because the forge encoded the track losslessly.
  EXPECT_EQ(std::string(bands.begin(), bands.end()), forgedBands);
}

// A RIFF WAVE file: a readable container with an audio stream only.
std::string wav() {
  // Little-endian encoders for the RIFF header fields.
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  const std::string pcm(3200, '\0');
  // Standard 44-byte PCM header: RIFF size is 36 plus the data size, format 1 (PCM), one channel,
  // 16000 Hz, 32000 bytes per second, block align 2, 16 bits, then 3200 bytes of silence.
  return "RIFF" + le32(36 + pcm.size()) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(16000) +
         le32(32000) + le16(2) + le16(16) + "data" + le32(pcm.size()) + pcm;
}

TEST(BankTrack, Refusals) {
  const Track t;
  const int n = t.in.n_donors, w = t.in.band_w, h = t.in.band_h;
  const std::vector<int32_t>& order = t.in.track_order;
  // Each call yields the message decodeBankTrack throws, so every refusal is checked verbatim.
  auto decode = [&](const uint8_t* d, size_t size, int nn, int ww, int hh, const std::vector<int32_t>& o) {
    return thrown([&] { decodeBankTrack(d, size, nn, ww, hh, o); });
  };
  const std::string garbage(4096, '\x5a');
  const std::string audio = wav();
  const auto* g = reinterpret_cast<const uint8_t*>(garbage.data());
  const auto* a = reinterpret_cast<const uint8_t*>(audio.data());
  // The forged track has 6 frames of 20x12, so {3, 0, 6, ...} names donor 6 outside 0..5, {3, 0,
  // 3, ...} repeats donor 3, and declaring 5 or 7 donors against the 6 frames trips the two
  // frame-count checks.
  const struct {
    std::string got, want;
  } cases[] = {
      {decode(nullptr, 10, n, w, h, order), "reference bank track is empty — refusing to serve"},
      {decode(t.data(), 0, n, w, h, order), "reference bank track is empty — refusing to serve"},
      {decode(t.data(), t.bytes.size(), n, 0, h, order), "reference bank geometry is not positive — refusing to serve"},
      {decode(t.data(), t.bytes.size(), n, w, h, {3, 0, 5}),
       "reference bank sidecar track_order has 3 entries, expected 6 — sidecar/track mismatch, refusing to serve"},
      {decode(t.data(), t.bytes.size(), n, w, h, {3, 0, 6, 1, 4, 2}),
       "reference bank track_order is out of range — refusing to serve"},
      {decode(t.data(), t.bytes.size(), n, w, h, {3, 0, 3, 1, 4, 2}),
       "reference bank track_order is not a permutation — refusing to serve"},
      {decode(g, garbage.size(), n, w, h, order), "reference bank track is not a readable container — refusing to serve"},
      {decode(a, audio.size(), n, w, h, order), "reference bank track has no video stream — refusing to serve"},
      {decode(t.data(), t.bytes.size(), n, w + 1, h, order),
       "reference bank track is 20x12, the geometry stamp says 21x12 — geometry mismatch, refusing to serve"},
      // One frame more than the sidecar's donors, and one fewer.
      {decode(t.data(), t.bytes.size(), 5, w, h, {0, 1, 2, 3, 4}),
       "bank track carries more frames than the sidecar's n_donors — sidecar/track mismatch, refusing to serve"},
      {decode(t.data(), t.bytes.size(), 7, w, h, {0, 1, 2, 3, 4, 5, 6}),
       "bank track decoded to 6 frames, expected 7 — geometry/N mismatch, refusing to serve"},
      // Cut short: this mp4 keeps its index at the end.
      {decode(t.data(), t.bytes.size() / 2, n, w, h, order),
       "reference bank track is not a readable container — refusing to serve"},
  };
  // Every case is checked even after a failure, so one run reports all mismatched messages.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(BankTrack, DecoderBuildNamesTheLibrary) {
  const std::string b = le::tessera::bankDecoderBuild();
  // rfind(..., 0) only matches at position 0, so this asserts the build string starts with
  // "libavcodec ".
  EXPECT_EQ(b.rfind("libavcodec ", 0), 0u) << b;
  EXPECT_NE(b.find(" / "), std::string::npos) << b;
}

}  // namespace
