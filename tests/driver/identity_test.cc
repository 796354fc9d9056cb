// Identity and drive tables: exact-size mappings, the warp-prior check, paste
// transforms in canvas space, and the prior played from video.
#include "le/bundle/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "le/driver/cursor.h"
#include "tests/driver/fixtures.h"
#include "tests/support/support.h"

namespace le {
namespace {

using le::test::errorOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks that le::Identity and loadDrive map each bundle member at exactly the size the manifest's
// geometry implies, and that anything else is refused with one fixed message. Each test builds a
// fresh scratch bundle through makeBundle, may damage or rename one member, and then compares what
// the loaders expose with the bytes written to disk. The warp prior is checked two ways: as a
// mapped P.f16, and as an HEVC 4:4:4 video decoded through a DriverCursor and compared with the
// halfFrom444 oracle. The constants are the bundle geometry: three source frames, a 40x24 canvas,
// 16-pixel crops and a four-frame idle loop.
constexpr int NT = 3, W = 40, H = 24, kCrop = 16, kFrames = 4;

// An expected message with '@' standing for the bundle directory.
std::string inBundle(std::string message, const std::string& dir) {
  // Only the first '@' is replaced, which is enough because each expected message in this file
  // names the bundle directory once; "size mismatch @/P.f16" becomes "size mismatch <dir>/P.f16".
  if (auto at = message.find('@'); at != std::string::npos) message.replace(at, 1, dir);
  return message;
}

template <class T>
std::string bytesOf(const std::vector<T>& v) {
  // Reinterprets the elements as raw bytes, so a vector compares byte for byte with a file read by
  // test::slurp; four floats give a 16-byte string.
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// Distinct bytes per member and frame, so a wrong offset shows.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  // The seed sets each member apart, and the i / 97 term breaks the 256-byte period that i * 131
  // alone would repeat; for seed 1 the first two bytes are 17 and 148.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + i / 97) & 0xff);
  return s;
}

// Holds what a test checks a loaded bundle against: its directory, the paste transforms written to
// M.f32 and the source index written to drive/si.i32.
struct Bundle {
  std::string dir;
  std::vector<float> M;
  std::vector<int32_t> si;
};

// A small valid bundle with old member names: pooled64.f16, P.f16, M.f32 and
// the drive tables; `extra` goes into the manifest.
Bundle makeBundle(const std::string& tag, const std::string& extra = "") {
  // The source index {0, 2, 1, 2} has one entry per loop frame (kFrames), and every entry lies in
  // [0, NT).
  Bundle b{test::scratchDir(tag), {}, {0, 2, 1, 2}};
  test::writeManifest(b.dir, NT, W, H, kCrop, kFrames, extra);
  // Sizes follow the geometry: 131072 bytes of pooled features per source frame, and for P crop x
  // crop pixels of three half-float planes, 6 bytes a pixel, which is 1536 bytes for a 16x16 crop.
  test::spit(b.dir + "/pooled64.f16", pattern(size_t{NT} * 131072, 1));
  test::spit(b.dir + "/P.f16", pattern(size_t{NT} * kCrop * kCrop * 6, 2));
  // Six float32 values per source frame, NT * 6 in all, so M.f32 is 72 bytes.
  for (int i = 0; i < NT * 6; ++i) b.M.push_back(0.25f * i - 1.0f / 3.0f);
  test::spit(b.dir + "/M.f32", bytesOf(b.M));
  // 63 keypoint floats per loop frame for the source table; the driven table is the same values
  // plus one, so a swap of the two tables would show.
  std::vector<float> kp(kFrames * 63);
  for (size_t i = 0; i < kp.size(); ++i) kp[i] = static_cast<float>(i) / 7.0f;
  test::spit(b.dir + "/drive/xs.f32", bytesOf(kp));
  for (auto& v : kp) v += 1;
  test::spit(b.dir + "/drive/xd.f32", bytesOf(kp));
  test::spit(b.dir + "/drive/si.i32", bytesOf(b.si));
  return b;
}

TEST(Identity, MapsTheTablesOfEachSourceFrame) {
  const Bundle b = makeBundle("ident");
  const Manifest m = loadManifest(b.dir);
  Identity id(m);
  EXPECT_EQ(id.NT, NT);
  EXPECT_EQ(id.crop, kCrop);
  EXPECT_EQ(id.priorBackend(), "mmap P.f16");
  EXPECT_EQ(id.priorSeeks(), 0);
  EXPECT_EQ(id.priorResidentBytes(), 0u);
  EXPECT_EQ(id.fsRed(0), nullptr);
  const std::string P = test::slurp(b.dir + "/P.f16"), pooled = test::slurp(b.dir + "/pooled64.f16");
  const size_t pBytes = size_t{kCrop} * kCrop * 6;
  for (int i = 0; i < NT; ++i) {
    EXPECT_EQ(std::memcmp(id.P(i), P.data() + i * pBytes, pBytes), 0) << i;
    EXPECT_EQ(std::memcmp(id.pooled64(i), pooled.data() + i * 131072, 131072), 0) << i;
    // The stamp equals the canvas: M bit for bit as stored.
    EXPECT_EQ(std::memcmp(id.M(i), b.M.data() + i * 6, 24), 0) << i;
  }
  id.walkP(1);  // nothing to walk for a mapped prior
  // Both ends of the range are refused, -1 and NT; with NT = 3 the message reads "outside [0,3)".
  for (int bad : {-1, NT}) EXPECT_THAT(errorOf([&] { id.P(bad); }), HasSubstr("outside [0,3)"));
}

TEST(Identity, CanonicalNamesAndTheSynthesisedFeatures) {
  Bundle b = makeBundle("canon");
  // Renaming every member to its canonical name must leave the identity loading the same bytes,
  // and the mapped backend still reports itself as P.f16.
  for (auto [from, to] : {std::pair{"P.f16", "source_frames.f16"}, {"pooled64.f16", "pooled_features.f16"},
                          {"M.f32", "paste_transform.f32"}})
    std::rename((b.dir + "/" + from).c_str(), (b.dir + "/" + to).c_str());
  // 524288 bytes of synthesised features per source frame, so fsRed(1) must begin at the second
  // block.
  test::spit(b.dir + "/feature_synth.f16", pattern(size_t{NT} * 524288, 3));
  Identity id(loadManifest(b.dir));
  EXPECT_EQ(id.priorBackend(), "mmap P.f16");
  const std::string P = test::slurp(b.dir + "/source_frames.f16");
  EXPECT_EQ(std::memcmp(id.P(2), P.data() + 2 * kCrop * kCrop * 6, kCrop * kCrop * 6), 0);
  const std::string fs = test::slurp(b.dir + "/feature_synth.f16");
  ASSERT_NE(id.fsRed(1), nullptr);
  EXPECT_EQ(std::memcmp(id.fsRed(1), fs.data() + 524288, 524288), 0);
}

TEST(Identity, PasteTransformsAreScaledFromTheirStampToTheCanvas) {
  const Bundle b = makeBundle("stamp");
  Manifest m = loadManifest(b.dir);
  // A 20x6 stamp on the 40x24 canvas, so the first three values of each transform scale by 40/20 =
  // 2 and the last three by 24/6 = 4, computed in double and then rounded to float.
  m.M_src_w = W / 2;
  m.M_src_h = H / 4;
  Identity id(m);
  for (int i = 0; i < NT; ++i)
    for (int k = 0; k < 6; ++k)
      EXPECT_EQ(id.M(i)[k], static_cast<float>(static_cast<double>(b.M[i * 6 + k]) * (k < 3 ? 2.0 : 4.0)));

  // A zero width, a zero height or both negative are each treated as no stamp at all.
  for (auto [w, h] : {std::pair{0, H}, {W, 0}, {-1, -1}}) {
    m.M_src_w = w;
    m.M_src_h = h;
    EXPECT_EQ(errorOf([&] { Identity{m}; }),
              "le::Identity: manifest carries no paste-space stamp (M_src_w/M_src_h) — refusing to paste M without "
              "knowing the space it was authored in");
  }
}

TEST(Identity, MembersOfTheWrongSizeOrMissingAreRefused) {
  // Each case damages one member of a fresh bundle and expects the identity to refuse it with one
  // exact message.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
    std::string message;  // after the bundle directory
  } cases[] = {
      {"P.f16 one byte long", [](const std::string& d) { test::spit(d + "/P.f16", test::slurp(d + "/P.f16") + "x"); },
       "size mismatch @/P.f16"},
      {"pooled short", [](const std::string& d) { test::spit(d + "/pooled64.f16", std::string(131072, 'a')); },
       "size mismatch @/pooled64.f16"},
      {"pooled missing", [](const std::string& d) { std::remove((d + "/pooled64.f16").c_str()); },
       "cannot open @/pooled64.f16"},
      {"M trailing byte", [](const std::string& d) { test::spit(d + "/M.f32", test::slurp(d + "/M.f32") + "x"); },
       "size mismatch @/M.f32"},
      {"M missing", [](const std::string& d) { std::remove((d + "/M.f32").c_str()); }, "cannot open @/M.f32"},
      {"fs_red short",
       [](const std::string& d) { test::spit(d + "/fs_red.f16", std::string(524288, 'a')); },
       "size mismatch @/fs_red.f16"},
      // A fifo is refused, not waited on; a link out of the bundle is not followed.
      {"pooled a fifo",
       [](const std::string& d) {
         // The member is removed first so that mkfifo can create the fifo under the same name.
         std::remove((d + "/pooled64.f16").c_str());
         ASSERT_EQ(::mkfifo((d + "/pooled64.f16").c_str(), 0600), 0);
       },
       "size mismatch @/pooled64.f16"},
      {"M linked out",
       [](const std::string& d) {
         // The real member moves to a directory outside the bundle and a link takes its place, so
         // its bytes are still reachable through the link.
         const std::string out = test::scratchDir("out") + "/M.f32";
         std::rename((d + "/M.f32").c_str(), out.c_str());
         ASSERT_EQ(::symlink(out.c_str(), (d + "/M.f32").c_str()), 0);
       },
       "this bundle's member M.f32 (@/M.f32) leads outside the bundle through a symbolic link — REFUSING to read it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bundle b = makeBundle("damaged");
    c.damage(b.dir);
    EXPECT_EQ(errorOf([&] { Identity{loadManifest(b.dir)}; }), inBundle(c.message, b.dir));
  }
}

TEST(Identity, ABundleWithoutAUsableWarpPriorIsRefused) {
  // The same refusal is expected whether P_hevc is absent or an empty string.
  const std::string noPrior =
      "this bundle carries neither P.f16 nor fs_red.f16, and its manifest names no P_hevc member to play one from — "
      "the renderer has no warp prior and le::Identity would hand it a null pointer. REFUSING to create a session.";
  struct Case {
    const char* what;
    std::string extra;
    std::string message;
  } cases[] = {
      {"no P_hevc", "", noPrior},
      {"empty P_hevc", R"("P_hevc": "",)", noPrior},
      {"P_hevc not there", R"("P_hevc": "gone.mov",)",
       "this bundle's manifest names P_hevc 'gone.mov' and the file is not there (@/gone.mov) — the renderer has no "
       "warp prior. REFUSING to create a session."},
      {"P_rgb names a missing file", R"("P_rgb": "prior.rgb",)",
       "this bundle carries neither prior.rgb nor fs_red.f16, and its manifest names no P_hevc member to play one "
       "from — the renderer has no warp prior and le::Identity would hand it a null pointer. REFUSING to create a "
       "session."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bundle b = makeBundle("noprior", c.extra);
    // Every case removes the mapped prior, so a prior could come only from fs_red.f16 or a
    // playable P_hevc.
    std::remove((b.dir + "/P.f16").c_str());
    EXPECT_EQ(errorOf([&] { Identity{loadManifest(b.dir)}; }), inBundle(c.message, b.dir));
  }

  // A prior under a name of its own that the identity would never map.
  const Bundle b = makeBundle("prgb", R"("P_rgb": "prior.rgb",)");
  // The prior's bytes are present under the P_rgb name, yet the identity refuses because it maps
  // only P.f16.
  std::rename((b.dir + "/P.f16").c_str(), (b.dir + "/prior.rgb").c_str());
  EXPECT_EQ(errorOf([&] { Identity{loadManifest(b.dir)}; }),
            "this bundle's manifest names its raw warp prior 'prior.rgb' (P_rgb) but le::Identity maps the welded "
            "name P.f16 and would find nothing — it maps NOTHING silently and Identity::P(si) is then an offset from "
            "a null pointer. REFUSING rather than rendering off a prior nothing will read.");
  // fs_red.f16 beside it is a prior the director can use.
  test::spit(b.dir + "/fs_red.f16", pattern(size_t{NT} * 524288, 3));
  // With fs_red.f16 added, the same bundle loads, reporting no prior backend but a non-null fsRed.
  Identity id(loadManifest(b.dir));
  EXPECT_EQ(id.priorBackend(), "none");
  EXPECT_NE(id.fsRed(0), nullptr);
}

TEST(Identity, AWarpPriorVideoIsDecodedOnFirstUse) {
  const Bundle b = makeBundle("video", R"("P_hevc": "P_hevc.mov",)");
  std::remove((b.dir + "/P.f16").c_str());
  // The manifest names P_hevc.mov while the video is written as source_frames.hevc; the test
  // expects the identity to play that file, 16x16 to match kCrop.
  test::sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=16x16:rate=25 -frames:v 3 -c:v libx265 -pix_fmt "
           "yuv444p -x265-params log-level=error '" +
           b.dir + "/source_frames.hevc'");
  const std::string raw = test::ffmpegRaw(b.dir + "/source_frames.hevc", "yuv444p");
  // One decoded frame holds crop x crop pixels in three half-float planes: 768 values, or 1536
  // bytes.
  const size_t halves = size_t{kCrop} * kCrop * 3;

  ::testing::internal::CaptureStderr();
  std::string backend;
  {
    // The identity lives in this scope so that its destructor writes the close line before stderr
    // is read back.
    Identity id(loadManifest(b.dir));
    // Many threads asking at once open one cursor.
    std::vector<DriverCursor*> seen(4);
    std::vector<std::thread> threads;
    // Each thread records the address of the cursor it received; all four addresses must be equal.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { seen[t] = &id.prior(); });
    for (auto& th : threads) th.join();
    for (auto* c : seen) EXPECT_EQ(c, seen[0]);

    backend = id.priorBackend();
    // Reads out of order and with a repeat: a backward seek to 0, then frame 1 twice, each
    // compared with the oracle.
    for (int i : {2, 0, 1, 1}) {
      const uint16_t* p = id.P(i);
      EXPECT_TRUE(std::vector<uint16_t>(p, p + halves) == test::halfFrom444(raw, kCrop, kCrop, i)) << i;
    }
    id.walkP(2);
    // After the walk, more than fourteen frames' worth of bytes are expected to be resident.
    EXPECT_GT(id.priorResidentBytes(), 14 * halves * 2);
    // The identity reports the cursor's own seek count.
    EXPECT_EQ(id.priorSeeks(), id.prior().seeks());
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(backend, StartsWith("hevc444/libavcodec "));
  EXPECT_THAT(log, HasSubstr("[le-prior] P_hevc.mov decoded IN PLACE ("));
  // Exactly two lines are logged in all: one at the open and one at the close.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;  // one open, one close
  EXPECT_THAT(log, ::testing::MatchesRegex(".*\\[le-prior\\] closed: [0-9]+ source seek\\(s\\) over the session \\(" +
                                           std::string("hevc444/libavcodec [^)]*") + "\\)\n"));
}

TEST(Drive, ReadsTheIdleLoopTablesExactly) {
  const Bundle b = makeBundle("drive");
  const Drive d = loadDrive(loadManifest(b.dir));
  EXPECT_EQ(d.frames, kFrames);
  // Tables are compared with the files as bytes, so any conversion or reordering would show.
  EXPECT_EQ(bytesOf(d.xs), test::slurp(b.dir + "/drive/xs.f32"));
  EXPECT_EQ(bytesOf(d.xd), test::slurp(b.dir + "/drive/xd.f32"));
  EXPECT_EQ(d.si, b.si);

  // Canonical names under idle_loop/.
  test::sh("mv '" + b.dir + "/drive' '" + b.dir + "/idle_loop' && cd '" + b.dir +
           "/idle_loop' && mv xs.f32 source_keypoints.f32 && mv xd.f32 driven_keypoints.f32 && mv si.i32 "
           "source_index.i32");
  const Drive c = loadDrive(loadManifest(b.dir));
  EXPECT_EQ(c.xs, d.xs);
  EXPECT_EQ(c.si, d.si);
}

TEST(Drive, RefusesTrailingBytesMissingMembersAndIndicesOutsideTheIdentity) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
    std::string message;
  } cases[] = {
      {"xs trailing byte", [](const std::string& d) { test::spit(d + "/drive/xs.f32", test::slurp(d + "/drive/xs.f32") + "x"); },
       "size mismatch @/drive/xs.f32"},
      {"xd short", [](const std::string& d) { test::spit(d + "/drive/xd.f32", std::string(4, 'x')); },
       "size mismatch @/drive/xd.f32"},
      {"si trailing byte", [](const std::string& d) { test::spit(d + "/drive/si.i32", test::slurp(d + "/drive/si.i32") + "x"); },
       "size mismatch @/drive/si.i32"},
      {"si missing", [](const std::string& d) { std::remove((d + "/drive/si.i32").c_str()); },
       "cannot open @/drive/si.i32"},
      {"si = NT",
       [](const std::string& d) { test::spit(d + "/drive/si.i32", bytesOf(std::vector<int32_t>{0, 1, NT, 0})); },
       "drive: si out of range"},
      {"si negative",
       [](const std::string& d) { test::spit(d + "/drive/si.i32", bytesOf(std::vector<int32_t>{0, -1, 0, 0})); },
       "drive: si out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bundle b = makeBundle("baddrive");
    c.damage(b.dir);
    // Each case damages one table of a fresh bundle and expects the exact refusal; the si values
    // NT and -1 both fall outside [0, NT).
    EXPECT_EQ(errorOf([&] { loadDrive(loadManifest(b.dir)); }), inBundle(c.message, b.dir));
  }
}

TEST(Drive, ZeroFramesMeansEmptyMembers) {
  const Bundle b = makeBundle("zero");
  Manifest m = loadManifest(b.dir);
  m.frames = 0;
  // With frames = 0, the four-frame tables written by makeBundle no longer match, so they are
  // emptied before the load can succeed.
  EXPECT_EQ(errorOf([&] { loadDrive(m); }), "size mismatch " + b.dir + "/drive/xs.f32");
  for (const char* f : {"xs.f32", "xd.f32", "si.i32"}) test::spit(b.dir + "/drive/" + f, "");
  const Drive d = loadDrive(m);
  EXPECT_EQ(d.frames, 0);
  EXPECT_TRUE(d.xs.empty() && d.xd.empty() && d.si.empty());

  // A count no file could back is a size mismatch, never an allocation.
  m.frames = 0x7fffffff;
  EXPECT_EQ(errorOf([&] { loadDrive(m); }), "size mismatch " + b.dir + "/drive/xs.f32");
}

TEST(Identity, TheForgedBundlesLoad) {
  {
    // The forged tiny bundle maps P.f16, has feature synthesis for source frame 5, and a ten-frame
    // loop that walks 0 to 5 and back.
    Identity id(loadManifest(test::forged("tiny")));
    EXPECT_EQ(id.priorBackend(), "mmap P.f16");
    EXPECT_NE(id.fsRed(5), nullptr);
    const Drive d = loadDrive(loadManifest(test::forged("tiny")));
    EXPECT_EQ(d.si, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 4, 3, 2, 1}));
  }
  {
    // tiny_canonical carries its prior as video, and P(3) decodes a frame from it.
    Identity id(loadManifest(test::forged("tiny_canonical")));
    EXPECT_THAT(id.priorBackend(), StartsWith("hevc444/libavcodec "));
    EXPECT_NE(id.P(3), nullptr);
    EXPECT_EQ(loadDrive(loadManifest(test::forged("tiny_canonical"))).frames, 10);
  }
}

}  // namespace
}  // namespace le
