// Frame sources against ffmpeg's own decodes: every driver frame must equal
// the documented integer conversion of the planes ffmpeg decodes, every prior
// frame the half table over them; seeking must land on exactly that frame.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "le/driver/source.h"
#include "tests/driver/fixtures.h"
#include "tests/support/support.h"

namespace le::driver {
namespace {

using le::test::errorOf;
using le::test::ffmpegRaw;
using le::test::video;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Every generated video carries NT frames and each source is opened with NT. Opening with a
// different count is the manifest mismatch refused further down.
constexpr int NT = 12, W = 70, H = 46;  // 70: a width that is no multiple of 4 or 16

// Sized by the source's own frameBytes. Throwing when the source ends makes a short source fail
// loudly rather than compare an unfilled buffer.
std::vector<uint8_t> nextFrame(Source& s) {
  std::vector<uint8_t> out(s.frameBytes());
  if (!s.next(out.data())) throw std::runtime_error("source ended");
  return out;
}

// A file name and the ffmpeg encoder arguments video() builds it with.
struct DriverVideo {
  const char* name;
  const char* args;
};

// Several keyframes and B-frames in each, so a seek that trusted the container
// index or a rewind that landed on a later keyframe would show.
const DriverVideo kDriverVideos[] = {
    {"h264_420p.mp4", "-c:v libx264 -pix_fmt yuv420p -g 4 -bf 2"},
    {"h264_420p.mkv", "-c:v libx264 -pix_fmt yuv420p -g 5 -bf 3"},
    {"hevc_420p.mov", "-c:v libx265 -pix_fmt yuv420p -x265-params log-level=error:keyint=4"},
    {"nv12.mkv", "-c:v rawvideo -pix_fmt nv12"},
    // An elementary stream cannot seek: rewinding reopens it.
    {"h264_elementary.h264", "-c:v libx264 -pix_fmt yuv420p -g 4 -bf 2"},
};

TEST(FfSource, DriverFramesEqualTheIntegerConversionAndSeekIsFrameExact) {
  for (const auto& v : kDriverVideos) {
    SCOPED_TRACE(v.name);
    const std::string path = video(v.name, W, H, NT, v.args);
    // ffmpeg's own decode to raw yuv420p is the oracle every driver frame is compared against.
    const std::string raw = ffmpegRaw(path, "yuv420p");
    auto src = openMp4(path, NT, W, H);
    // Three bytes per pixel: 70 * 46 * 3 = 9660 bytes of RGB.
    EXPECT_EQ(src->frameBytes(), size_t{W} * H * 3);
    auto expect = [&](int f) { EXPECT_TRUE(nextFrame(*src) == le::test::rgbFrom420(raw, W, H, f)) << "frame " << f; };
    for (int f = 0; f < NT; ++f) expect(f);
    std::vector<uint8_t> out(src->frameBytes());
    // next keeps returning false once the NT frames are read; it is asked twice to show the end
    // stays put.
    EXPECT_FALSE(src->next(out.data()));
    EXPECT_FALSE(src->next(out.data()));
    src->rewind();
    expect(0);

    src->seek(10);
    expect(10);
    src->seek(3);  // behind: back to the start, three frames decoded
    expect(3);
    expect(4);
    src->seek(9);  // ahead: decodes forward
    expect(9);
    src->seek(10);  // already there
    expect(10);
    expect(11);
    src->seek(11);  // after the end was reached
    expect(11);
    src->seek(0);
    expect(0);
    // -1 and NT (12) both lie outside [0, NT), and both get the same refusal.
    for (int bad : {-1, NT}) EXPECT_EQ(errorOf([&] { src->seek(bad); }), "le_driver: seek outside the member");
  }
}

TEST(FfSource, PriorPlanesEqualTheHalfTableOverFfmpegsPlanes) {
  const int crop = 24;
  const std::string path =
      video("prior444.mov", crop, crop, NT, "-c:v libx265 -pix_fmt yuv444p -x265-params log-level=error:keyint=5");
  const std::string raw = ffmpegRaw(path, "yuv444p");
  auto src = openPriorHevc(path, NT, crop);
  // Six bytes per pixel, three 16-bit values: 24 * 24 * 6 = 3456 bytes.
  ASSERT_EQ(src->frameBytes(), size_t{crop} * crop * 6);
  EXPECT_EQ(src->W(), crop);
  EXPECT_EQ(src->H(), crop);
  EXPECT_THAT(src->name(), ::testing::StartsWith("hevc444/libavcodec "));
  // The byte-oriented next fills a uint16_t buffer of crop * crop * 3 values.
  auto frame = [&]() {
    std::vector<uint16_t> out(size_t{crop} * crop * 3);
    EXPECT_TRUE(src->next(reinterpret_cast<uint8_t*>(out.data())));
    return out;
  };
  for (int f = 0; f < NT; ++f) EXPECT_TRUE(frame() == le::test::halfFrom444(raw, crop, crop, f)) << "frame " << f;
  src->seek(7);
  EXPECT_TRUE(frame() == le::test::halfFrom444(raw, crop, crop, 7));
  src->seek(2);
  EXPECT_TRUE(frame() == le::test::halfFrom444(raw, crop, crop, 2));
}

TEST(FfSource, LimitedRangeBlackAndWhiteBecomeZeroAndOne) {
  // Lossless 4:4:4, so the decoder hands back exactly Y 16 / 235 with neutral chroma.
  const std::string dir = le::test::scratchDir("bw");
  const std::string path = dir + "/bw.mov";
  // Two 16x16 frames of 0.04 s each at 25 fps, one black then one white, joined and stored as
  // lossless yuv444p.
  le::test::sh("ffmpeg -nostdin -v error -y -f lavfi -i color=c=black:s=16x16:d=0.04:r=25 -f lavfi -i "
               "color=c=white:s=16x16:d=0.04:r=25 -filter_complex '[0][1]concat=n=2,format=yuv444p' -c:v libx265 "
               "-x265-params log-level=error:lossless=1 '" +
               path + "'");
  const std::string raw = ffmpegRaw(path, "yuv444p");
  // raw[0] is the first Y sample of frame 0.
  ASSERT_EQ(raw[0], 16);
  // 16 * 16 * 3 = 768 is where frame 1 starts: three 256-byte planes per yuv444p frame. The cast
  // is needed because 235 does not fit a signed char.
  ASSERT_EQ(static_cast<uint8_t>(raw[16 * 16 * 3]), 235);
  auto src = openPriorHevc(path, 2, 16);
  std::vector<uint16_t> px(16 * 16 * 3);
  ASSERT_TRUE(src->next(reinterpret_cast<uint8_t*>(px.data())));
  EXPECT_THAT(px, ::testing::Each(0x0000));
  ASSERT_TRUE(src->next(reinterpret_cast<uint8_t*>(px.data())));
  // 0x3c00 is 1.0 in IEEE half precision, as 0x0000 is 0.0.
  EXPECT_THAT(px, ::testing::Each(0x3c00));
}

TEST(FfSource, RefusesVideosThatDisagreeWithTheManifest) {
  const std::string h264 = video("h264_420p.mp4", W, H, NT, kDriverVideos[0].args);
  const std::string dir = le::test::scratchDir("refuse");
  le::test::spit(dir + "/text.mp4", "not a video at all");
  // An audio-only Matroska file, so it opens as a container but has no video stream.
  le::test::sh("ffmpeg -nostdin -v error -y -f lavfi -i sine=d=0.2 '" + dir + "/audio.mka'");
  struct Case {
    std::string path;
    int nt, w, h;
    std::string message;
  } cases[] = {
      {h264, NT, 64, 48,
       "le_driver: " + h264 + " is 70x46, the manifest says 64x48 — refusing to rescale the driver"},
      {h264, NT - 1, W, H,
       "le_driver: " + h264 + " carries 12 frames, the manifest says NT=11 — member/manifest mismatch, refusing"},
      {dir + "/text.mp4", NT, W, H, "le_driver: " + dir + "/text.mp4 is not a readable container"},
      {dir + "/missing.mp4", NT, W, H, "le_driver: " + dir + "/missing.mp4 is not a readable container"},
      {dir + "/audio.mka", NT, W, H, "le_driver: " + dir + "/audio.mka has no video stream"},
  };
  // errorOf yields the message openMp4 threw, which must match the expected text exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(errorOf([&] { openMp4(c.path, c.nt, c.w, c.h); }), c.message);
  }
}

TEST(FfSource, RefusesContainersWhoseDemuxerReadsOtherFiles) {
  // Each of these, named like the driver member, would play another file on
  // disk: a playlist, a concat list, or a container FFmpeg can open but a
  // bundle never carries.
  const std::string h264 = video("h264_420p.mp4", W, H, NT, kDriverVideos[0].args);
  const std::string dir = le::test::scratchDir("demux");
  // The concat list names this copy by a relative path.
  le::test::sh("cp '" + h264 + "' '" + dir + "/elsewhere.mp4'");
  // An HLS playlist naming the real video by its absolute path.
  le::test::spit(dir + "/hls.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + h264 + "\n#EXT-X-ENDLIST\n");
  le::test::spit(dir + "/concat.mp4", "ffconcat version 1.0\nfile 'elsewhere.mp4'\n");
  // The same stream remuxed into AVI, but with an .mp4 name.
  le::test::sh("ffmpeg -nostdin -v error -y -i '" + h264 + "' -c copy -f avi '" + dir + "/avi.mp4'");
  const std::string tail =
      " stream, and a bundle video is one of mov/mp4, matroska, raw h264/hevc or mpegts — REFUSING to open it (its "
      "demuxer may read other files than the member)";
  // Both openMp4 and openPriorHevc must refuse each file with the same message.
  for (const auto& [file, format] : std::vector<std::pair<std::string, std::string>>{
           {"hls.mp4", "hls"}, {"concat.mp4", "concat"}, {"avi.mp4", "avi"}}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(errorOf([&] { openMp4(dir + "/" + file, NT, W, H); }),
              "le_driver: " + dir + "/" + file + " is a " + format + tail);
    EXPECT_EQ(errorOf([&] { openPriorHevc(dir + "/" + file, NT, W); }),
              "le_driver: " + dir + "/" + file + " is a " + format + tail);
  }
}

TEST(FfSource, RefusesPixelFormatsItDoesNotConvert) {
  const std::string yuvj = video("mjpeg.mkv", W, H, NT, "-c:v mjpeg -pix_fmt yuvj420p");
  const std::string h444 = video("h264_444p.mp4", W, H, NT, "-c:v libx264 -pix_fmt yuv444p");
  const std::string p420 = video("prior420.mov", 24, 24, NT, "-c:v libx265 -pix_fmt yuv420p -x265-params log-level=error");
  const std::string notDriver =
      ", not the 4:2:0 layout the canvas conversion is written for (yuv420p / nv12) — refusing rather than pasting "
      "onto a different pixel domain";
  // Large enough for either kind of source: 70 * 46 * 6 bytes is more than a 24x24 prior frame
  // needs.
  std::vector<uint8_t> out(size_t{W} * H * 6);
  // The lambda calls next after opening, so a refusal raised at either point is caught.
  EXPECT_EQ(errorOf([&] { openMp4(yuvj, NT, W, H)->next(out.data()); }),
            "le_driver: " + yuvj + " decoded to yuvj420p" + notDriver);
  EXPECT_EQ(errorOf([&] { openMp4(h444, NT, W, H)->next(out.data()); }),
            "le_driver: " + h444 + " decoded to yuv444p" + notDriver);
  EXPECT_EQ(errorOf([&] { openPriorHevc(p420, NT, 24)->next(out.data()); }),
            "le_driver: " + p420 +
                " decoded to yuv420p, not the yuv444p a warp prior is authored in — a subsampled prior is a different "
                "mouth, refusing");
}

TEST(FfSource, DecoderChoiceFollowsLeDriverHwdec) {
  const std::string path = video("h264_420p.mp4", W, H, NT, kDriverVideos[0].args);
  // The version comes from the compile-time macros, the same three parts the source name carries.
  const std::string version = std::to_string(LIBAVCODEC_VERSION_MAJOR) + "." +
                              std::to_string(LIBAVCODEC_VERSION_MINOR) + "." +
                              std::to_string(LIBAVCODEC_VERSION_MICRO);
  {
    le::test::ScopedEnv env("LE_DRIVER_HWDEC", "0");
    ::testing::internal::CaptureStderr();
    auto src = openMp4(path, NT, W, H);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("[le-driver] LE_DRIVER_HWDEC=0 — h264_cuvid not attempted; the software decoder is "
                               "the one decoder on this fleet (same samples)\n"));
    // With hardware decoding off, the name reports the software h264 decoder.
    EXPECT_EQ(src->name(), "mp4/libavcodec " + version + " h264");
  }
  {
    // A null value unsets the variable for the block.
    le::test::ScopedEnv env("LE_DRIVER_HWDEC", nullptr);
    ::testing::internal::CaptureStderr();
    auto src = openMp4(path, NT, W, H);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, Not(HasSubstr("not attempted")));
    // The fallback line is checked only when the software decoder was chosen and this libavcodec
    // build knows h264_cuvid. If cuvid opened, the name differs and the check is skipped.
    if (src->name() == "mp4/libavcodec " + version + " h264" && avcodec_find_decoder_by_name("h264_cuvid")) {
      EXPECT_THAT(log, HasSubstr("[le-driver] h264_cuvid refused " + path +
                                 " — falling back to the software h264 decoder (same samples, more CPU)\n"));
    }
    std::vector<uint8_t> out(src->frameBytes());
    // Whichever decoder was picked must still produce a frame.
    EXPECT_TRUE(src->next(out.data()));
  }
}

TEST(FfSource, ResidentBytesCountsTheLargestPacketAndTheDecoderFrames) {
  const std::string path = video("h264_420p.mp4", W, H, NT, kDriverVideos[0].args);
  // Forcing the software decoder keeps the counted bytes the same on every machine.
  le::test::ScopedEnv env("LE_DRIVER_HWDEC", "0");
  auto src = openMp4(path, NT, W, H);
  // 70 * 46 * 3 / 2 = 4830 bytes, one frame in 4:2:0 layout.
  const size_t base = size_t{W} * H * 3 / 2;
  // Before any read: 4830 * 9 = 43470 bytes.
  EXPECT_EQ(src->residentBytes(), base * (4 + 5));
  std::vector<uint8_t> out(src->frameBytes());
  while (src->next(out.data())) {
  }
  // After draining every frame, the count adds the largest packet the file carries.
  const auto sizes = le::test::packetSizes(path);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(src->residentBytes(), size_t(*std::max_element(sizes.begin(), sizes.end())) + base * (4 + 5));
}

TEST(JpgDirSource, ReadsNumberedFramesAndRefusesAWrongSize) {
  const std::string dir = le::test::scratchDir("jpg");
  // Four frames at 70x46, named frame_000000.jpg through frame_000003.jpg.
  le::test::sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=70x46:rate=25 -frames:v 4 -start_number 0 '" +
               dir + "/frame_%06d.jpg'");
  auto src = openJpgDir(dir, 4, W, H);
  EXPECT_EQ(src->name(), "jpg/stb");
  EXPECT_EQ(src->residentBytes(), 0u);
  // Loads one numbered file directly and checks its size, as the expected pixels for frame f.
  auto file = [&](int f) {
    int w = 0, h = 0;
    char name[32];
    std::snprintf(name, sizeof name, "/frame_%06d.jpg", f);
    auto px = le::loadImageRGB(dir + name, &w, &h);
    EXPECT_EQ(w, W);
    EXPECT_EQ(h, H);
    return px;
  };
  for (int f = 0; f < 4; ++f) EXPECT_TRUE(nextFrame(*src) == file(f)) << f;
  std::vector<uint8_t> out(src->frameBytes());
  EXPECT_FALSE(src->next(out.data()));
  src->seek(2);
  EXPECT_TRUE(nextFrame(*src) == file(2));
  src->rewind();
  EXPECT_TRUE(nextFrame(*src) == file(0));
  for (int bad : {-1, 4}) EXPECT_EQ(errorOf([&] { src->seek(bad); }), "le_driver: seek outside the member");

  // Frame 3 is overwritten with a 64x48 image after the source is open, so the size check runs on
  // each read, not only at open.
  le::test::sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x48 -frames:v 1 '" + dir +
               "/frame_000003.jpg'");
  src->seek(3);
  EXPECT_EQ(errorOf([&] { src->next(out.data()); }),
            "le_driver: " + dir + "/frame_000003.jpg is 64x48, the manifest says 70x46 — refusing");
  // With the file gone, the refusal comes from the image loader instead.
  std::remove((dir + "/frame_000003.jpg").c_str());
  src->seek(3);
  EXPECT_EQ(errorOf([&] { src->next(out.data()); }), "decode failed: " + dir + "/frame_000003.jpg");
}

// A JPEG frame with the width and height of its start-of-frame header replaced.
std::string withJpegSize(std::string jpg, int w, int h) {
  // Starts past the two-byte start-of-image marker. i + 9 < size keeps the bytes up to i + 8 in
  // range.
  for (size_t i = 2; i + 9 < jpg.size(); ++i) {
    // A start-of-frame marker is 0xFF followed by 0xC0 to 0xCF, except 0xC4, 0xC8 and 0xCC, which
    // are other JPEG markers.
    if (static_cast<uint8_t>(jpg[i]) == 0xff && (static_cast<uint8_t>(jpg[i + 1]) & 0xf0) == 0xc0 &&
        static_cast<uint8_t>(jpg[i + 1]) != 0xc4 && static_cast<uint8_t>(jpg[i + 1]) != 0xc8 &&
        static_cast<uint8_t>(jpg[i + 1]) != 0xcc) {
      // After the marker come a two-byte length and a precision byte, then height and width as
      // big-endian 16-bit values.
      jpg[i + 5] = static_cast<char>(h >> 8);
      jpg[i + 6] = static_cast<char>(h & 0xff);
      jpg[i + 7] = static_cast<char>(w >> 8);
      jpg[i + 8] = static_cast<char>(w & 0xff);
      return jpg;
    }
  }
  ADD_FAILURE() << "no start-of-frame marker";
  return jpg;
}

TEST(JpgDirSource, AFrameIsMeasuredBeforeItIsDecoded) {
  // A few hundred bytes claiming 65535 x 65535: refused from its header, with
  // nothing decoded (decoding would first allocate 12 GiB). Frame 0 is
  // measured when the source opens, before a cursor sizes its ring.
  const std::string dir = le::test::scratchDir("jpghead");
  le::test::sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=70x46:rate=25 -frames:v 2 -start_number 0 '" +
               dir + "/frame_%06d.jpg'");
  // Frame 1 is kept as the template for both forged headers.
  const std::string good = le::test::slurp(dir + "/frame_000001.jpg");
  le::test::spit(dir + "/frame_000001.jpg", withJpegSize(good, 65535, 65535));
  // Opening succeeds here because only frame 0 is measured at open, and it is still intact.
  auto src = openJpgDir(dir, 2, W, H);
  std::vector<uint8_t> out(src->frameBytes());
  EXPECT_TRUE(src->next(out.data()));
  // Frame 1 is refused from its header alone.
  EXPECT_EQ(errorOf([&] { src->next(out.data()); }),
            "le_driver: " + dir + "/frame_000001.jpg is 65535x65535, the manifest says 70x46 — refusing");

  // Now frame 0 carries the forged size, so opening itself refuses.
  le::test::spit(dir + "/frame_000000.jpg", withJpegSize(good, 65535, 65535));
  EXPECT_EQ(errorOf([&] { openJpgDir(dir, 2, W, H); }),
            "le_driver: " + dir + "/frame_000000.jpg is 65535x65535, the manifest says 70x46 — refusing");
}

TEST(ImageFiles, PngWrittenIsWhatFfmpegDecodes) {
  const std::string dir = le::test::scratchDir("png");
  std::vector<uint8_t> rgb(size_t{5} * 3 * 3);
  // A byte pattern of i * 37 + 11, wrapping mod 256, so neighbouring bytes differ.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 37 + 11);
  le::writePNG(dir + "/x.png", rgb.data(), 5, 3);
  // ffmpeg decoding the written PNG to rgb24 must give back the exact input bytes.
  EXPECT_EQ(le::test::ffmpegRaw(dir + "/x.png", "rgb24"), std::string(rgb.begin(), rgb.end()));
  int w = 0, h = 0;
  EXPECT_TRUE(le::loadImageRGB(dir + "/x.png", &w, &h) == rgb);
  EXPECT_EQ(w, 5);
  EXPECT_EQ(h, 3);

  // A missing directory and a null pixel pointer both end in the same write-failure message.
  EXPECT_EQ(errorOf([&] { le::writePNG(dir + "/no/such/dir/x.png", rgb.data(), 5, 3); }),
            "png write failed: " + dir + "/no/such/dir/x.png");
  EXPECT_EQ(errorOf([&] { le::writePNG(dir + "/y.png", nullptr, 5, 3); }), "png write failed: " + dir + "/y.png");
  // Starts with the PNG signature byte but is not a PNG, so decoding must fail.
  le::test::spit(dir + "/bad.png", "\x89PNG but not really");
  EXPECT_EQ(errorOf([&] { le::loadImageRGB(dir + "/bad.png", &w, &h); }), "decode failed: " + dir + "/bad.png");
}

TEST(MovieDecoderBuild, NamesTheBuiltAgainstVersionAndTheRuntimeConfiguration) {
  // The compile-time libavcodec version followed by the runtime avcodec_configuration string.
  EXPECT_EQ(le::movieDecoderBuild(), "libavcodec " + std::to_string(LIBAVCODEC_VERSION_MAJOR) + "." +
                                         std::to_string(LIBAVCODEC_VERSION_MINOR) + "." +
                                         std::to_string(LIBAVCODEC_VERSION_MICRO) + " / " + avcodec_configuration());
}

}  // namespace
}  // namespace le::driver
