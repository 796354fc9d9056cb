/*
 * Tests how a bundle directory becomes inputs for attaching borrowed teeth. tesseraCarriage
 * resolves the four member slots from manifest.json or meta.json into paths and a missing list.
 * loadTesseraMembers then parses the sidecar, the head files and the manifest into
 * TesseraAttachInputs, or throws one exact refusal message. reorderTrackToDonor permutes the
 * per-donor bands of a track buffer, and GeometryStamp::validate checks a stamp's rectangles. The
 * Bundle fixture builds each directory from two Doc maps, so a case can override or drop a single
 * sidecar or manifest key, or skip a member file, and compare the thrown text.
 */
#include "le/tessera/members.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "le/le.h"
#include "le/tessera/head_weights.h"
#include "le/tessera/stamp.h"
#include "tests/bundle/thrown.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using le::test::scratchDir;
using le::test::spit;
using le::test::thrown;
using testing::HasSubstr;

// The sidecar file name, which many refusal messages begin with.
const std::string S = "tessera_bank.v1.json";
// The fixed tail appended to every missing-member refusal.
const std::string kOneRule =
    ". ONE predicate (owner ruling 2026-09-06): all four members present = ARMED on every plane; any missing = "
    "REFUSED on every plane. The borrow is a SWITCH, not a gradient — there is no rendering mode that proceeds "
    "without them (lumarin-2 IS borrowed teeth). Re-stage the bundle with the bank builder.";

// canvas 64x64, window 32x16 at (16, 32), pad 4, band rows 4..12, cols 8..24,
// margin 2: stored band 20 x 12.
const int kStamp[12] = {64, 64, 16, 32, 32, 16, 4, 4, 12, 8, 24, 2};

// Emits the twelve values keyed by GeometryStamp::keys(), so array index i must match key i; index
// 6, for example, is pad.
std::string stampJson(const int* v) {
  std::string s = "{";
  for (int i = 0; i < 12; ++i)
    s += std::string(i ? ", " : "") + "\"" + le::tessera::GeometryStamp::keys()[i] + "\": " + std::to_string(v[i]);
  return s + "}";
}

// Top-level members of a JSON object as raw text, in key order; an empty
// value leaves the key out.
using Doc = std::map<std::string, std::string>;

// std::map iterates in sorted key order, so rendered members come out alphabetically rather than
// as inserted. The separator is added only once something follows the opening brace.
std::string render(const Doc& d) {
  std::string s = "{";
  for (const auto& [k, v] : d)
    if (!v.empty()) s += std::string(s.size() > 1 ? ",\n " : "") + "\"" + k + "\": " + v;
  return s + "}";
}

// Three donors with track_order [1, 0, 2], three cent pairs, three apertures and a c_canon pair.
// The extra "notes" key checks that the reader tolerates keys it does not use.
Doc sidecar() {
  return {{"format", "\"tessera_bank.v1\""},
          {"geometry", stampJson(kStamp)},
          {"n_donors", "3"},
          {"track_order", "[1, 0, 2]"},
          {"cent", "[[10.5, 20], [11, 21.25], [12, 22]]"},
          {"aperture", "[0.5, 1.5, 2.5]"},
          {"c_canon", "[11, 21]"},
          {"codec", R"({"codec": "h264", "pix_fmt": "rgb24"})"},
          {"notes", "\"ignored\""}};
}

// This manifest has no tessera block, so a bundle written from it is not declared until a test
// adds one.
Doc manifest() { return {{"format", "\"le-bundle-v0\""}, {"agent", "\"ada\""}}; }

struct Bundle {
  std::string dir;
  Doc side = sidecar();
  Doc man = manifest();
  // Default member file names that write() leaves out, so a test can make a member missing or
  // replace it by hand.
  std::vector<std::string> skip;  // default member files not to write

  // The bundle is a folder of its own scratch directory, so a test can put
  // files beside it.
  explicit Bundle(const std::string& tag) : dir(scratchDir("tessera-" + tag) + "/bundle") {
    fs::create_directories(dir);
  }

  // Writes the rendered manifest and sidecar, the track bytes, a head checkpoint copied from the
  // test data, and a head config. Any name listed in skip is not written.
  std::string write() const {
    auto want = [&](const std::string& f) { return std::find(skip.begin(), skip.end(), f) == skip.end(); };
    if (want("manifest.json")) spit(dir + "/manifest.json", render(man));
    if (want("tessera_bank.v1.mp4")) spit(dir + "/tessera_bank.v1.mp4", "track");
    if (want("tessera_bank.v1.json")) spit(dir + "/tessera_bank.v1.json", render(side));
    if (want("tessera_head.v1.pt"))
      spit(dir + "/tessera_head.v1.pt", le::test::slurp(le::test::sourceDir() + "/tests/tessera/data/head_cand.pt"));
    if (want("tessera_head.v1.json")) spit(dir + "/tessera_head.v1.json", R"({"retrieval": {"K": 4}})");
    return dir;
  }
};

TEST(TesseraMembers, LoadsAWholeBundle) {
  Bundle b("whole");
  // The planes array holds a number among its strings. The number is dropped, leaving only
  // "stream" and "utt".
  b.man["tessera"] = R"({"planes": ["stream", 7, "utt"], "bank_pix_fmt": "gbrp", "bank_packing": "rgb24_frames"})";
  const std::string dir = b.write();

  const le::TesseraCarriage c = le::tesseraCarriage(dir);
  EXPECT_TRUE(c.complete);
  EXPECT_TRUE(c.declared);
  EXPECT_TRUE(c.missing.empty());
  EXPECT_EQ(c.planes, (std::vector<std::string>{"stream", "utt"}));
  EXPECT_EQ(c.path("head_weights"), dir + "/tessera_head.v1.pt");
  // An unknown slot key throws here rather than returning an empty path.
  EXPECT_EQ(thrown([&] { c.path("bank"); }), "teeth: no such member slot 'bank'");

  const le::TesseraAttachInputs in = le::loadTesseraMembers(dir);
  EXPECT_EQ(in.n_donors, 3);
  EXPECT_EQ(in.track_order, (std::vector<int32_t>{1, 0, 2}));
  // The cent pairs are flattened in donor order, two doubles per donor.
  EXPECT_EQ(in.cent, (std::vector<double>{10.5, 20, 11, 21.25, 12, 22}));
  EXPECT_EQ(in.aperture, (std::vector<double>{0.5, 1.5, 2.5}));
  EXPECT_EQ(in.c_canon[0], 11);
  EXPECT_EQ(in.c_canon[1], 21);
  EXPECT_EQ(in.stamp.array()[6], 4);
  EXPECT_EQ(in.stamp.shift_margin, 2);
  EXPECT_EQ(in.band_w, 20);
  EXPECT_EQ(in.band_h, 12);
  // 3 donors * 20 * 12 * 3 = 2160 bytes.
  EXPECT_EQ(in.bandBytes(), 3u * 20 * 12 * 3);
  EXPECT_EQ(in.head_pt.size(), fs::file_size(dir + "/tessera_head.v1.pt"));
  EXPECT_EQ(in.head_json, R"({"retrieval": {"K": 4}})");
  // manifest_json is the manifest text exactly as written, not a re-serialisation.
  EXPECT_EQ(in.manifest_json, render(b.man));
  EXPECT_EQ(in.bank_track_path, dir + "/tessera_bank.v1.mp4");
  // The manifest's strings win; the sidecar's codec object fills the rest.
  EXPECT_EQ(in.bank_container, "mp4");
  EXPECT_EQ(in.bank_codec, "h264");
  EXPECT_EQ(in.bank_pix_fmt, "gbrp");
  EXPECT_EQ(in.bank_packing, "rgb24_frames");
}

// A head-weights member far larger than any blend head is refused before it
// is read.
TEST(TesseraMembers, RefusesAnOversizedHeadBeforeReadingIt) {
  Bundle b("bighead");
  const std::string dir = b.write();
  // One byte over the limit is enough. resize_file grows the file with zeros, and the refusal
  // quotes both sizes.
  const uint64_t big = le::tessera::kHeadPtMaxBytes + 1;
  fs::resize_file(dir + "/tessera_head.v1.pt", big);
  EXPECT_EQ(thrown([&] { le::loadTesseraMembers(dir); }),
            "teeth: " + dir + "/tessera_head.v1.pt is " + std::to_string(big) +
                " bytes — a blend head is tens of KB; refusing one over " +
                std::to_string(le::tessera::kHeadPtMaxBytes) + " bytes");
}

TEST(TesseraMembers, CarriageFollowsTheManifest) {
  {
    // A renamed track, an empty name that keeps the default, meta.json in
    // place of manifest.json.
    Bundle b("renamed");
    // The track is renamed into a subdirectory. head_config is given an empty name, so it keeps
    // its default file name.
    b.man["tessera"] = R"({"members": {"bank_track": "bank/track.mp4", "head_config": ""}})";
    // Both manifest.json and the default track are skipped. meta.json is then written in place of
    // the manifest, so carriage must find its names there.
    b.skip = {"manifest.json", "tessera_bank.v1.mp4"};
    const std::string dir = b.write();
    spit(dir + "/meta.json", render(b.man));
    // The bank directory exists but the track does not yet, so only bank_track is missing.
    fs::create_directories(dir + "/bank");
    const le::TesseraCarriage c1 = le::tesseraCarriage(dir);
    EXPECT_FALSE(c1.complete);
    EXPECT_EQ(c1.missing, std::vector<std::string>{"bank_track"});
    // names is indexed in slot order: index 0 is bank_track and index 3 is head_config.
    EXPECT_EQ(c1.names[0], "bank/track.mp4");
    EXPECT_EQ(c1.names[3], "tessera_head.v1.json");
    spit(dir + "/bank/track.mp4", "t");
    const le::TesseraCarriage c2 = le::tesseraCarriage(dir);
    EXPECT_TRUE(c2.complete);
    EXPECT_EQ(c2.path("bank_track"), dir + "/bank/track.mp4");
    EXPECT_EQ(le::loadTesseraMembers(dir).bank_track_path, dir + "/bank/track.mp4");
  }
  {
    // A manifest that is not JSON: default names, not declared; loading then
    // stops at the manifest.
    Bundle b("notjson");
    const std::string dir = b.write();
    // The truncated manifest makes carriage fall back to default names and report not declared.
    // Loading still parses the manifest, so it throws.
    spit(dir + "/manifest.json", "{\"tessera\": {\"members\": ");
    const le::TesseraCarriage c = le::tesseraCarriage(dir);
    EXPECT_TRUE(c.complete);
    EXPECT_FALSE(c.declared);
    EXPECT_EQ(thrown([&] { le::loadTesseraMembers(dir); }),
              "teeth: " + dir + "/manifest.json is not readable JSON: teeth: JSON truncated");
  }
  {
    // A member name that leaves the bundle is not followed, even when the file
    // it names exists.
    Bundle b("escape");
    // One name climbs out with "..", the other is absolute. Both are treated as missing and give
    // an empty path.
    b.man["tessera"] = R"({"members": {"head_weights": "../outside.pt", "head_config": "/etc/hostname"}})";
    const std::string dir = b.write();
    // The escaping file is created, so the refusal rests on the name rather than on the file being
    // absent.
    spit(dir + "/../outside.pt", "x");
    const le::TesseraCarriage c = le::tesseraCarriage(dir);
    EXPECT_EQ(c.missing, (std::vector<std::string>{"head_weights", "head_config"}));
    EXPECT_EQ(c.path("head_weights"), "");
  }
}

TEST(TesseraMembers, MissingMembersAreOneRefusal) {
  Bundle b("missing");
  b.skip = {"tessera_head.v1.json"};
  std::string dir = b.write();
  const le::TesseraCarriage c = le::tesseraCarriage(dir);
  EXPECT_FALSE(c.complete);
  EXPECT_EQ(c.missing, std::vector<std::string>{"head_config"});
  // The exception is caught by type so its missing() list can be checked as well as its text.
  try {
    le::loadTesseraMembers(dir);
    ADD_FAILURE() << "loaded";
  } catch (const le::MissingTesseraMember& e) {
    EXPECT_EQ(std::string(e.what()),
              "missing teeth member(s): head_config (tessera_head.v1.json) — carries 3 of 4" + kOneRule);
    EXPECT_EQ(e.missing(), std::vector<std::string>{"head_config"});
  }

  // Declared in the manifest, two missing (one renamed).
  Bundle d("declared");
  // Because the manifest declares members, the message gains the clause about the manifest.tessera
  // block. The renamed member is quoted with its declared name.
  d.man["tessera"] = R"({"members": {"bank_track": "t.mp4"}})";
  d.skip = {"tessera_head.v1.json"};
  dir = d.write();
  EXPECT_EQ(thrown([&] { le::loadTesseraMembers(dir); }),
            "missing teeth member(s): bank_track (t.mp4), head_config (tessera_head.v1.json) — carries 2 of 4 and "
            "declares a manifest.tessera block the members do not keep" +
                kOneRule);

  // A member that opens but is not a file is not read.
  Bundle f("dirmember");
  f.skip = {"tessera_head.v1.json"};
  dir = f.write();
  // A directory at the member path exists, so carriage counts it present. Loading then fails to
  // open it as a file.
  fs::create_directories(dir + "/tessera_head.v1.json");
  EXPECT_TRUE(le::tesseraCarriage(dir).complete);
  EXPECT_EQ(thrown([&] { le::loadTesseraMembers(dir); }), "teeth: cannot open " + dir + "/tessera_head.v1.json");

  // No manifest at all: the members are there but the window cannot be placed.
  Bundle n("nomanifest");
  // All four members are present, but with no manifest the load is refused before any member is
  // parsed.
  n.skip = {"manifest.json"};
  dir = n.write();
  EXPECT_EQ(thrown([&] { le::loadTesseraMembers(dir); }),
            dir + " carries no manifest.json or meta.json — the compose descriptor (unified.pi) the pass places its "
                  "window by lives there, and placing a borrow window without it is guessing.");
}

TEST(TesseraMembers, SidecarAndManifestRefusals) {
  int pad5[12];
  std::copy(kStamp, kStamp + 12, pad5);
  // pad5 differs from kStamp only at index 6, so the disagree message shows pad=5 against pad=4.
  pad5[6] = 5;
  int flat[12];
  std::copy(kStamp, kStamp + 12, flat);
  // The width becomes (8 - 8) + 2*0 = 0 and the height (12 - 4) + 0 = 8, so the refusal reads 0x8.
  flat[10] = flat[9];  // band_c1 = band_c0
  flat[11] = 0;        // no margin

  const std::string disagree =
      "teeth geometry DISAGREES between the manifest and the bank sidecar — manifest {canvas_w=64, canvas_h=64, "
      "window_x0=16, window_y0=32, window_w=32, window_h=16, pad=5, band_r0=4, band_r1=12, band_c0=8, band_c1=24, "
      "shift_margin=2} vs " +
      S +
      " {canvas_w=64, canvas_h=64, window_x0=16, window_y0=32, window_w=32, window_h=16, pad=4, band_r0=4, "
      "band_r1=12, band_c0=8, band_c1=24, shift_margin=2}; refusing to place a window on a rectangle the two halves "
      "of the bundle do not agree on.";
  const std::string counts = " — a count mismatch silently mis-orders the donors.";
  const std::string noPixFmt =
      S + ": neither manifest.tessera.bank_pix_fmt nor " + S +
      ".codec.pix_fmt states the reference track's pixel format. A decoder handed no format negotiates one, and the "
      "one it settles on is 4:2:0 — lossy chroma on reference pixels IS the borrow degrading. Refusing rather than "
      "letting it guess.";

  // Each case overrides sidecar keys and optionally adds a manifest tessera block. It then expects
  // either an exact refusal or, with msg empty, a clean load.
  struct Case {
    const char* what;
    Doc side;         // sidecar overrides ("" removes the key)
    std::string tes;  // manifest tessera block, "" for none
    std::string msg;  // "" loads
  };
  // Notable cases: "huge band" spans rows from INT32_MIN to INT32_MAX, a height of 4294967295 that
  // does not fit 32 bits. "zero n" shows that 0.9 is read as n_donors=0. 1025 donors is refused
  // while exactly 1024 loads. Strings, null and booleans in numeric arrays are refused rather than
  // read as 0.
  std::vector<Case> cases = {
      {"format", {{"format", "\"tessera_bank.v2\""}}, "",
       S + " declares format 'tessera_bank.v2', not 'tessera_bank.v1' — this reader does not know that generation "
           "and will not guess at its keys."},
      {"no format", {{"format", ""}}, "", S + " declares format '', not 'tessera_bank.v1' — this reader does not "
                                              "know that generation and will not guess at its keys."},
      {"sidecar json", {{"n_donors", "3,,"}}, "",
       "teeth: " + S + " is not readable JSON: teeth: malformed JSON object"},
      {"no geometry", {{"geometry", "[1]"}}, "", S + " carries no `geometry` stamp"},
      {"stamp key", {{"geometry", R"({"canvas_w": 64})"}}, "", "teeth: " + S + ".geometry lacks numeric 'canvas_h'"},
      {"same geometry", {}, R"({"bank_pix_fmt": "rgb24", "geometry": )" + stampJson(kStamp) + "}", ""},
      {"pad differs", {}, R"({"geometry": )" + stampJson(pad5) + "}", disagree},
      {"manifest stamp key", {}, R"({"geometry": {"pad": 4}})",
       "teeth: manifest.tessera.geometry lacks numeric 'canvas_w'"},
      {"flat band", {{"geometry", stampJson(flat)}}, "", "teeth stamp yields a non-positive stored patch (0x8)"},
      {"huge band", {{"geometry", R"({"canvas_w": 1, "canvas_h": 1, "window_x0": 0, "window_y0": 0, "window_w": 1,
           "window_h": 1, "pad": 1, "band_r0": -2147483648, "band_r1": 2147483647, "band_c0": 0, "band_c1": 1,
           "shift_margin": 0})"}},
       "", "teeth stamp yields a stored patch too large to address (1x4294967295)"},
      {"no n", {{"n_donors", ""}}, "", "teeth: " + S + " lacks numeric 'n_donors'"},
      {"zero n", {{"n_donors", "0.9"}}, "", S + " says n_donors=0"},
      {"cap", {{"n_donors", "1025"}}, "",
       S + " carries n_donors=1025, over the owner's cap of 1024 (ruling 2026-08-28). This reader REFUSES rather "
           "than capping: the selector is the bank's BUILD-time cap selector, and a second one here would change "
           "which donors reach the mouth while every count-based check stayed green. Rebuild the bank."},
      {"not arrays", {{"aperture", "{}"}}, "", S + " lacks one of track_order/cent/aperture/c_canon as an array"},
      {"no c_canon", {{"c_canon", ""}}, "", S + " lacks one of track_order/cent/aperture/c_canon as an array"},
      {"counts", {{"cent", "[[1, 2]]"}}, "",
       S + " says n_donors=3 but carries track_order=3, cent=1, aperture=3" + counts},
      {"canon", {{"c_canon", "[1, 2, 3]"}}, "", S + " c_canon is not a pair"},
      {"order range", {{"track_order", "[1, 3, 0]"}}, "", S + " track_order[1]=3 is outside [0,3)"},
      {"order negative", {{"track_order", "[-1, 1, 0]"}}, "", S + " track_order[0]=-1 is outside [0,3)"},
      {"permutation", {{"track_order", "[0, 0, 2]"}}, "",
       S + " track_order is not a permutation (reference 0 appears twice) — the inverse permutation would leave a "
           "reference slot never written and the pass would blend uninitialised memory into a real mouth."},
      {"pair", {{"cent", "[[1, 2], [3], [5, 6]]"}}, "", S + " cent[1] is not an (x,y) pair"},
      // A string or null where a number belongs is refused, not read as 0.
      {"order string", {{"track_order", "[1, \"0\", 2]"}}, "", S + " track_order[1] is not a number"},
      {"cent null", {{"cent", "[[1, 2], [3, 4], [5, null]]"}}, "", S + " cent[2][1] is not a number"},
      {"aperture bool", {{"aperture", "[1, true, 2]"}}, "", S + " aperture[1] is not a number"},
      {"no pix_fmt", {{"codec", R"({"codec": "h264"})"}}, "", noPixFmt},
      {"codec not object", {{"codec", R"("h264")"}}, "", noPixFmt},
      {"manifest pix_fmt", {{"codec", ""}}, R"({"bank_pix_fmt": "rgb24"})", ""},
      {"1024 donors", {}, "", ""},
  };
  // 1024 donors, a reversed track.
  {
    // Builds the exactly-at-cap case: 1024 donors with track_order 1023..0 and matching cent and
    // aperture lengths.
    std::string order = "[", cent = "[", ap = "[";
    for (int i = 0; i < 1024; ++i) {
      const std::string sep = i ? ", " : "";
      order += sep + std::to_string(1023 - i);
      cent += sep + "[1, 2]";
      ap += sep + "0.5";
    }
    // Fills in the last case, the one left with an empty sidecar override.
    cases.back().side = {{"n_donors", "1024"}, {"track_order", order + "]"}, {"cent", cent + "]"}, {"aperture", ap + "]"}};
  }

  for (const Case& c : cases) {
    Bundle b("refusal");
    // Overrides are merged into the default sidecar. An empty value removes the key, because
    // render skips it.
    for (const auto& [k, v] : c.side) b.side[k] = v;
    if (!c.tes.empty()) b.man["tessera"] = c.tes;
    const std::string dir = b.write();
    EXPECT_EQ(thrown([&] { le::loadTesseraMembers(dir); }), c.msg) << c.what;
  }
}

TEST(TesseraMembers, ReordersTrackToDonorOrder) {
  le::TesseraAttachInputs in;
  in.n_donors = 3;
  // Track band t holds donor track_order[t], so it is copied into output band track_order[t].
  // Track bytes 0..5 land at output 6..11, bytes 6..11 at 12..17, and bytes 12..17 at 0..5.
  in.track_order = {1, 2, 0};
  in.band_w = 2;
  in.band_h = 1;
  // One band is band_w * band_h * 3 = 2 * 1 * 3 = 6 bytes.
  const size_t stride = 6;
  // The output is pre-filled with 0xee so any byte the reorder failed to write would show in the
  // comparison.
  std::vector<uint8_t> track(3 * stride), out(3 * stride, 0xee);
  for (size_t i = 0; i < track.size(); ++i) track[i] = static_cast<uint8_t>(i);
  le::reorderTrackToDonor(in, track.data(), out.data());
  // Track band 0 holds donor 1, band 1 donor 2, band 2 donor 0.
  const std::vector<uint8_t> want = {12, 13, 14, 15, 16, 17, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  EXPECT_EQ(out, want);

  struct {
    const char* what;
    std::vector<int32_t> order;
    int w;
    bool nullOut;
    const char* msg;
  } cases[] = {
      {"null", {1, 2, 0}, 2, true, "teeth: null band buffer"},
      {"length", {1, 0}, 2, false, "teeth: track_order does not match n_donors"},
      {"stride", {1, 2, 0}, 0, false, "teeth: zero reference stride"},
      {"range", {1, 3, 0}, 2, false, "teeth: track_order is not a permutation of n_donors"},
      {"twice", {1, 1, 0}, 2, false, "teeth: track_order is not a permutation of n_donors"},
  };
  // Each case copies the good inputs and changes only the order or the width. A width of 0 gives a
  // zero stride, and a two-entry order no longer matches n_donors = 3.
  for (const auto& c : cases) {
    le::TesseraAttachInputs bad = in;
    bad.track_order = c.order;
    bad.band_w = c.w;
    EXPECT_EQ(thrown([&] { le::reorderTrackToDonor(bad, track.data(), c.nullOut ? nullptr : out.data()); }), c.msg)
        << c.what;
  }
  // An output one byte into the track overlaps it and is refused before anything is copied.
  EXPECT_EQ(thrown([&] { le::reorderTrackToDonor(in, track.data(), track.data() + 1); }), "teeth: band buffers overlap");
}

// validate checks every rule before throwing, and lists each broken one ending in a semicolon.
TEST(TesseraMembers, StampValidationListsEveryBrokenRule) {
  le::tessera::GeometryStamp s = le::tessera::GeometryStamp::fromArray(kStamp);
  EXPECT_NO_THROW(s.validate());
  s.pad = 0;
  EXPECT_EQ(thrown([&] { s.validate(); }), "teeth: GeometryStamp incoherent: pad/shift_margin must be positive;");
  s = le::tessera::GeometryStamp::fromArray(kStamp);
  // The window reaches x = 40 + 32 = 72, past the 64-wide canvas. band_c1 = 40 passes the 32-wide
  // window, so three rules fail together.
  s.window_x0 = 40;
  s.band_c1 = 40;
  EXPECT_EQ(thrown([&] { s.validate(); }),
            "teeth: GeometryStamp incoherent: window x-range escapes canvas; band cols escape window; stored band "
            "cols escape patch;");
  s = le::tessera::GeometryStamp::fromArray(kStamp);
  // x0 + window_w would wrap to a negative number in 32 bits. It is still reported as escaping the
  // canvas rather than slipping through.
  s.window_x0 = 2147483647;  // sums that would wrap in 32 bits
  EXPECT_EQ(thrown([&] { s.validate(); }), "teeth: GeometryStamp incoherent: window x-range escapes canvas;");
}

}  // namespace
