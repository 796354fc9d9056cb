// The rendering context through its C calls, on the forged tiny bundles.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "le/bundle/identity.h"
#include "le/bundle/manifest.h"
#include "le/le.h"
#include "le/paste/paste.h"
#include "le/session/context.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using le::test::forged;

// Owns one context handle and destroys it when the scope ends. A failed create leaves a null
// handle here, which le_destroy accepts, as the null-handle test shows.
struct Ctx {
  le_ctx* c;
  explicit Ctx(le_ctx* p) : c(p) {}
  ~Ctx() { le_destroy(c); }
};

// A copy of a forged bundle that a test may damage.
std::string copyBundle(const std::string& name, const std::string& tag) {
  // The copy goes into a scratch directory, so truncating or deleting files in it leaves the
  // shared forged bundle intact for the other tests.
  std::string dir = le::test::scratchDir(tag) + "/" + name;
  fs::copy(forged(name), dir, fs::copy_options::recursive);
  return dir;
}

// Counts every entry readdir yields, including "." and "..", and returns 0 when the directory
// cannot be opened. On /proc/self/fd the descriptor opendir holds is counted as well, but it is
// counted in both the before and after readings, so comparing them still works.
int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Counts the lines of /proc/self/maps that contain the needle. Given a bundle path, this is the
// number of mappings of files under that bundle.
int countMapsMentioning(const std::string& needle) {
  std::ifstream f("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline(f, line))
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

TEST(Context, ArgumentErrorsAndNullHandles) {
  // A null model key and a null bundle directory produce the same message, so a caller cannot tell
  // them apart from the text alone.
  EXPECT_EQ(le_create(forged("tiny").c_str(), nullptr, 0, nullptr), nullptr);
  EXPECT_STREQ(le_last_error(), "le_create: NULL bundle_dir/model_key");
  EXPECT_EQ(le_create(nullptr, "render", 0, nullptr), nullptr);
  EXPECT_STREQ(le_last_error(), "le_create: NULL bundle_dir/model_key");

  // Each getter returns 0 for a null handle instead of dereferencing it.
  EXPECT_EQ(le_nt(nullptr), 0);
  EXPECT_EQ(le_width(nullptr), 0);
  EXPECT_EQ(le_height(nullptr), 0);
  EXPECT_EQ(le_crop(nullptr), 0);
  EXPECT_EQ(le_drive_frames(nullptr), 0);
  // This call needs no context. 21 rows of 3 floats make the 63-float keypoint arrays used below.
  EXPECT_EQ(le_host_kp_rows(), 21);
  le_destroy(nullptr);

  float kp[63] = {0};
  uint8_t px[4] = {0};
  // A failing call returns null or 0 and leaves a message naming itself. The two rgba calls are
  // checked only for their 0 return.
  EXPECT_EQ(le_render_kp_crop(nullptr, 0, kp, kp), nullptr);
  EXPECT_STREQ(le_last_error(), "le_render_kp_crop: bad args");
  EXPECT_EQ(le_render_drive_crop(nullptr, 0), nullptr);
  EXPECT_STREQ(le_last_error(), "le_render_drive_crop: bad frame index");
  EXPECT_EQ(le_paste_crop(nullptr, 0, kp, px, sizeof px), 0);
  EXPECT_STREQ(le_last_error(), "le_paste_crop: bad args / out too small");
  EXPECT_EQ(le_paste_last(nullptr, 0), nullptr);
  EXPECT_STREQ(le_last_error(), "le_paste_last: bad args / no prior render");
  EXPECT_EQ(le_target_frame(nullptr, 0), nullptr);
  EXPECT_STREQ(le_last_error(), "le_target_frame: bad args");
  EXPECT_EQ(le_render_kp_rgba(nullptr, 0, kp, kp, px, sizeof px), 0);
  EXPECT_EQ(le_render_drive_rgba(nullptr, 0, px, sizeof px), 0);
}

TEST(Context, RendersPastesAndReportsEachMisuse) {
  Ctx ctx(le_create(forged("tiny").c_str(), "render", 0, nullptr));
  ASSERT_NE(ctx.c, nullptr) << le_last_error();
  // The tiny bundle has 6 target frames, a 160x96 canvas, a 64-pixel crop and 10 driver frames.
  const int NT = le_nt(ctx.c), W = le_width(ctx.c), H = le_height(ctx.c), crop = le_crop(ctx.c);
  EXPECT_EQ(NT, 6);
  EXPECT_EQ(W, 160);
  EXPECT_EQ(H, 96);
  EXPECT_EQ(crop, 64);
  EXPECT_EQ(le_drive_frames(ctx.c), 10);

  // Before anything has been rendered, there is no crop to paste.
  EXPECT_EQ(le_paste_last(ctx.c, 0), nullptr);
  EXPECT_STREQ(le_last_error(), "le_paste_last: bad args / no prior render");

  std::vector<float> kp(63, 0.1f);
  // Source indices run from 0 to NT-1, so NT itself is refused.
  EXPECT_EQ(le_render_kp_crop(ctx.c, NT, kp.data(), kp.data()), nullptr);
  EXPECT_STREQ(le_last_error(), "le_render_kp_crop: bad args");
  // This crop pointer is used again later as the crop handed to le_paste_crop.
  const float* c = le_render_kp_crop(ctx.c, NT - 1, kp.data(), kp.data());
  ASSERT_NE(c, nullptr) << le_last_error();
  EXPECT_STREQ(le_last_error(), "");  // a success clears the earlier failure

  // With 10 driver frames, the valid indices are 0 to 9.
  EXPECT_EQ(le_render_drive_crop(ctx.c, 10), nullptr);
  EXPECT_STREQ(le_last_error(), "le_render_drive_crop: bad frame index");

  // The RGBA buffer one byte short: the crop renders, then the paste refuses.
  std::vector<uint8_t> rgba(static_cast<size_t>(W) * H * 4);
  // The buffer is 160*96*4-1 = 61439 bytes. The crop is rendered before the size check, which is
  // why le_paste_last succeeds right after this failure.
  EXPECT_EQ(le_render_drive_rgba(ctx.c, 0, rgba.data(), rgba.size() - 1), 0);
  EXPECT_STREQ(le_last_error(), "le_render_*_rgba: out buffer too small");
  ASSERT_NE(le_paste_last(ctx.c, 0), nullptr) << "the crop of the failed rgba call was rendered";

  // A full render: outside the pasted crop the frame is the driver frame as
  // it is; alpha is opaque everywhere; the face region differs.
  ASSERT_EQ(le_render_drive_rgba(ctx.c, 3, rgba.data(), rgba.size()), 1) << le_last_error();
  // The target frame is copied into a separate vector of W*H*3 RGB bytes, so the comparison below
  // works on a fixed copy of the driver frame.
  const uint8_t* target = le_target_frame(ctx.c, 3);  // drive frame 3 renders source frame 3
  ASSERT_NE(target, nullptr) << le_last_error();
  std::vector<uint8_t> driver(target, target + static_cast<size_t>(W) * H * 3);
  size_t same = 0, differ = 0;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      size_t i = static_cast<size_t>(y) * W + x;
      // Every alpha byte must be 255, including pixels the paste never reached.
      EXPECT_EQ(rgba[4 * i + 3], 255);
      bool eq = rgba[4 * i] == driver[3 * i] && rgba[4 * i + 1] == driver[3 * i + 1] &&
                rgba[4 * i + 2] == driver[3 * i + 2];
      (eq ? same : differ)++;
      // The pasted crop must stay off the canvas edge, so every border pixel must equal the driver
      // frame exactly.
      if (x == 0 || y == 0 || x == W - 1 || y == H - 1) {
        EXPECT_TRUE(eq) << "border pixel " << x << "," << y;
      }
    }
  }
  EXPECT_GT(differ, 0u);
  // The 64x64 crop covers at most 4096 of the 15360 canvas pixels, so unchanged pixels must
  // outnumber changed ones.
  EXPECT_GT(same, differ);

  // le_paste_crop writes into the caller's buffer, refusing one that is short.
  std::vector<uint8_t> rgb(static_cast<size_t>(W) * H * 3);
  // The size check comes first here: 46079 bytes is one short of 160*96*3.
  EXPECT_EQ(le_paste_crop(ctx.c, 0, c, rgb.data(), rgb.size() - 1), 0);
  EXPECT_STREQ(le_last_error(), "le_paste_crop: bad args / out too small");
  // A crop rendered for drive frame 0 is pasted with source index 0.
  EXPECT_EQ(le_paste_crop(ctx.c, 0, le_render_drive_crop(ctx.c, 0), rgb.data(), rgb.size()), 1) << le_last_error();
  EXPECT_EQ(le_target_frame(ctx.c, NT), nullptr);
  EXPECT_STREQ(le_last_error(), "le_target_frame: bad args");
}

TEST(Context, ThreadCountsBelowOneTakeTheBudget) {
  for (int threads : {0, -1}) {
    // Zero and negative thread counts must both still yield a context that renders. The last
    // argument is an empty string rather than null.
    Ctx ctx(le_create(forged("tiny_canonical").c_str(), "render", threads, ""));
    ASSERT_NE(ctx.c, nullptr) << le_last_error();
    EXPECT_NE(le_render_drive_crop(ctx.c, 0), nullptr) << le_last_error();
  }
}

TEST(Context, ShortPasteMaskIsRefused) {
  std::string dir = copyBundle("tiny", "shortmask");
  // The crop is 64, so the mask must hold 64*64 = 4096 bytes. Dropping one byte must make create
  // fail, with the path and both counts in the message.
  fs::resize_file(dir + "/mask_512.u8", 64 * 64 - 1);
  EXPECT_EQ(le_create(dir.c_str(), "render", 1, nullptr), nullptr);
  EXPECT_EQ(std::string(le_last_error()), "le_create: mask read failed: " + dir + "/mask_512.u8 holds 4095 of the 4096 "
                                          "bytes a 64x64 mask needs");
}

TEST(Context, FailedCreateLeavesNothingBehind) {
  // Everything up to the driver cursor builds (manifest, identity and its
  // mappings, renderer, paste); then the driver video is missing.
  std::string dir = copyBundle("tiny", "nodriver");
  // Both the frame directory and the video are removed, so the driver has no source at all.
  fs::remove_all(dir + "/target_frames");
  fs::remove(dir + "/target_frames.mp4");
  // Warm up process-wide state (runtime, thread pools) so the counts below
  // measure only what the failed create leaves.
  { Ctx warm(le_create(forged("tiny").c_str(), "render", 1, nullptr)); }
  const int fds = countEntries("/proc/self/fd"), threads = le::test::threadCount();
  EXPECT_EQ(le_create(dir.c_str(), "render", 1, nullptr), nullptr);
  EXPECT_NE(std::string(le_last_error()).find("le_create: "), std::string::npos);
  // Equal descriptor counts mean every file the failed create opened was closed again.
  EXPECT_EQ(countEntries("/proc/self/fd"), fds);
  EXPECT_EQ(le::test::threadCountAfterJoins(threads), threads);
  // No file under the damaged bundle may remain mapped after the failure.
  EXPECT_EQ(countMapsMentioning(dir), 0);
}

// The whole path through the C interface is the composition of its parts:
// the driver frame, the renderer's crop, and the paste with that frame's
// transform, done here by hand.
TEST(Context, DriveRgbaIsTheDriverFrameWithTheCropPasted) {
  const std::string bundle = forged("tiny");
  Ctx ctx(le_create(bundle.c_str(), "render", 1, nullptr));
  ASSERT_NE(ctx.c, nullptr) << le_last_error();
  const int W = le_width(ctx.c), H = le_height(ctx.c);
  le::Manifest m = le::loadManifest(bundle);
  le::Identity id(m);
  le::Drive drive = le::loadDrive(m);
  // The pieces are loaded straight from the manifest, independently of the context, so the
  // expected frame is built without going through the C interface.
  le::Paste paste(le::readPasteMask(m), m.crop, m.unsharp);

  // Frames 6 and 9 lie beyond NT-1 = 5, so the source index must come from drive.si and cannot be
  // assumed equal to the drive frame.
  for (int frame : {0, 6, 9}) {
    const int si = drive.si[frame];
    const float* crop = le_render_drive_crop(ctx.c, frame);
    ASSERT_NE(crop, nullptr) << le_last_error();
    // The crop is copied before le_render_drive_rgba renders again, so the expected image does not
    // depend on the returned buffer staying as it was.
    std::vector<float> cropCopy(crop, crop + static_cast<size_t>(m.crop) * m.crop * 3);
    const uint8_t* target = le_target_frame(ctx.c, si);
    ASSERT_NE(target, nullptr) << le_last_error();
    std::vector<uint8_t> want(target, target + static_cast<size_t>(W) * H * 3);
    // The crop is pasted at a scale of 255 with that source frame's transform onto the copied
    // target frame, giving the expected RGB canvas.
    paste.composite(cropCopy.data(), 255.0f, id.M(si), want.data(), W, H);

    std::vector<uint8_t> rgba(static_cast<size_t>(W) * H * 4);
    ASSERT_EQ(le_render_drive_rgba(ctx.c, frame, rgba.data(), rgba.size()), 1) << le_last_error();
    size_t mismatches = 0;
    // Only the three colour bytes of each RGBA pixel are compared. Any single differing byte fails
    // the frame.
    for (size_t i = 0, n = static_cast<size_t>(W) * H; i < n; ++i)
      for (int c = 0; c < 3; ++c) mismatches += rgba[4 * i + c] != want[3 * i + c];
    EXPECT_EQ(mismatches, 0u) << "drive frame " << frame;
  }
}

}  // namespace
