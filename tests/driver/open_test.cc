// Which member a bundle's driver and prior cursors play, what they log, and
// the le_prior_* calls over a prior video.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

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

constexpr int NT = 6, W = 48, H = 32, kCrop = 16;

// A driver bundle: `frameDir`/frame_%06d.jpg (when jpgFrames > 0) and `video`
// (when not empty), with the manifest naming them through `extra`.
Manifest driverBundle(const std::string& tag, int jpgFrames, const std::string& frameDir, const std::string& video,
                      const std::string& extra = "") {
  const std::string dir = test::scratchDir(tag);
  test::writeManifest(dir, NT, W, H, kCrop, 0, extra);
  const std::string src = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=48x32:rate=25 ";
  if (jpgFrames > 0) {
    test::sh("mkdir -p '" + dir + "/" + frameDir + "'");
    test::sh(src + "-frames:v " + std::to_string(jpgFrames) + " -start_number 0 '" + dir + "/" + frameDir +
             "/frame_%06d.jpg'");
  }
  if (!video.empty()) test::sh(src + "-frames:v 6 -c:v libx264 -pix_fmt yuv420p '" + dir + "/" + video + "'");
  return loadManifest(dir);
}

std::string logOf(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

TEST(DriverCursorOpen, APopulatedFrameDirectoryWinsUnlessTheVideoIsPreferred) {
  const Manifest m = driverBundle("both", NT, "target_frames", "target_frames.mp4");
  test::ScopedEnv hw("LE_DRIVER_HWDEC", "0");
  for (const char* prefer : {static_cast<const char*>(nullptr), "true", "01"}) {
    test::ScopedEnv env("LE_DRIVER_PREFER_MP4", prefer);
    std::unique_ptr<DriverCursor> c;
    EXPECT_EQ(logOf([&] { c = DriverCursor::open(m, 2, 11); }),
              "[le-driver] target_frames/ (raw jpg, 6 frames) — read one frame per pull\n");
    EXPECT_EQ(c->name, "jpg/stb");
  }
  test::ScopedEnv env("LE_DRIVER_PREFER_MP4", "1");
  std::unique_ptr<DriverCursor> c;
  const std::string log = logOf([&] { c = DriverCursor::open(m, 0, -3); });
  EXPECT_THAT(log, HasSubstr("[le-driver] LE_DRIVER_PREFER_MP4=1 — target_frames/ is populated and NOT used; "
                             "target_frames.mp4 is the member this consumer reads\n"));
  EXPECT_THAT(log, HasSubstr("[le-driver] target_frames.mp4 decoded IN PLACE (" + c->name +
                             ", 6 frames 48x32, look-ahead 1, history 0) — no frame of the driver is expanded ahead "
                             "of the paste\n"));
  EXPECT_THAT(c->name, StartsWith("mp4/libavcodec "));
  std::vector<uint8_t> out(c->frameBytes);
  EXPECT_EQ(c->pullAt(5, out.data()), 5);
}

TEST(DriverCursorOpen, AFrameDirectoryWithoutItsLastFrameIsNotPopulated) {
  const Manifest m = driverBundle("partial", NT - 1, "frames", "drv.mp4",
                                  R"("target_frames": "frames", "target_frames_mp4": "drv.mp4",)");
  test::ScopedEnv hw("LE_DRIVER_HWDEC", "0");
  std::unique_ptr<DriverCursor> c;
  EXPECT_THAT(logOf([&] { c = DriverCursor::open(m, 2, 11); }),
              HasSubstr("[le-driver] drv.mp4 decoded IN PLACE ("));
}

TEST(DriverCursorOpen, NamedFrameDirectoryIsRead) {
  const Manifest m = driverBundle("named", NT, "frames", "", R"("target_frames": "frames",)");
  std::unique_ptr<DriverCursor> c;
  EXPECT_EQ(logOf([&] { c = DriverCursor::open(m, 2, 11); }),
            "[le-driver] frames/ (raw jpg, 6 frames) — read one frame per pull\n");
}

TEST(DriverCursorOpen, ABundleWithoutADriverIsRefused) {
  const Manifest m = driverBundle("none", 0, "", "");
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
              for (int f = 0; f < NT; ++f) c->pull(out.data());
            }),
            message);
  EXPECT_EQ(errorOf([&] { c->pullAt(0, out.data()); }), message);
}

// A prior bundle: a 4:4:4 HEVC video under the canonical name of "P_hevc.mov".
std::string priorBundle() {
  static const std::string dir = [] {
    const std::string d = test::scratchDir("prior");
    test::writeManifest(d, NT, W, H, kCrop, 0, R"("P_hevc": "P_hevc.mov",)");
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
  EXPECT_EQ(log, "[le-prior] P_hevc.mov decoded IN PLACE (" + c->name +
                     ", 6 frames 16x16 f16 CHW, look-ahead 2, history 11) — no P.f16 is expanded or mapped\n");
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
  const std::string log = logOf([&] { p = le_prior_open(dir.c_str(), 0, -1); });
  ASSERT_NE(p, nullptr) << le_last_error();
  EXPECT_THAT(log, HasSubstr("look-ahead 2, history 0)"));
  EXPECT_STREQ(le_last_error(), "");
  EXPECT_THAT(le_prior_backend(p), StartsWith("hevc444/libavcodec "));
  const size_t bytes = le_prior_row_bytes(p);
  ASSERT_EQ(bytes, size_t{kCrop} * kCrop * 6);

  const std::string raw = test::ffmpegRaw(dir + "/source_frames.hevc", "yuv444p");
  std::vector<uint16_t> row(bytes / 2);
  for (int i : {4, 1, 1, 5, 0}) {
    ASSERT_EQ(le_prior_row(p, i, row.data(), bytes), 1) << le_last_error();
    EXPECT_TRUE(row == test::halfFrom444(raw, kCrop, kCrop, i)) << "frame " << i;
  }

  EXPECT_EQ(le_prior_row(p, 0, row.data(), bytes - 1), 0);
  EXPECT_EQ(std::string(le_last_error()), "le_prior_row: cap " + std::to_string(bytes - 1) + " < row bytes " +
                                              std::to_string(bytes));
  EXPECT_EQ(le_prior_row(p, NT, row.data(), bytes), 0);
  EXPECT_STREQ(le_last_error(), "le_prior_row: le_driver: seek(6) outside [0,6)");
  EXPECT_EQ(le_prior_row(p, 0, nullptr, bytes), 0);
  EXPECT_STREQ(le_last_error(), "le_prior_row: NULL prior/out");
  EXPECT_EQ(le_prior_row(p, 2, row.data(), bytes), 1);
  EXPECT_STREQ(le_last_error(), "");
  le_prior_close(p);
}

TEST(PriorCApi, NullAndBrokenInputs) {
  EXPECT_EQ(le_prior_open(nullptr, 2, 0), nullptr);
  EXPECT_STREQ(le_last_error(), "le_prior_open: NULL bundle_dir");
  const std::string missing = test::scratchDir("capi") + "/nothing";
  EXPECT_EQ(le_prior_open(missing.c_str(), 2, 0), nullptr);
  EXPECT_EQ(std::string(le_last_error()), "le_prior_open: cannot open " + missing + "/manifest.json");
  uint16_t row[4];
  EXPECT_EQ(le_prior_row(nullptr, 0, row, sizeof row), 0);
  EXPECT_STREQ(le_last_error(), "le_prior_row: NULL prior/out");
  EXPECT_EQ(le_prior_row_bytes(nullptr), 0u);
  EXPECT_STREQ(le_prior_backend(nullptr), "");
  le_prior_close(nullptr);
  EXPECT_STREQ(le_last_error(), "");
}

}  // namespace
}  // namespace le
