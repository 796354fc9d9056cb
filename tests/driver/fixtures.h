// Tiny test videos made with the ffmpeg CLI, the oracles the decoders are
// checked against (ffmpeg's own decoded planes run through the documented
// integer conversions), and small hand-made bundles.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace le::test {

// The message of the exception fn throws, or "(no error)".
std::string errorOf(const std::function<void()>& fn);

// Runs a shell command; throws when it exits non-zero.
void sh(const std::string& cmd);

// Makes (once per process) `name` in a shared scratch directory from the
// ffmpeg output options `args` applied to a moving lavfi testsrc of w x h and
// `frames` frames; returns its path.
std::string video(const std::string& name, int w, int h, int frames, const std::string& args);

// The frames of `path` as ffmpeg decodes them to raw `pixFmt`, concatenated.
std::string ffmpegRaw(const std::string& path, const std::string& pixFmt);

// Frame f of raw yuv420p frames of w x h, converted to packed RGB24 with the
// BT.601 limited-range integer formula of the driver conversion.
std::vector<uint8_t> rgbFrom420(const std::string& raw, int w, int h, int f);

// Frame f of raw yuv444p frames, converted to three half-float planes with the
// warp prior's integer formula and the v/255 half table.
std::vector<uint16_t> halfFrom444(const std::string& raw, int w, int h, int f);

// Sizes of the packets of the first video stream, in file order.
std::vector<int> packetSizes(const std::string& path);

// Writes dir/manifest.json of a valid bundle with the given geometry (paste
// stamp = canvas); `extra` is spliced in as further top-level members, e.g.
// R"("P_hevc": "p.mov",)".
void writeManifest(const std::string& dir, int NT, int W, int H, int crop, int frames, const std::string& extra = "");

}  // namespace le::test
