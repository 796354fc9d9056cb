// The le_tessera_* member calls: handles, accessors and the caller-buffer
// error convention.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "le/le.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using le::test::scratchDir;
using le::test::spit;

// A two-donor sidecar. Its stored band is (band_c1 - band_c0) + 2*shift_margin = 16 + 4 = 20 wide
// and (band_r1 - band_r0) + 2*shift_margin = 8 + 4 = 12 high. So each donor band is 20*12*3 bytes
// of rgb24.
const char* kSidecar = R"({"format": "tessera_bank.v1",
  "geometry": {"canvas_w": 64, "canvas_h": 64, "window_x0": 16, "window_y0": 32, "window_w": 32, "window_h": 16,
               "pad": 4, "band_r0": 4, "band_r1": 12, "band_c0": 8, "band_c1": 24, "shift_margin": 2},
  "n_donors": 2, "track_order": [1, 0], "cent": [[1, 2], [3, 4]], "aperture": [0.25, 0.75], "c_canon": [5, 6],
  "codec": {"codec": "h264", "pix_fmt": "rgb24"}})";

// Writes a bundle of the manifest and the default-named members. Passing false leaves out
// head_config, which gives the 3-of-4 bundle that the carriage and refusal checks use.
std::string bundle(bool withConfig) {
  const std::string dir = scratchDir("tessera-capi");
  // The tessera block here makes the carriage report declared. Its bank_container string is the
  // one le_tessera_members_bank_container returns later.
  spit(dir + "/manifest.json", R"({"agent": "ada", "tessera": {"bank_container": "mkv"}})");
  spit(dir + "/tessera_bank.v1.mp4", "track");
  spit(dir + "/tessera_bank.v1.json", kSidecar);
  spit(dir + "/tessera_head.v1.pt", "weights");
  if (withConfig) spit(dir + "/tessera_head.v1.json", "{}");
  return dir;
}

// Slot keys are indexed 0..3 in a fixed order. Any index outside that range gives nullptr rather
// than a string.
TEST(TesseraMembersApi, SlotsAndCarriage) {
  EXPECT_EQ(le_tessera_slot_count(), 4);
  const char* keys[] = {"bank_track", "bank_sidecar", "head_weights", "head_config"};
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(le_tessera_slot_key(i), keys[i]);
  EXPECT_EQ(le_tessera_slot_key(4), nullptr);
  EXPECT_EQ(le_tessera_slot_key(-1), nullptr);

  // Without head_config the carriage is incomplete but still declared, because the manifest
  // carries a tessera block.
  const std::string dir = bundle(false);
  le_tessera_carriage* c = le_tessera_carriage_open(dir.c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(le_tessera_carriage_complete(c), 0);
  EXPECT_EQ(le_tessera_carriage_declared(c), 1);
  ASSERT_EQ(le_tessera_carriage_missing_count(c), 1);
  EXPECT_STREQ(le_tessera_carriage_missing(c, 0), "head_config");
  EXPECT_EQ(le_tessera_carriage_missing(c, 1), nullptr);
  EXPECT_EQ(le_tessera_carriage_missing(c, -1), nullptr);
  // A missing member still has a path. It is where the default-named file would sit inside the
  // bundle.
  EXPECT_EQ(std::string(le_tessera_carriage_path(c, "head_config")), dir + "/tessera_head.v1.json");
  // An unknown or null slot key gives an empty string here, where the C++ TesseraCarriage::path
  // throws.
  EXPECT_STREQ(le_tessera_carriage_path(c, "nope"), "");
  EXPECT_STREQ(le_tessera_carriage_path(c, nullptr), "");
  le_tessera_carriage_close(c);

  // Null everywhere.
  EXPECT_EQ(le_tessera_carriage_open(nullptr), nullptr);
  // With a null handle, each count or flag accessor gives 0, a pointer accessor gives nullptr, and
  // a path gives an empty string.
  EXPECT_EQ(le_tessera_carriage_complete(nullptr), 0);
  EXPECT_EQ(le_tessera_carriage_declared(nullptr), 0);
  EXPECT_EQ(le_tessera_carriage_missing_count(nullptr), 0);
  EXPECT_EQ(le_tessera_carriage_missing(nullptr, 0), nullptr);
  EXPECT_STREQ(le_tessera_carriage_path(nullptr, "bank_track"), "");
  le_tessera_carriage_close(nullptr);

  // A container that cannot be unpacked gives the default state.
  const std::string bad = scratchDir("tessera-capi-imx") + "/broken.imx";
  // The bytes are built with an explicit length so the embedded NULs are written too.
  spit(bad, std::string("IMX\0\2\0\5\0", 8));
  // A handle comes back even for an unreadable file, and every query on it answers as for an empty
  // carriage.
  c = le_tessera_carriage_open(bad.c_str());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(le_tessera_carriage_complete(c), 0);
  EXPECT_EQ(le_tessera_carriage_declared(c), 0);
  EXPECT_EQ(le_tessera_carriage_missing_count(c), 0);
  EXPECT_STREQ(le_tessera_carriage_path(c, "bank_track"), "");
  le_tessera_carriage_close(c);
}

TEST(TesseraMembersApi, MembersHandle) {
  const std::string dir = bundle(true);
  // The buffer is pre-filled so the assertion below proves that a successful open clears it to an
  // empty string.
  char err[256] = "stale";
  le_tessera_members* m = le_tessera_members_open(dir.c_str(), err, sizeof err);
  ASSERT_NE(m, nullptr) << err;
  EXPECT_STREQ(err, "");
  EXPECT_EQ(le_tessera_members_n_donors(m), 2);
  // cent is flattened row-major: [[1, 2], [3, 4]] puts 4 at index 3.
  EXPECT_EQ(le_tessera_members_cent(m)[3], 4.0);
  EXPECT_EQ(le_tessera_members_c_canon(m)[1], 6.0);
  EXPECT_EQ(le_tessera_members_aperture(m)[1], 0.75);
  // The stamp is the sidecar's twelve geometry integers in stamp key order.
  const int32_t stamp[12] = {64, 64, 16, 32, 32, 16, 4, 4, 12, 8, 24, 2};
  EXPECT_EQ(std::memcmp(le_tessera_members_stamp(m), stamp, sizeof stamp), 0);
  // head_pt is the raw file bytes with a separate length. It is not NUL-terminated, so it is
  // compared with an explicit size of 7.
  ASSERT_EQ(le_tessera_members_head_pt_len(m), 7u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(le_tessera_members_head_pt(m)), 7), "weights");
  EXPECT_STREQ(le_tessera_members_head_json(m), "{}");
  EXPECT_STREQ(le_tessera_members_manifest_json(m), R"({"agent": "ada", "tessera": {"bank_container": "mkv"}})");
  EXPECT_EQ(std::string(le_tessera_members_bank_track_path(m)), dir + "/tessera_bank.v1.mp4");
  EXPECT_STREQ(le_tessera_members_bank_container(m), "mkv");
  EXPECT_STREQ(le_tessera_members_bank_codec(m), "h264");
  EXPECT_STREQ(le_tessera_members_bank_pix_fmt(m), "rgb24");
  // Neither the sidecar nor the manifest states a packing, yet rgb24_frames is reported.
  EXPECT_STREQ(le_tessera_members_bank_packing(m), "rgb24_frames");
  EXPECT_EQ(le_tessera_members_band_w(m), 20);
  EXPECT_EQ(le_tessera_members_band_h(m), 12);
  // 2 donors * 20 * 12 * 3 = 1440 bytes.
  ASSERT_EQ(le_tessera_members_band_bytes(m), 2u * 20 * 12 * 3);

  const size_t stride = 20 * 12 * 3;
  std::vector<uint8_t> track(2 * stride), out(2 * stride);
  // Track band 0 is filled with 1s and band 1 with 2s, so each output band shows which track band
  // it came from.
  for (size_t i = 0; i < stride; ++i) track[i] = 1, track[stride + i] = 2;
  EXPECT_EQ(le_tessera_members_reorder(m, track.data(), out.data(), err, sizeof err), 0) << err;
  // With track_order [1, 0], track band 0 holds donor 1 and track band 1 holds donor 0. So output
  // band 0 receives the 2s.
  EXPECT_EQ(out[0], 2);  // track band 1 is donor 0
  EXPECT_EQ(out[stride], 1);
  // The C entry points return 1 on failure and put the message in err. For a null argument, the
  // message names the function.
  EXPECT_EQ(le_tessera_members_reorder(m, track.data(), nullptr, err, sizeof err), 1);
  EXPECT_STREQ(err, "le_tessera_members_reorder: null argument");
  // Passing the same buffer as input and output fails with the C++ overlap message passed through
  // unchanged.
  EXPECT_EQ(le_tessera_members_reorder(m, track.data(), track.data(), err, sizeof err), 1);
  EXPECT_STREQ(err, "teeth: band buffers overlap");
  le_tessera_members_close(m);

  // Accessors of a null handle.
  EXPECT_EQ(le_tessera_members_n_donors(nullptr), 0);
  EXPECT_EQ(le_tessera_members_cent(nullptr), nullptr);
  EXPECT_EQ(le_tessera_members_c_canon(nullptr), nullptr);
  EXPECT_EQ(le_tessera_members_aperture(nullptr), nullptr);
  EXPECT_EQ(le_tessera_members_stamp(nullptr), nullptr);
  EXPECT_EQ(le_tessera_members_head_pt(nullptr), nullptr);
  EXPECT_EQ(le_tessera_members_head_pt_len(nullptr), 0u);
  EXPECT_STREQ(le_tessera_members_head_json(nullptr), "");
  EXPECT_STREQ(le_tessera_members_bank_pix_fmt(nullptr), "");
  EXPECT_EQ(le_tessera_members_band_bytes(nullptr), 0u);
  le_tessera_members_close(nullptr);
}

// On failure, open returns nullptr and copies the C++ refusal text into the caller's buffer.
TEST(TesseraMembersApi, ErrorsGoToTheCallerBuffer) {
  const std::string dir = bundle(false);
  char err[512];
  EXPECT_EQ(le_tessera_members_open(dir.c_str(), err, sizeof err), nullptr);
  // rfind with position 0 is a prefix test, so only the start of the long refusal text is pinned.
  EXPECT_EQ(std::string(err).rfind("missing teeth member(s): head_config (tessera_head.v1.json) — carries 3 of 4 and "
                                   "declares a manifest.tessera block the members do not keep. ONE predicate",
                                   0),
            0u)
      << err;

  EXPECT_EQ(le_tessera_members_open(nullptr, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "le_tessera_members_open: null bundle_dir");

  // Truncated to capacity - 1 bytes; the last byte is always NUL.
  char small[8];
  // The buffer is filled with 'x' so a missing terminator would show.
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(le_tessera_members_open(nullptr, small, sizeof small), nullptr);
  // A capacity of 8 keeps 7 characters, "le_tess", plus the NUL.
  EXPECT_STREQ(small, "le_tess");
  char one = 'x';
  // A capacity of 1 leaves room only for the terminator.
  EXPECT_EQ(le_tessera_members_open(nullptr, &one, 1), nullptr);
  EXPECT_EQ(one, '\0');
  // No buffer, or none usable: nothing written, no crash.
  char untouched = 'x';
  // A zero or negative capacity writes nothing at all.
  EXPECT_EQ(le_tessera_members_open(nullptr, &untouched, 0), nullptr);
  EXPECT_EQ(le_tessera_members_open(nullptr, &untouched, -3), nullptr);
  EXPECT_EQ(untouched, 'x');
  // A null buffer with a positive capacity is ignored rather than written to.
  EXPECT_EQ(le_tessera_members_open(nullptr, nullptr, 64), nullptr);
  // Reorder with every argument null still reports failure without touching memory.
  EXPECT_EQ(le_tessera_members_reorder(nullptr, nullptr, nullptr, nullptr, 0), 1);
}

}  // namespace
