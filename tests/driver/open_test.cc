// Which member a bundle's driver and prior cursors play, what they log, and
// the le_prior_* calls over a prior video.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "le/bundle/identity.h"
#include "le/bundle/manifest.h"
#include "le/driver/cursor.h"
#include "le/le.h"
#include "tests/driver/fixtures.h"
#include "tests/support/support.h"

namespace le {
namespace {

using le::test::errorOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Checks how DriverCursor::open picks a bundle's driver member (a populated frame directory, a
// video, or a refusal), how openPrior plays the warp prior from an HEVC video, and the exact lines
// each writes to stderr. Bundles are made in scratch directories with ffmpeg and
// test::writeManifest, and manifest keys passed through `extra` choose non-default member names.
// Refusals are compared as whole messages, covering names outside the bundle, links out of it,
// fifos, short videos and oversize canvases. The le_prior_* C calls run over one shared prior
// bundle, including when le_last_error is set and cleared. The constants are six frames, a 48x32
// canvas and 16-pixel crops.
constexpr int NT = 6, W = 48, H = 32, kCrop = 16;

// A driver bundle: `frameDir`/frame_%06d.jpg (when jpgFrames > 0) and `video`
// (when not empty), with the manifest naming them through `extra`.
Manifest driverBundle(const std::string& tag, int jpgFrames, const std::string& frameDir, const std::string& video,
                      const std::string& extra = "") {
  // No idle loop tables are used here, so the manifest's loop frame count is 0; the driver length
  // comes from NT.
  const std::string dir = test::scratchDir(tag);
  test::writeManifest(dir, NT, W, H, kCrop, 0, extra);
  const std::string src = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=48x32:rate=25 ";
  if (jpgFrames > 0) {
    test::sh("mkdir -p '" + dir + "/" + frameDir + "'");
    // With -start_number 0, the files run from frame_000000.jpg upward, so NT images end at
    // frame_000005.jpg.
    test::sh(src + "-frames:v " + std::to_string(jpgFrames) + " -start_number 0 '" + dir + "/" + frameDir +
             "/frame_%06d.jpg'");
  }
  // The video always holds six frames, NT, whatever jpgFrames is.
  if (!video.empty()) test::sh(src + "-frames:v 6 -c:v libx264 -pix_fmt yuv420p '" + dir + "/" + video + "'");
  return loadManifest(dir);
}

// Returns what fn writes to stderr, for comparison with the exact log lines of the cursors.
std::string logOf(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

TEST(DriverCursorOpen, APopulatedFrameDirectoryWinsUnlessTheVideoIsPreferred) {
  const Manifest m = driverBundle("both", NT, "target_frames", "target_frames.mp4");
  test::ScopedEnv hw("LE_DRIVER_HWDEC", "0");
  // Only the exact value "1" prefers the video: a null value, "true" and "01" each leave the
  // populated directory chosen, with a one-line log and the jpg/stb cursor.
  for (const char* prefer : {static_cast<const char*>(nullptr), "true", "01"}) {
    test::ScopedEnv env("LE_DRIVER_PREFER_MP4", prefer);
    std::unique_ptr<DriverCursor> c;
    EXPECT_EQ(logOf([&] { c = DriverCursor::open(m, 2, 11); }),
              "[le-driver] target_frames/ (raw jpg, 6 frames) — read one frame per pull\n");
    EXPECT_EQ(c->name, "jpg/stb");
  }
  test::ScopedEnv env("LE_DRIVER_PREFER_MP4", "1");
  std::unique_ptr<DriverCursor> c;
  // The out-of-range look-ahead 0 and history -3 are logged as look-ahead 1 and history 0.
  const std::string log = logOf([&] { c = DriverCursor::open(m, 0, -3); });
  EXPECT_THAT(log, HasSubstr("[le-driver] LE_DRIVER_PREFER_MP4=1 — target_frames/ is populated and NOT used; "
                             "target_frames.mp4 is the member this consumer reads\n"));
  EXPECT_THAT(log, HasSubstr("[le-driver] target_frames.mp4 decoded IN PLACE (" + c->name +
                             ", 6 frames 48x32, look-ahead 1, history 0) — no frame of the driver is expanded ahead "
                             "of the paste\n"));
  EXPECT_THAT(c->name, StartsWith("mp4/libavcodec "));
  std::vector<uint8_t> out(c->frameBytes);
  // A request for the last of the six frames returns 5.
  EXPECT_EQ(c->pullAt(5, out.data()), 5);
}

TEST(DriverCursorOpen, AFrameDirectoryWithoutItsLastFrameIsNotPopulated) {
  // NT - 1 images leave frame_000005.jpg absent, so the directory does not count as populated and
  // the named video plays instead.
  const Manifest m = driverBundle("partial", NT - 1, "frames", "drv.mp4",
                                  R"("target_frames": "frames", "target_frames_mp4": "drv.mp4",)");
  test::ScopedEnv hw("LE_DRIVER_HWDEC", "0");
  std::unique_ptr<DriverCursor> c;
  EXPECT_THAT(logOf([&] { c = DriverCursor::open(m, 2, 11); }),
              HasSubstr("[le-driver] drv.mp4 decoded IN PLACE ("));
}

TEST(DriverCursorOpen, NamedFrameDirectoryIsRead) {
  // The manifest's target_frames key renames the directory, and the log names it as frames/.
  const Manifest m = driverBundle("named", NT, "frames", "", R"("target_frames": "frames",)");
  std::unique_ptr<DriverCursor> c;
  EXPECT_EQ(logOf([&] { c = DriverCursor::open(m, 2, 11); }),
            "[le-driver] frames/ (raw jpg, 6 frames) — read one frame per pull\n");
}

TEST(DriverCursorOpen, ABundleWithoutADriverIsRefused) {
  const Manifest m = driverBundle("none", 0, "", "");
  // With no member at all, the message still names the default video path inside the bundle.
  EXPECT_EQ(errorOf([&] { DriverCursor::open(m, 2, 11); }),
            "this bundle carries neither a populated target_frames/ nor target_frames.mp4 (" + m.dir +
                "/target_frames.mp4) — there is no driver video to play. REFUSING to create a session.");
}

TEST(DriverCursorOpen, AVideoShorterThanNtFailsWhenItsEndIsReached) {
  // Matroska states no frame count, so the open accepts it.
  const std::string dir = test::scratchDir("short");
  test::writeManifest(dir, NT, W, H, kCrop, 0, R"("target_frames_mp4": "short.mkv",)");
  test::sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=48x32:rate=25 -frames:v 5 -c:v libx264 '" + dir +
           "/short.mkv'");
  test::ScopedEnv hw("LE_DRIVER_HWDEC", "0");
  auto c = DriverCursor::open(loadManifest(dir), 2, 11);
  const std::string message =
      "le_driver: " + c->name +
      " ended after 5 frames, the manifest says NT=6 — a short driver is a session that stops part way through the "
      "loop, refusing";
  std::vector<uint8_t> out(c->frameBytes);
  EXPECT_EQ(errorOf([&] {
              // The sixth pull runs past the end of the five frames and throws.
              for (int f = 0; f < NT; ++f) c->pull(out.data());
            }),
            message);
  // After the failure, even a seek back to frame 0 reports the same message instead of playing
  // again.
  EXPECT_EQ(errorOf([&] { c->pullAt(0, out.data()); }), message);
}

TEST(DriverCursorOpen, MembersTheManifestNamesOutsideTheBundleAreRefused) {
  // Each points at a real video beside the bundle, which would otherwise play.
  const std::string outside = test::scratchDir("outside");
  test::sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=48x32:rate=25 -frames:v 6 -c:v libx264 '" + outside +
           "/v.mp4'");
  struct Case {
    std::string key, name;
    std::function<void(const Manifest&)> open;
  };
  // Three entry points read named members (the driver open, the prior open and
  // ensureIdentityMembers), and each must refuse with the same message.
  const auto driver = [](const Manifest& m) { DriverCursor::open(m, 2, 11); };
  const auto prior = [](const Manifest& m) { DriverCursor::openPrior(m, 2, 11); };
  const auto identity = [](const Manifest& m) { ensureIdentityMembers(m); };
  // Relative escapes through "..", absolute paths and the filesystem root all count as names
  // outside the bundle.
  const std::vector<Case> cases = {
      {"target_frames_mp4", "../" + std::filesystem::path(outside).filename().string() + "/v.mp4", driver},
      {"target_frames_mp4", outside + "/v.mp4", driver},
      {"target_frames", "..", driver},
      {"target_frames", "/", driver},
      {"P_hevc", "../" + std::filesystem::path(outside).filename().string() + "/v.mp4", prior},
      {"P_hevc", outside + "/v.mp4", identity},
      {"P_rgb", "../" + std::filesystem::path(outside).filename().string() + "/v.mp4", identity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.name);
    const std::string dir = test::scratchDir("names");
    // The manifest names only this one member, as a JSON key and string spliced into the top
    // level.
    test::writeManifest(dir, NT, W, H, kCrop, 0, "\"" + c.key + "\": \"" + c.name + "\",");
    EXPECT_EQ(errorOf([&] { c.open(loadManifest(dir)); }),
              "this bundle's manifest names its " + c.key + " member '" + c.name +
                  "', which is not a path inside the bundle — REFUSING to read it");
  }
}

TEST(DriverCursorOpen, LinksOutOfTheBundleAndFifosAreRefusedNotFollowed) {
  namespace fs = std::filesystem;
  const std::string outside = test::scratchDir("elsewhere");
  const std::string src = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=48x32:rate=25 -frames:v 6 ";
  test::sh(src + "-c:v libx264 '" + outside + "/v.mp4'");
  test::sh("mkdir -p '" + outside + "/frames' && " + src + "-start_number 0 '" + outside + "/frames/frame_%06d.jpg'");
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> make;
    std::function<void(const Manifest&)> open;
    std::string message;  // after the bundle directory
  };
  const auto driver = [](const Manifest& m) { DriverCursor::open(m, 2, 11); };
  const std::vector<Case> cases = {
      {"video linked out", [&](const std::string& d) { fs::create_symlink(outside + "/v.mp4", d + "/target_frames.mp4"); },
       driver,
       "this bundle's member target_frames.mp4 (@/target_frames.mp4) leads outside the bundle through a symbolic link "
       "— REFUSING to read it"},
      {"frame directory linked out",
       [&](const std::string& d) { fs::create_directory_symlink(outside + "/frames", d + "/target_frames"); }, driver,
       "this bundle's member target_frames (@/target_frames) leads outside the bundle through a symbolic link — "
       "REFUSING to read it"},
      {"one frame linked out",
       [&](const std::string& d) {
         // The directory is a real copy, and only its first frame is replaced by a link out, so
         // the refusal names that frame and gives the directory as the boundary.
         test::sh("cp -r '" + outside + "/frames' '" + d + "/target_frames'");
         fs::remove(d + "/target_frames/frame_000000.jpg");
         fs::create_symlink(outside + "/frames/frame_000000.jpg", d + "/target_frames/frame_000000.jpg");
       },
       driver,
       "le_driver: @/target_frames/frame_000000.jpg leads outside @/target_frames through a symbolic link — REFUSING "
       "to read it"},
      {"prior linked out", [&](const std::string& d) { fs::create_symlink(outside + "/v.mp4", d + "/P_hevc.mov"); },
       [](const Manifest& m) { DriverCursor::openPrior(m, 2, 11); },
       "this bundle's member P_hevc.mov (@/P_hevc.mov) leads outside the bundle through a symbolic link — REFUSING "
       "to read it"},
      {"video is a fifo", [&](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/target_frames.mp4").c_str(), 0600), 0); },
       driver,
       "this bundle carries neither a populated target_frames/ nor target_frames.mp4 (@/target_frames.mp4) — there "
       "is no driver video to play. REFUSING to create a session."},
      {"manifest is a fifo",
       [&](const std::string& d) {
         // The manifest itself is replaced by a fifo, which loadManifest refuses, so this case has
         // no open call.
         fs::remove(d + "/manifest.json");
         ASSERT_EQ(::mkfifo((d + "/manifest.json").c_str(), 0600), 0);
       },
       nullptr, "cannot open @/manifest.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = test::scratchDir("links");
    test::writeManifest(dir, NT, W, H, kCrop, 0);
    c.make(dir);
    std::string want = c.message;
    // Replaces every '@', because the one-frame case names the bundle directory twice.
    for (size_t at; (at = want.find('@')) != std::string::npos;) want.replace(at, 1, dir);
    EXPECT_EQ(errorOf([&] {
                const Manifest m = loadManifest(dir);
                // Cases without an open call check only loadManifest.
                if (c.open) c.open(m);
              }),
              want);
  }
}

TEST(DriverCursorOpen, ACanvasNoFrameCanHaveIsRefusedBeforeAnythingIsAllocated) {
  // 16385 and 2000000000 each exceed the side limit; 9000 x 9000 = 81000000 passes on each side
  // but exceeds 67108864 pixels.
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{16385, 8}, {8, 2000000000}, {9000, 9000}}) {
    const std::string dir = test::scratchDir("huge");
    // The manifest is written with an 8x8 canvas, and W and H are overwritten afterwards, so only
    // the cursor's own check can refuse them.
    test::writeManifest(dir, NT, 8, 8, kCrop, 0);
    Manifest m = loadManifest(dir);
    m.W = w;
    m.H = h;
    EXPECT_EQ(errorOf([&] { DriverCursor::open(m, 2, 11); }),
              "le_driver: the manifest's canvas " + std::to_string(w) + "x" + std::to_string(h) +
                  " is larger than any driver frame can be (at most 16384 on a side and 67108864 pixels) — refusing");
  }
}

// A prior bundle: a 4:4:4 HEVC video under the canonical name of "P_hevc.mov".
std::string priorBundle() {
  // Built once per process by a static initialiser, so every test here shares one prior video
  // without encoding it again.
  static const std::string dir = [] {
    const std::string d = test::scratchDir("prior");
    test::writeManifest(d, NT, W, H, kCrop, 0, R"("P_hevc": "P_hevc.mov",)");
    // 16x16 matches kCrop, so each decoded frame is one crop of the prior.
    test::sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=16x16:rate=25 -frames:v 6 -c:v libx265 -pix_fmt "
             "yuv444p -x265-params log-level=error '" +
             d + "/source_frames.hevc'");
    return d;
  }();
  return dir;
}

TEST(DriverCursorOpen, PriorIsPlayedFromTheNamedVideoOrRefused) {
  const Manifest m = loadManifest(priorBundle());
  std::unique_ptr<DriverCursor> c;
  const std::string log = logOf([&] { c = DriverCursor::openPrior(m, 2, 11); });
  // Look-ahead 2 and history 11 are logged as given.
  EXPECT_EQ(log, "[le-prior] P_hevc.mov decoded IN PLACE (" + c->name +
                     ", 6 frames 16x16 f16 CHW, look-ahead 2, history 11) — no P.f16 is expanded or mapped\n");
  // Three half-float planes of 16x16 make 16 * 16 * 6 = 1536 bytes a frame.
  EXPECT_EQ(c->frameBytes, size_t{kCrop} * kCrop * 6);

  const std::string empty = test::scratchDir("noprior");
  test::writeManifest(empty, NT, W, H, kCrop, 0);
  EXPECT_EQ(errorOf([&] { DriverCursor::openPrior(loadManifest(empty), 2, 11); }),
            "this bundle carries neither a raw P.f16 nor P_hevc.mov (" + empty +
                "/P_hevc.mov) — there is no warp prior to play. REFUSING to create a session.");
}

TEST(PriorCApi, RowsAreTheDecodedPriorFrames) {
  const std::string dir = priorBundle();
  le_prior* p = nullptr;
  // A look-ahead of 0 is logged as 2 and a history of -1 as 0.
  const std::string log = logOf([&] { p = le_prior_open(dir.c_str(), 0, -1); });
  ASSERT_NE(p, nullptr) << le_last_error();
  EXPECT_THAT(log, HasSubstr("look-ahead 2, history 0)"));
  // A successful open leaves le_last_error empty.
  EXPECT_STREQ(le_last_error(), "");
  EXPECT_THAT(le_prior_backend(p), StartsWith("hevc444/libavcodec "));
  const size_t bytes = le_prior_row_bytes(p);
  ASSERT_EQ(bytes, size_t{kCrop} * kCrop * 6);

  const std::string raw = test::ffmpegRaw(dir + "/source_frames.hevc", "yuv444p");
  std::vector<uint16_t> row(bytes / 2);
  // Frames are read out of order, with frame 1 read twice, and each is compared with ffmpeg's own
  // decode through the half-float oracle.
  for (int i : {4, 1, 1, 5, 0}) {
    ASSERT_EQ(le_prior_row(p, i, row.data(), bytes), 1) << le_last_error();
    EXPECT_TRUE(row == test::halfFrom444(raw, kCrop, kCrop, i)) << "frame " << i;
  }

  // A capacity one byte short is refused, with a message giving both sizes.
  EXPECT_EQ(le_prior_row(p, 0, row.data(), bytes - 1), 0);
  EXPECT_EQ(std::string(le_last_error()), "le_prior_row: cap " + std::to_string(bytes - 1) + " < row bytes " +
                                              std::to_string(bytes));
  // Index NT is one past the last frame; the cursor's seek error comes back with the call's
  // prefix.
  EXPECT_EQ(le_prior_row(p, NT, row.data(), bytes), 0);
  EXPECT_STREQ(le_last_error(), "le_prior_row: le_driver: seek(6) outside [0,6)");
  EXPECT_EQ(le_prior_row(p, 0, nullptr, bytes), 0);
  EXPECT_STREQ(le_last_error(), "le_prior_row: NULL prior/out");
  // A later successful read clears the error left by the earlier failures.
  EXPECT_EQ(le_prior_row(p, 2, row.data(), bytes), 1);
  EXPECT_STREQ(le_last_error(), "");
  le_prior_close(p);
}

TEST(PriorCApi, NullAndBrokenInputs) {
  // Every entry point accepts null: open and row fail with a message, the accessors return 0 or an
  // empty string, and close returns without effect.
  EXPECT_EQ(le_prior_open(nullptr, 2, 0), nullptr);
  EXPECT_STREQ(le_last_error(), "le_prior_open: NULL bundle_dir");
  const std::string missing = test::scratchDir("capi") + "/nothing";
  EXPECT_EQ(le_prior_open(missing.c_str(), 2, 0), nullptr);
  // A directory that does not exist fails when its manifest is opened.
  EXPECT_EQ(std::string(le_last_error()), "le_prior_open: cannot open " + missing + "/manifest.json");
  uint16_t row[4];
  EXPECT_EQ(le_prior_row(nullptr, 0, row, sizeof row), 0);
  EXPECT_STREQ(le_last_error(), "le_prior_row: NULL prior/out");
  EXPECT_EQ(le_prior_row_bytes(nullptr), 0u);
  EXPECT_STREQ(le_prior_backend(nullptr), "");
  le_prior_close(nullptr);
  // The accessors and the close leave the failure readable.
  EXPECT_STREQ(le_last_error(), "le_prior_row: NULL prior/out");
}

}  // namespace
}  // namespace le
