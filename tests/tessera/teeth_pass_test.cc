// The teeth pass against the forge's numpy pass (tools/forge/tessera.py,
// PassOracle) over a ten-frame clip on the tiny bank: the index, every
// retrieval (shift, coarse and exact scores, selection), every blended set and
// sticky list, and the composed windows; then the clip call, the config reader
// and the refusals.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "le/le.h"
#include "le/tessera/head_weights.h"
#include "le/tessera/json.h"
#include "le/tessera/members.h"
#include "le/tessera/teeth_pass.h"
#include "le/usage/counters.h"
#include "tests/bundle/thrown.h"
#include "tests/support/support.h"

namespace {

using le::test::forged;
using le::test::thrown;
using le::test::slurp;
using le::tessera::BankData;
using le::tessera::FrameResult;
using le::tessera::ServeConfig;
using le::tessera::TeethPass;
using le::tessera::json::JParser;
using le::tessera::json::JVal;

// Reads a JSON array of numbers as ints, truncating each double toward zero.
std::vector<int> ints(const JVal& a) {
  std::vector<int> v;
  for (const JVal& e : a.arr) v.push_back(static_cast<int>(e.num));
  return v;
}
// Reads a JSON array of numbers as floats, narrowing each double.
std::vector<float> floats(const JVal& a) {
  std::vector<float> v;
  for (const JVal& e : a.arr) v.push_back(static_cast<float>(e.num));
  return v;
}

// The tiny bank and clip as the forge wrote them.
struct Fixture {
  // The tiny bank's decoded members; bank and head are built from these in the constructor.
  le::TesseraAttachInputs in;
  BankData bank;
  le::tessera::HeadWeights head;
  // The clip's raw files, kept as strings; frame() and mask() point into frames and masks
  // directly.
  std::string frames, masks, shiftsRaw;
  std::vector<int32_t> shifts;
  int count = 0;
  size_t canvas = 0, window = 0;

  Fixture() {
    in = le::loadTesseraMembers(forged("tiny_tessera"));
    const std::string bands = slurp(forged("tiny_tessera_bands.rgb"));
    // The bands file is already in the pass's byte layout, so it is copied verbatim with no
    // decoding.
    bank.bands.assign(bands.begin(), bands.end());
    bank.cent = in.cent;
    bank.c_canon = in.c_canon;
    bank.aperture = in.aperture;
    bank.stamp = in.stamp;
    bank.n_donors = in.n_donors;
    head = le::tessera::loadHeadPt(in.head_pt);
    const std::string dir = forged("tiny_tessera_pass") + "/";
    frames = slurp(dir + "frames.rgb");
    masks = slurp(dir + "masks.u8");
    shiftsRaw = slurp(dir + "shifts.i32");
    // shifts.i32 holds one packed int32 pair per frame.
    shifts.resize(shiftsRaw.size() / 4);
    std::memcpy(shifts.data(), shiftsRaw.data(), shiftsRaw.size());
    // canvas is the pixel count of one frame; window is the byte count of one composed RGB window.
    canvas = static_cast<size_t>(in.stamp.canvas_w) * in.stamp.canvas_h;
    window = static_cast<size_t>(in.stamp.window_w) * in.stamp.window_h * 3;
    // The frame count comes from the mask file, which holds one byte per canvas pixel per frame.
    count = static_cast<int>(masks.size() / canvas);
  }
  // Frames are packed RGB canvases, so frame i starts canvas * 3 bytes after frame i - 1.
  const uint8_t* frame(int i) const { return reinterpret_cast<const uint8_t*>(frames.data()) + i * canvas * 3; }
  const uint8_t* mask(int i) const { return reinterpret_cast<const uint8_t*>(masks.data()) + i * canvas; }
  // A first value of -10000 marks a frame with no stated shift, which is passed to the pass as
  // nullptr.
  const int* shift(int i) const { return shifts[2 * i] == -10000 ? nullptr : &shifts[2 * i]; }
};

const Fixture& fx() {
  static const Fixture f;
  return f;
}

// Only these six fields come from the oracle's config block; every other ServeConfig field keeps
// its default.
ServeConfig configOf(const JVal& c) {
  ServeConfig s;
  s.kshort = static_cast<int>(c.req("kshort").num);
  s.aperture_tol = c.req("aperture_tol").num;
  s.cut = static_cast<int>(c.req("cut").num);
  s.K = static_cast<int>(c.req("K").num);
  s.hysteresis = static_cast<int>(c.req("hysteresis").num);
  s.lookahead = static_cast<int>(c.req("lookahead").num);
  return s;
}

// Bytes that differ by more than 1, and bytes that differ at all. The softmax
// runs through expf here and numpy's exp there: a weight may move by an ulp
// and a composed value sitting on a rounding edge by one step.
struct ByteDiff {
  // over1 counts bytes that differ by more than one step; any counts bytes that differ at all.
  size_t over1 = 0, any = 0;
};
ByteDiff compare(const uint8_t* a, const uint8_t* b, size_t n) {
  ByteDiff d;
  for (size_t i = 0; i < n; ++i) {
    const int e = std::abs(int(a[i]) - int(b[i]));
    d.over1 += e > 1;
    d.any += e > 0;
  }
  return d;
}

// The parameter is the oracle run's file stem, naming both its JSON file and its windows file.
class PassOracleRun : public ::testing::TestWithParam<const char*> {};

TEST_P(PassOracleRun, EveryStageMatchesTheNumpyPass) {
  const Fixture& f = fx();
  const std::string dir = forged("tiny_tessera_pass") + "/";
  const std::string text = slurp(dir + GetParam() + ".json");
  JParser parser(text);
  const JVal oracle = parser.val();
  const std::string windows = slurp(dir + GetParam() + ".windows.rgb");
  const std::vector<int> indices = ints(oracle.req("indices"));
  ASSERT_EQ(static_cast<int>(indices.size()), f.count);

  // The pass runs with the config the oracle used, so any difference in its output comes from the
  // pass and not from its settings.
  TeethPass pass(f.bank, f.head, configOf(oracle.req("config")));
  const std::vector<int> idx16 = ints(oracle.req("index_f16"));
  // The pass's index must match the oracle's index_f16 in both length and every entry.
  ASSERT_EQ(pass.index().size(), idx16.size());
  for (size_t i = 0; i < idx16.size(); ++i) ASSERT_EQ(pass.index()[i], idx16[i]) << "index half " << i;

  const JVal& retrievals = oracle.req("retrievals");
  const JVal& emits = oracle.req("emits");
  // skipped, reasons, emits and indices are all indexed by emitted frame, in emission order.
  const std::vector<int> skipped = ints(oracle.req("skipped"));
  size_t nRetrieved = 0;
  int emitted = 0;
  FrameResult r;
  // check compares one result with oracle entry number emitted and then advances emitted, so it
  // must be called exactly once per result, in order.
  auto check = [&](const FrameResult& res) {
    SCOPED_TRACE("emitted frame " + std::to_string(emitted));
    const JVal& e = emits.arr.at(emitted);
    ASSERT_EQ(res.skipped, skipped[emitted] != 0);
    const JVal& reasons = oracle.req("reasons");
    // The reason string is compared for every result, including results that were not skipped.
    EXPECT_EQ(res.reason, reasons.arr.at(emitted).str);
    if (!res.skipped) {
      EXPECT_EQ(pass.lastEmit().frameIndex, indices[emitted]);
      EXPECT_EQ(pass.lastEmit().donors, ints(e.req("donors")));
      EXPECT_EQ(pass.lastEmit().sticky, ints(e.req("sticky")));
      const std::vector<float> usage = floats(e.req("usage"));
      ASSERT_EQ(pass.lastEmit().usage.size(), usage.size());
      // The usage weights are allowed a small tolerance because the softmax differs by ulps
      // between expf and numpy.
      for (size_t j = 0; j < usage.size(); ++j) EXPECT_NEAR(pass.lastEmit().usage[j], usage[j], 1e-3);
      EXPECT_EQ(res.donors, static_cast<int>(usage.size()));
      ASSERT_EQ(res.pixels.size(), f.window);
      const ByteDiff d =
          compare(res.pixels.data(), reinterpret_cast<const uint8_t*>(windows.data()) + emitted * f.window, f.window);
      EXPECT_EQ(d.over1, 0u);
      // At most one byte in a hundred may differ, and the check above requires each such
      // difference to be exactly one step.
      EXPECT_LE(d.any, f.window / 100);
      EXPECT_EQ(res.synth_mean, 0.0f);  // this head blends no synth plane
      EXPECT_EQ(res.synth_max, 0.0f);
    } else {
      EXPECT_TRUE(res.pixels.empty());
      EXPECT_EQ(res.donors, 0);
    }
    ++emitted;
  };
  for (int i = 0; i < f.count; ++i) {
    SCOPED_TRACE("pushed frame " + std::to_string(i));
    // Each push takes the frame index, the frame, its mask, and the stated shift or nullptr.
    const bool produced = pass.push(indices[i], f.frame(i), f.mask(i), f.shift(i), r);
    EXPECT_EQ(produced, i > 0);  // results lag pushes by one frame
    // Each frame is emitted once, in order, so skipped[i] says whether frame i
    // was retrieved at its push.
    if (!skipped[i]) {
      // The oracle lists retrievals only for frames that were not skipped, so nRetrieved advances
      // separately from i.
      const JVal& want = retrievals.arr.at(nRetrieved++);
      // Bit-exact: the scores are half-rounded single-precision sums taken in a fixed order.
      EXPECT_EQ(pass.lastRetrieval().sy, static_cast<int>(want.req("sy").num));
      EXPECT_EQ(pass.lastRetrieval().sx, static_cast<int>(want.req("sx").num));
      EXPECT_EQ(pass.lastRetrieval().coarse, floats(want.req("coarse")));
      EXPECT_EQ(pass.lastRetrieval().exact, floats(want.req("exact")));
      EXPECT_EQ(pass.lastRetrieval().selection, ints(want.req("selection")));
    }
    if (produced) check(r);
  }
  // After the last push one result is still pending: the first flush returns it and the second has
  // nothing left to return.
  ASSERT_TRUE(pass.flush(r));
  check(r);
  EXPECT_FALSE(pass.flush(r));
  EXPECT_EQ(emitted, f.count);
  EXPECT_EQ(nRetrieved, retrievals.arr.size());
}

// The pass is checked against three oracle runs of the same clip.
INSTANTIATE_TEST_SUITE_P(Runs, PassOracleRun, ::testing::Values("member", "tight", "member_gap"));

TEST(TeethPass, ClipCallMatchesTheNumpyPass) {
  const Fixture& f = fx();
  const std::string windows = slurp(forged("tiny_tessera_pass") + "/member.windows.rgb");
  // stamp.array() flattens the stamp into the int array the C entry points take.
  const auto stamp = f.in.stamp.array();
  std::vector<uint8_t> out(f.count * f.window, 0);
  // Filled with -1 so any entry the call leaves unwritten fails the comparison.
  std::vector<int32_t> skipped(f.count, -1);
  // err is seeded with "x" so the empty-string check proves the call cleared it on success.
  char err[256] = "x";
  // The usage counters are process-wide, so this test compares deltas rather than absolute values.
  const uint64_t applied0 = le::usage::value(le::usage::Counter::teethFramesApplied);
  const uint64_t skipped0 = le::usage::value(le::usage::Counter::teethFramesSkipped);
  // The shift variant takes the stated per-frame shifts alongside the frames and masks.
  ASSERT_EQ(le_tessera_run_shift(f.bank.bands.data(), f.bank.n_donors, f.bank.cent.data(), f.bank.c_canon.data(),
                                 f.bank.aperture.data(), stamp.data(), f.in.head_pt.data(),
                                 static_cast<int>(f.in.head_pt.size()), f.in.head_json.c_str(),
                                 reinterpret_cast<const uint8_t*>(f.frames.data()),
                                 reinterpret_cast<const uint8_t*>(f.masks.data()), f.shifts.data(), f.count,
                                 out.data(), skipped.data(), err, sizeof err),
            0)
      << err;
  EXPECT_STREQ(err, "");
  // Frame 3 has no mask; frame 5 states a shift of (pad + 1, 0), frame 6 one of (pad, -pad).
  EXPECT_EQ(skipped, (std::vector<int32_t>{0, 0, 0, 1, 0, 1, 0, 0, 0, 0}));
  const ByteDiff d = compare(out.data(), reinterpret_cast<const uint8_t*>(windows.data()), out.size());
  EXPECT_EQ(d.over1, 0u);
  EXPECT_LE(d.any, out.size() / 100);

  // Without stated shifts, frame 5's mask centroid places it: no frame but
  // the maskless one is skipped.
  ASSERT_EQ(le_tessera_run(f.bank.bands.data(), f.bank.n_donors, f.bank.cent.data(), f.bank.c_canon.data(),
                           f.bank.aperture.data(), stamp.data(), f.in.head_pt.data(),
                           static_cast<int>(f.in.head_pt.size()), f.in.head_json.c_str(),
                           reinterpret_cast<const uint8_t*>(f.frames.data()),
                           reinterpret_cast<const uint8_t*>(f.masks.data()), f.count, out.data(), skipped.data(), err,
                           sizeof err),
            0)
      << err;
  EXPECT_EQ(skipped, (std::vector<int32_t>{0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  // The usage counters saw the two runs frame by frame: 8 + 9 given teeth, 2 + 1 refused.
  EXPECT_EQ(le::usage::value(le::usage::Counter::teethFramesApplied) - applied0, 17u);
  EXPECT_EQ(le::usage::value(le::usage::Counter::teethFramesSkipped) - skipped0, 3u);
}

TEST(TeethPass, ClipCallRefusals) {
  const Fixture& f = fx();
  // run calls le_tessera_run with the given stamp, config JSON, bands and count, and returns the
  // return code and error text as "rc err" for one-line comparisons.
  auto run = [&](std::array<int32_t, 12> stamp, const char* json, const uint8_t* bands, int count) {
    std::vector<uint8_t> out(f.count * f.window);
    std::vector<int32_t> skipped(f.count);
    char err[400];
    const int rc = le_tessera_run(bands, f.bank.n_donors, f.bank.cent.data(), f.bank.c_canon.data(),
                                  f.bank.aperture.data(), stamp.data(), f.in.head_pt.data(),
                                  static_cast<int>(f.in.head_pt.size()), json,
                                  reinterpret_cast<const uint8_t*>(f.frames.data()),
                                  reinterpret_cast<const uint8_t*>(f.masks.data()), count, out.data(), skipped.data(),
                                  err, sizeof err);
    return std::to_string(rc) + " " + err;
  };
  const auto stamp = f.in.stamp.array();
  const char* cfg = f.in.head_json.c_str();
  const uint8_t* bands = f.bank.bands.data();
  auto padZero = stamp;
  // Zeroing entry 6 of the flattened stamp trips the pad/shift_margin check.
  padZero[6] = 0;
  EXPECT_EQ(run(padZero, cfg, bands, f.count), "1 teeth: GeometryStamp incoherent: pad/shift_margin must be positive;");
  EXPECT_EQ(run(stamp, "{\"retrieval\": {}}", bands, f.count),
            "1 teeth: tessera_head.v1 config lacks the retrieval/temporal blocks of the v1 schema — refusing to serve "
            "defaults (W3-01)");
  EXPECT_EQ(run(stamp, cfg, nullptr, f.count), "1 le_tessera_run: bad arguments");
  EXPECT_EQ(run(stamp, cfg, bands, -1), "1 le_tessera_run: bad arguments");
  // A count of zero is accepted: the call returns 0 and leaves an empty error.
  EXPECT_EQ(run(stamp, cfg, bands, 0), "0 ");
  char small[8];
  // With an 8-byte error buffer the message is cut to seven characters plus the terminating NUL.
  EXPECT_EQ(le_tessera_run_shift(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                                 nullptr, 0, nullptr, nullptr, small, sizeof small),
            1);
  EXPECT_STREQ(small, "le_tess");
}

TEST(TeethPass, ConstructionRefusals) {
  const Fixture& f = fx();
  const ServeConfig cfg = ServeConfig::fromHeadMemberJson(f.in.head_json);
  BankData b = f.bank;
  // One byte short: the track is 4319 bytes against the 4320 the stamp requires.
  b.bands.pop_back();
  EXPECT_EQ(thrown([&] { TeethPass p(b, f.head, cfg); }),
            "teeth: reference track is 4319 bytes, the stamp requires 4320 (n * stored_h * stored_w * 3) — a decoder "
            "that delivered a different pixel format would land here");
  b = f.bank;
  // The sidecar arrays are sized by n_donors, and both one entry short and one entry extra are
  // refused with the same message.
  b.aperture.pop_back();
  EXPECT_EQ(thrown([&] { TeethPass p(b, f.head, cfg); }), "teeth: bank sidecar arrays disagree with n_donors");
  b = f.bank;
  b.cent.push_back(0);
  EXPECT_EQ(thrown([&] { TeethPass p(b, f.head, cfg); }), "teeth: bank sidecar arrays disagree with n_donors");
  // A window that pooling by 4 would not cover: refused, not cropped.
  b = f.bank;
  b.stamp.window_w = 30;
  b.stamp.band_c1 = 22;
  // The bands are resized to the modified stamp's band size, so the track-length check passes and
  // the multiple-of-4 check on the 30-wide window is the one that refuses.
  b.bands.resize(static_cast<size_t>(b.n_donors) * b.stamp.bandW() * b.stamp.bandH() * 3);
  EXPECT_EQ(thrown([&] { TeethPass p(b, f.head, cfg); }),
            "teeth: window 30x16 is not a multiple of 4 — the quarter-resolution index and the half-resolution head "
            "would not cover it");
  b = f.bank;
  // cent holds (x, y) pairs, so entry 3 is donor 1's second coordinate, matching cent[1] in the
  // message.
  b.cent[3] = NAN;
  EXPECT_EQ(thrown([&] { TeethPass p(b, f.head, cfg); }), "teeth: bank sidecar cent[1] is not a finite point");
}

TEST(TeethPass, ServeConfigReader) {
  const ServeConfig m = ServeConfig::fromHeadMemberJson(fx().in.head_json);
  EXPECT_EQ(m.kshort, 4);
  EXPECT_EQ(m.aperture_tol, 0.35);
  EXPECT_EQ(m.cut, 4);
  EXPECT_EQ(m.K, 2);
  EXPECT_EQ(m.hysteresis, 1);
  EXPECT_EQ(m.lookahead, 1);
  EXPECT_EQ(m.luma_min, 100.0);
  EXPECT_EQ(m.min_weight, 32);
  EXPECT_TRUE(m.use_lookahead);

  // These fragments are combined to build the config cases below.
  const std::string ret = R"("retrieval": {"kshort": 4.9, "aperture_tol": 0.2, "cut": 3, "K": 2})";
  const std::string tmp = R"("temporal": {"hysteresis": 1, "lookahead": 1})";
  // Leading whitespace is accepted, and kshort 4.9 is read as 4.
  EXPECT_EQ(ServeConfig::fromHeadMemberJson(" \n{" + ret + "," + tmp + "}").kshort, 4);  // truncated
  const std::string noBlocks =
      "teeth: tessera_head.v1 config lacks the retrieval/temporal blocks of the v1 schema — refusing to serve "
      "defaults (W3-01)";
  const std::string envelope =
      "teeth: member envelope_clamp_255 != the envelope of record (12/255) — the envelope is a gated quantity";
  const struct {
    std::string json, error;  // error empty: loads
  } cases[] = {
      {"{" + ret + "}", noBlocks},
      {"{" + ret + R"(, "temporal": [1])" + "}", noBlocks},
      {"[1, 2]", noBlocks},
      {R"({"retrieval": {"kshort": 4, "aperture_tol": 0.2, "K": 2},)" + tmp + "}",
       "teeth: member JSON lacks key 'cut'"},
      {R"({"retrieval": {"kshort": 4, "aperture_tol": 0.2, "cut": 3, "K": 2}, "temporal": {"hysteresis": 1}})",
       "teeth: member JSON lacks key 'lookahead'"},
      {"{" + ret + "," + tmp + R"(, "decode": {"envelope_clamp_255": 12}})", ""},
      {"{" + ret + "," + tmp + R"(, "decode": {"envelope_clamp_255": 12.0000005}})", ""},
      {"{" + ret + "," + tmp + R"(, "decode": {"envelope_clamp_255": 12.5}})", envelope},
      {"{" + ret + "," + tmp + R"(, "decode": {"envelope_clamp_255": "12"}})", envelope},
      {"{" + ret + "," + tmp + R"(, "decode": {"other": 1}})", ""},
      // Counts the pass cannot act on.
      {R"({"retrieval": {"kshort": 4, "aperture_tol": 0.2, "cut": 3, "K": 0},)" + tmp + "}",
       "teeth: tessera_head.v1 config retrieval.K is not a usable count (at least 1)"},
      {R"({"retrieval": {"kshort": 4, "aperture_tol": 0.2, "cut": 3, "K": 2}, "temporal": {"hysteresis": -1, "lookahead": 1}})",
       "teeth: tessera_head.v1 config temporal.hysteresis is not a usable count (at least 0)"},
      {R"({"retrieval": {"kshort": 1e300, "aperture_tol": 0.2, "cut": 3, "K": 2},)" + tmp + "}",
       "teeth: tessera_head.v1 config retrieval.kshort is not a usable count (at least 1)"},
      {R"({"retrieval": {"kshort": "4", "aperture_tol": 0.2, "cut": 3, "K": 2},)" + tmp + "}",
       "teeth: tessera_head.v1 config retrieval.kshort is not a number"},
  };
  // An empty expected error means the JSON must load without throwing.
  for (const auto& c : cases) EXPECT_EQ(thrown([&] { ServeConfig::fromHeadMemberJson(c.json); }), c.error) << c.json;
}

// A shift may carry the retrieval window past the canvas edge: out there the
// frame reads as black and unmasked, exactly as if the canvas went on so.
TEST(TeethPass, ShiftedWindowPastTheCanvasEdge) {
  const Fixture& f = fx();
  const ServeConfig cfg = ServeConfig::fromHeadMemberJson(f.in.head_json);
  const int cw = f.in.stamp.canvas_w;
  // The bottom row of the window; cutting canvas_h to this value puts the window flush against the
  // canvas's bottom edge.
  const int rows = f.in.stamp.window_y0 + f.in.stamp.window_h;  // the window touches the bottom edge
  BankData cut = f.bank;
  cut.stamp.canvas_h = rows;
  TeethPass edge(cut, f.head, cfg), padded(f.bank, f.head, cfg);
  // A shift of pad rows carries the retrieval window past the bottom of the cut canvas.
  const int shift[2] = {f.in.stamp.pad, 0};
  FrameResult a, b;
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> frame(f.frame(i), f.frame(i) + f.canvas * 3), mask(f.mask(i), f.mask(i) + f.canvas);
    // The padded canvas's rows below the cut are set to black and unmasked, which is what the edge
    // pass must assume lies past its edge for both passes to score alike.
    std::fill(frame.begin() + static_cast<size_t>(rows) * cw * 3, frame.end(), 0);
    std::fill(mask.begin() + static_cast<size_t>(rows) * cw, mask.end(), 0);
    const bool pa = edge.push(i, frame.data(), mask.data(), shift, a);
    const bool pb = padded.push(i, frame.data(), mask.data(), shift, b);
    ASSERT_EQ(pa, pb);
    EXPECT_EQ(edge.lastRetrieval().coarse, padded.lastRetrieval().coarse);
    EXPECT_EQ(edge.lastRetrieval().exact, padded.lastRetrieval().exact);
    if (pa) {
      EXPECT_FALSE(a.skipped);
      EXPECT_EQ(a.pixels, b.pixels);
    }
  }
}

}  // namespace
