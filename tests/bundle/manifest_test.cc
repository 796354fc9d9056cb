/*
 * Exercises the manifest text scanner and the bundle loader built on it. keyHits lists each place
 * a key appears outside strings, with its nesting depth, its value's offset and whether that value
 * is a scalar. scalarValuePos picks one such value or throws an AMBIGUOUS message, and the field
 * readers turn values into strings and numbers. loadManifest reads manifest.json from a bundle
 * directory and checks what it read. The loading tests build each manifest from an ordered
 * key/value list, so a case can replace, drop or append one field before writing it to a scratch
 * directory.
 */
#include "le/bundle/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/bundle/thrown.h"
#include "tests/support/support.h"

namespace {

using le::test::ScopedEnv;
using le::test::thrown;

// Rebuilds the exact refusal text, listing offsets in the order given; for key NT at offsets 7 and
// 19 it reads "2 scalar occurrences (byte 7, byte 19)".
std::string ambiguous(const std::string& key, const std::vector<size_t>& at) {
  std::string list;
  for (size_t p : at) list += (list.empty() ? "byte " : ", byte ") + std::to_string(p);
  return "manifest: key \"" + key + "\" is AMBIGUOUS \xE2\x80\x94 " + std::to_string(at.size()) +
         " scalar occurrences (" + list +
         "). A loader that picks one silently installs a number nobody checks. Rename the colliding key (a nested "
         "block must not reuse a name the bundle loader reads: NT/frame_count, H, W, crop/crop_size, amount, sigma, "
         "ksize, frames, M_src_w/paste_source_width, M_src_h/paste_source_height), or produce the bundle with the "
         "legacy manifest layout.";
}

// Offset of the n-th (0-based) occurrence of needle.
size_t nth(const std::string& text, const std::string& needle, int n = 0) {
  // Tests pass the text a value starts with, so the result is the offset the scanner should report
  // for that value.
  size_t p = text.find(needle);
  while (n-- > 0) p = text.find(needle, p + 1);
  return p;
}

TEST(ManifestKeys, HitsCarryDepthScalarnessAndValueOffset) {
  // Key a appears at depths 1, 2 and 3, the third with blanks and a tab before its colon; each
  // reported pos is the first byte of the value, past the blanks after the colon.
  const std::string t = R"({"a": 1, "b": {"a": [2], "c": {"a"  :	"x"}}, "a")";
  auto hits = le::keyHits(t, "a");
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].pos, nth(t, "1"));
  EXPECT_EQ(hits[0].depth, 1);
  EXPECT_TRUE(hits[0].scalar);
  EXPECT_EQ(hits[1].pos, nth(t, "[2]"));
  EXPECT_EQ(hits[1].depth, 2);
  EXPECT_FALSE(hits[1].scalar);
  EXPECT_EQ(hits[2].pos, nth(t, "\"x\""));
  EXPECT_EQ(hits[2].depth, 3);
  EXPECT_TRUE(hits[2].scalar);
  // A trailing "a" that is not followed by a colon is a value, not a key.

  // The text ending after the colon records a hit that is not a scalar.
  hits = le::keyHits(R"({"k":   )", "k");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_FALSE(hits[0].scalar);
  // The text ending inside a string stops the scan.
  EXPECT_TRUE(le::keyHits(R"({"x": "open, "k": 1)", "k").empty());
}

// One scalarValuePos case: a value expected at some offset, nothing found, or the set of values
// the AMBIGUOUS message must list.
struct Pick {
  const char* name;
  std::string text;
  const char* key;
  std::string valueStart;  // value expected at the first occurrence of this; "" for absent
  std::vector<std::string> colliding;  // AMBIGUOUS over the first occurrences of these
};

TEST(ManifestKeys, ChoosesTheOneScalarAtTheDecidingLevel) {
  const std::vector<Pick> cases = {
      {"nested only", R"({"sub": {"NT": 7}, "frame_count": 9})", "NT", "7", {}},
      {"top wins over nested", R"({"sub": {"NT": 7}, "NT": 8})", "NT", "8", {}},
      {"nested block shares the name", R"({"NT": {"x": 1}, "NT2": 3, "q": {"NT": 4}})", "NT", "4", {}},
      {"array value is not scalar", R"({"frames": [1, 2]})", "frames", "", {}},
      {"two nested", R"({"a": {"NT": 7}, "b": {"NT": 5}})", "NT", "", {"7", "5"}},
      {"two top", R"({"NT": 3, "x": {"NT": 1}, "NT": 4})", "NT", "", {"3", "4"}},
      {"escaped quote keeps depth", R"({"s": "say \"{\" [", "NT": 2, "o": {"NT": 6}})", "NT", "2", {}},
      {"braces in strings", R"({"s": "}}]]", "t": "{{", "NT": 2, "o": {"NT": 6}})", "NT", "2", {}},
      {"escaped quote in key", R"({"N\"T": 1, "NT": 2})", "NT", "2", {}},
      {"case-sensitive raw bytes", R"({"nt": 1, "N\u0054": 2})", "NT", "", {}},
      {"key written as a value", R"({"k": "NT", "NT" : 5})", "NT", "5", {}},
      {"no key at all", R"({"x": 1})", "NT", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string msg;
    size_t pos = 0;
    // A throw becomes its message, so ambiguous and successful cases can share one loop.
    try {
      pos = le::scalarValuePos(c.text, c.key);
    } catch (const std::runtime_error& e) {
      msg = e.what();
    }
    if (!c.colliding.empty()) {
      std::vector<size_t> at;
      // The expected offsets are those of the colliding values in the order listed, matching the
      // list ambiguous() builds.
      for (const auto& v : c.colliding) at.push_back(nth(c.text, v));
      EXPECT_EQ(msg, ambiguous(c.key, at));
    } else if (c.valueStart.empty()) {
      EXPECT_EQ(msg, "");
      EXPECT_EQ(pos, le::kNoKey);
    } else {
      EXPECT_EQ(msg, "");
      EXPECT_EQ(pos, nth(c.text, c.valueStart));
    }
  }
}

TEST(ManifestKeys, StringsAndNumbers) {
  // Value kinds side by side: a quoted number, a bare number, an escaped quote, an empty string, a
  // key found only nested, and -1e300, which the either-reader treats as absent.
  const std::string t =
      R"({"format": "le-bundle-v0", "esc": "a\"b", "n": 5, "later": "x", "empty": "", "num": "12", "bare": 12,)"
      R"( "neg": -2.75e1, "sent": -1e300, "alt": 4, "o": {"deep": 3})";
  EXPECT_EQ(le::strField(t, "format"), "le-bundle-v0");
  EXPECT_EQ(le::strField(t, "esc"), "a\\");  // no escape processing: cut at the next quote
  EXPECT_EQ(le::strField(t, "n"), "later");  // moves forward to the next quote
  // strField throws "missing key" when the key is absent, and "bad string" when no quoted value
  // can be cut after it: a 5 with no quote after it, or with an opening quote that never closes.
  EXPECT_EQ(thrown([&] { le::strField(t, "nope"); }), "manifest: missing key nope");
  EXPECT_EQ(thrown([&] { le::strField(R"({"agent": 5})", "agent"); }), "manifest: bad string agent");
  EXPECT_EQ(thrown([&] { le::strField(R"({"agent": 5, "x)", "agent"); }), "manifest: bad string agent");

  // optStr returns false and leaves out untouched for an empty string, a bare number, an absent
  // key and an unclosed string.
  std::string out = "keep";
  EXPECT_FALSE(le::optStr(t, "empty", out));
  EXPECT_FALSE(le::optStr(t, "bare", out));
  EXPECT_FALSE(le::optStr(t, "absent", out));
  EXPECT_FALSE(le::optStr(R"({"s": "unclosed)", "s", out));
  EXPECT_EQ(out, "keep");
  EXPECT_TRUE(le::optStr(t, "num", out));
  EXPECT_EQ(out, "12");
  const std::string twice = R"({"a": {"s": "x"}, "b": {"s": "y"}})";
  // optStr weighs hits like scalarValuePos, so two nested s keys with no top-level one throw the
  // AMBIGUOUS message.
  EXPECT_EQ(thrown([&] { le::optStr(twice, "s", out); }), ambiguous("s", {nth(twice, "\"x"), nth(twice, "\"y")}));

  EXPECT_EQ(le::numField(t, "num"), 0.0);  // a string where a number is expected
  // -2.75e1 parses to -27.5, so exponents are honoured.
  EXPECT_EQ(le::numField(t, "neg"), -27.5);
  EXPECT_EQ(le::numField(t, "deep"), 3.0);
  EXPECT_EQ(le::optNum(t, "absent"), le::kAbsentNum);
  EXPECT_EQ(le::numFieldEither(t, "bare", "alt"), 12.0);
  // sent holds -1e300, which counts as absent, so the second key's 4 is used; when the second key
  // is missing too, the error names both as sent/absent.
  EXPECT_EQ(le::numFieldEither(t, "sent", "alt"), 4.0);
  EXPECT_EQ(le::numFieldEither(t, "absent", "alt"), 4.0);
  EXPECT_EQ(thrown([&] { le::numFieldEither(t, "sent", "absent"); }), "manifest: missing key sent/absent");

  // The text handed over need not be terminated: nothing past its end is read.
  const char digits[] = "12345";
  // The view covers only "12", where reading on would give 12345; likewise the second view ends
  // after the first 9 of 99.
  EXPECT_EQ(le::parseNumber(std::string_view(digits, 2)), 12.0);
  EXPECT_EQ(le::findKey(std::string_view(R"({"k": 99})", 7), "k"), "9");
}

// toInt32 truncates toward zero (2.9 to 2, -2.9 to -2), clamps out-of-range values to the int
// limits and maps NaN to 0.
TEST(ManifestKeys, IntegerNarrowingTruncatesAndSaturates) {
  EXPECT_EQ(le::toInt32(2.9), 2);
  EXPECT_EQ(le::toInt32(-2.9), -2);
  EXPECT_EQ(le::toInt32(1e20), std::numeric_limits<int>::max());
  EXPECT_EQ(le::toInt32(-1e20), std::numeric_limits<int>::min());
  EXPECT_EQ(le::toInt32(std::nan("")), 0);
}

// ---- loading ------------------------------------------------------------------

using Fields = std::vector<std::pair<std::string, std::string>>;  // key, raw JSON value

// A manifest that loads cleanly; ksize 9.9 checks that an integer field is truncated, here to 9.
Fields baseFields() {
  return {{"format", "\"le-bundle-v0\""}, {"agent", "\"ada\""}, {"NT", "40"},         {"H", "720"},
          {"W", "1280"},                  {"crop", "256"},      {"amount", "1.5"},    {"sigma", "2.25"},
          {"ksize", "9.9"},               {"frames", "30"},     {"M_src_w", "1920"}, {"M_src_h", "1080"}};
}

// A key already present keeps its place and only its value changes; a new key goes last, which the
// "agent a number, last" case relies on.
Fields with(Fields f, const std::string& key, const std::string& raw) {
  for (auto& kv : f)
    if (kv.first == key) {
      kv.second = raw;
      return f;
    }
  f.emplace_back(key, raw);
  return f;
}

// Drops every entry with that key.
Fields without(Fields f, const std::string& key) {
  std::erase_if(f, [&](const auto& kv) { return kv.first == key; });
  return f;
}

// One field per line, with a comma after every line but the last; values go in raw, so a nested
// object or an array can be given as text.
std::string json(const Fields& f) {
  std::string s = "{\n";
  for (size_t i = 0; i < f.size(); ++i) s += "  \"" + f[i].first + "\": " + f[i].second + (i + 1 < f.size() ? ",\n" : "\n");
  return s + "}\n";
}

// Writes the manifest text into a scratch directory and returns that directory as the bundle path.
std::string bundleWith(const std::string& manifest) {
  const std::string dir = le::test::scratchDir("manifest");
  le::test::spit(dir + "/manifest.json", manifest);
  return dir;
}

TEST(LoadManifest, ReadsEveryField) {
  ScopedEnv ok("LUMARIN2_MSRC_MISSING_OK", nullptr);
  const std::string dir = bundleWith(json(baseFields()));
  le::test::spit(dir + "/lip_template.v1.json", "{\"lip\": [1, 2]}");
  const le::Manifest m = le::loadManifest(dir);
  EXPECT_EQ(m.dir, dir);
  EXPECT_EQ(m.agent, "ada");
  EXPECT_EQ(m.NT, 40);
  EXPECT_EQ(m.H, 720);
  EXPECT_EQ(m.W, 1280);
  EXPECT_EQ(m.crop, 256);
  EXPECT_EQ(m.unsharp.amount, 1.5f);
  EXPECT_EQ(m.unsharp.sigma, 2.25f);
  EXPECT_EQ(m.unsharp.ksize, 9);
  EXPECT_EQ(m.frames, 30);
  EXPECT_EQ(m.M_src_w, 1920);
  EXPECT_EQ(m.M_src_h, 1080);
  // lipTemplate holds the raw text of lip_template.v1.json when that file exists; without it the
  // field stays empty.
  EXPECT_EQ(m.lipTemplate, "{\"lip\": [1, 2]}");
  EXPECT_EQ(m.modelPath("render"), dir + "/model_render.onnx");
  // Batch models fall back to their current name when only that exists.
  le::test::spit(dir + "/render_model.batch4.int8.onnx", "x");
  EXPECT_EQ(m.modelPath("b4_int8"), dir + "/render_model.batch4.int8.onnx");
}

TEST(LoadManifest, AlternateKeysAndNesting) {
  ScopedEnv ok("LUMARIN2_MSRC_MISSING_OK", nullptr);
  struct Case {
    const char* name;
    Fields fields;
    int NT, crop, srcW, srcH;
  };
  const Fields base = baseFields();
  // Each case changes one naming rule: crop_size for crop, frame_count when NT is the -1e300
  // sentinel or absent, a nested NT over a top-level frame_count, a top-level NT over a nested
  // one, and paste_source_width/height for M_src_w/M_src_h.
  const std::vector<Case> cases = {
      {"crop_size", with(without(base, "crop"), "crop_size", "512"), 40, 512, 1920, 1080},
      {"NT sentinel falls back", with(with(base, "NT", "-1e300"), "frame_count", "12"), 12, 256, 1920, 1080},
      {"nested NT beats top frame_count",
       with(with(without(base, "NT"), "frame_count", "12"), "sub", R"({"NT": 77})"), 77, 256, 1920, 1080},
      {"top NT beats nested", with(base, "sub", R"({"NT": 77, "frames": [1]})"), 40, 256, 1920, 1080},
      {"paste_source_*", with(with(without(without(base, "M_src_w"), "M_src_h"), "paste_source_width", "640"),
                              "paste_source_height", "480"),
       40, 256, 640, 480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const le::Manifest m = le::loadManifest(bundleWith(json(c.fields)));
    EXPECT_EQ(m.NT, c.NT);
    EXPECT_EQ(m.crop, c.crop);
    EXPECT_EQ(m.M_src_w, c.srcW);
    EXPECT_EQ(m.M_src_h, c.srcH);
    EXPECT_EQ(m.lipTemplate, "");
  }
}

TEST(LoadManifest, RefusesBadManifests) {
  ScopedEnv ok("LUMARIN2_MSRC_MISSING_OK", nullptr);
  const Fields base = baseFields();
  struct Case {
    const char* name;
    Fields fields;
    std::string message;  // "DIR" stands for the bundle directory
  };
  // format must equal le-bundle-v0 byte for byte, so case and blanks both fail. NT 0.9 truncates
  // to 0 and a quoted H reads as 0, and both give "bad dims". A stamp of 0.5 becomes 0 and fails
  // the "> 0" rule, while 1e9 exceeds 16384.
  const std::vector<Case> cases = {
      {"other version", with(base, "format", "\"le-bundle-v1\""), "not an le-bundle-v0: DIR"},
      {"other case", with(base, "format", "\"LE-BUNDLE-V0\""), "not an le-bundle-v0: DIR"},
      {"blanks inside", with(base, "format", "\" le-bundle-v0\""), "not an le-bundle-v0: DIR"},
      {"no format", without(base, "format"), "manifest: missing key format"},
      {"agent a number, last", with(without(base, "agent"), "agent", "5"), "manifest: bad string agent"},
      {"no NT", without(base, "NT"), "manifest: missing key NT/frame_count"},
      {"no crop", without(base, "crop"), "manifest: missing key crop/crop_size"},
      {"frames is an array", with(base, "frames", "[1, 2]"), "manifest: missing key frames"},
      {"no ksize", without(base, "ksize"), "manifest: missing key ksize"},
      {"crop 0", with(base, "crop", "0"), "manifest: bad dims"},
      {"H as a string", with(base, "H", "\"720\""), "manifest: bad dims"},
      {"NT 0.9 truncates to 0", with(base, "NT", "0.9"), "manifest: bad dims"},
      {"W negative", with(base, "W", "-4"), "manifest: bad dims"},
      {"stamp zero", with(base, "M_src_w", "0"), "manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)"},
      {"stamp below one", with(base, "M_src_h", "0.5"),
       "manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)"},
      {"stamp beyond any canvas", with(base, "M_src_h", "1e9"),
       "manifest: bad paste-space stamp (M_src_w/M_src_h must be at most 16384)"},
      {"frames twice nested", with(without(base, "frames"), "x", R"({"frames": 333, "y": {"frames": 444}})"), "AMB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = json(c.fields);
    const std::string dir = bundleWith(text);
    std::string want = c.message;
    // frames at depths 2 and 3, with no top-level frames, are ambiguous because every nested level
    // is weighed together.
    if (want == "AMB") want = ambiguous("frames", {nth(text, "333"), nth(text, "444")});
    // DIR at the end of a message stands for the bundle directory, which is only known once it has
    // been written.
    if (want.ends_with("DIR")) want.replace(want.size() - 3, 3, dir);
    EXPECT_EQ(thrown([&] { le::loadManifest(dir); }), want);
  }
  const std::string empty = le::test::scratchDir("manifest");
  EXPECT_EQ(thrown([&] { le::loadManifest(empty); }), "cannot open " + empty + "/manifest.json");
}

TEST(LoadManifest, MissingPasteStampNeedsExactlyOne) {
  const std::string dir = bundleWith(json(without(baseFields(), "M_src_h")));
  const std::string refusal = dir +
                              "/manifest.json declares no paste-space stamp (M_src_w/M_src_h, aka "
                              "paste_source_width/height) \xE2\x80\x94 the canvas is 1280x720, so M cannot be placed: "
                              "absence is not evidence that M was authored at that size. Re-stamp the bundle "
                              "(models/lumarin-2/inference/backfill_msrc.py), or set LUMARIN2_MSRC_MISSING_OK=1 to "
                              "restore the legacy assumption.";
  // Only the exact value 1 opts in; unset, true, 01, an empty string and "1 " with a trailing
  // blank are all refused.
  for (const char* v : {static_cast<const char*>(nullptr), "true", "01", "", "1 "}) {
    SCOPED_TRACE(v ? v : "(unset)");
    ScopedEnv env("LUMARIN2_MSRC_MISSING_OK", v);
    EXPECT_EQ(thrown([&] { le::loadManifest(dir); }), refusal);
  }

  ScopedEnv env("LUMARIN2_MSRC_MISSING_OK", "1");
  testing::internal::CaptureStderr();
  const le::Manifest m = le::loadManifest(dir);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[le] WARNING LUMARIN2_MSRC_MISSING_OK=1: " + dir +
                "/manifest.json carries no paste-space stamp; ASSUMING M was authored on this 1280x720 canvas. If it "
                "was not, the face pastes off-target (qn#144) and nothing will say so.\n");
  // With the opt-in, the missing stamp is taken from the canvas, W 1280 and H 720, after one
  // warning line on standard error.
  EXPECT_EQ(m.M_src_w, 1280);
  EXPECT_EQ(m.M_src_h, 720);
}

TEST(ReadFile, WholeFileOrAClearError) {
  const std::string dir = le::test::scratchDir("readfile");
  // Four bytes holding a NUL and 0xff come back intact, so the read is binary and not cut at the
  // NUL; a directory fails like a missing file.
  std::string bytes("a\0b\xff", 4);
  le::test::spit(dir + "/f", bytes);
  EXPECT_EQ(le::readFile(dir + "/f"), bytes);
  le::test::spit(dir + "/e", "");
  EXPECT_EQ(le::readFile(dir + "/e"), "");
  EXPECT_EQ(thrown([&] { le::readFile(dir + "/none"); }), "cannot open " + dir + "/none");
  EXPECT_EQ(thrown([&] { le::readFile(dir); }), "cannot open " + dir);
}

}  // namespace
