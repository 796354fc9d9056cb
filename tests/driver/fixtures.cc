/*
 * Test helpers that run ffmpeg and ffprobe through the shell and turn their output into reference
 * data. Generated clips are cached per name for the whole process. Raw decodes are captured as one
 * string and sliced into frames, and each frame is converted to 8-bit RGB or to planar half-float
 * RGB for comparison. Failures become exceptions, and errorOf turns those exceptions back into
 * comparable strings.
 */
#include "tests/driver/fixtures.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "le/simd/simd.h"
#include "tests/support/support.h"

namespace le::test {

// Any std::exception is caught, and "(no error)" stands for a call that returned, so a test can
// compare it like any other message.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

namespace {

std::string capture(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed: " + cmd);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A failing command throws here even if it wrote output, so partial captures never reach a
  // caller.
  if (pclose(p) != 0) throw std::runtime_error("command failed: " + cmd);
  return out;
}

int clamp8(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

}  // namespace

std::string video(const std::string& name, int w, int h, int frames, const std::string& args) {
  // The cache is keyed by name alone, so a later call with the same name gets the first file
  // whatever size, frame count or arguments it passes.
  static std::mutex mu;
  static std::map<std::string, std::string> made;
  static const std::string dir = scratchDir("videos");
  std::lock_guard<std::mutex> lk(mu);
  auto it = made.find(name);
  if (it != made.end()) return it->second;
  const std::string path = dir + "/" + name;
  sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
     ":rate=25 -frames:v " + std::to_string(frames) + " " + args + " '" + path + "'");
  made[name] = path;
  return path;
}

std::string ffmpegRaw(const std::string& path, const std::string& pixFmt) {
  return capture("ffmpeg -nostdin -v error -i '" + path + "' -f rawvideo -pix_fmt " + pixFmt + " -");
}

std::vector<uint8_t> rgbFrom420(const std::string& raw, int w, int h, int f) {
  // Chroma is rounded up per axis; for w=5, h=3: ySize 15, cw 3, cSize 6, so each frame spans 27
  // bytes.
  const size_t ySize = static_cast<size_t>(w) * h, cw = (w + 1) / 2, cSize = cw * ((h + 1) / 2);
  const auto* base = reinterpret_cast<const uint8_t*>(raw.data()) + f * (ySize + 2 * cSize);
  const uint8_t *Y = base, *U = base + ySize, *V = U + cSize;
  std::vector<uint8_t> rgb(ySize * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Integer YUV-to-RGB scaled by 256 with +128 for rounding; Y=16 with U=V=128 gives C=128, so
      // every channel is 128>>8 = 0.
      const int C = 298 * (Y[y * w + x] - 16) + 128;
      // One chroma sample serves each 2x2 block of pixels.
      const int D = U[(y / 2) * cw + x / 2] - 128, E = V[(y / 2) * cw + x / 2] - 128;
      uint8_t* px = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      px[0] = clamp8((C + 409 * E) >> 8);
      px[1] = clamp8((C - 100 * D - 208 * E) >> 8);
      px[2] = clamp8((C + 516 * D) >> 8);
    }
  return rgb;
}

std::vector<uint16_t> halfFrom444(const std::string& raw, int w, int h, int f) {
  const size_t plane = static_cast<size_t>(w) * h;
  const auto* base = reinterpret_cast<const uint8_t*>(raw.data()) + f * plane * 3;
  std::vector<uint16_t> out(plane * 3);
  for (size_t i = 0; i < plane; ++i) {
    // Same conversion scaled by 65536; Y=235, U=V=128 gives (16712328+32768)>>16 = 255.
    const int y = (base[i] - 16) * 76312, u = base[plane + i] - 128, v = base[2 * plane + i] - 128;
    const int rgb[3] = {clamp8((y + 104600 * v + 32768) >> 16), clamp8((y - 25672 * u - 53280 * v + 32768) >> 16),
                        clamp8((y + 132200 * u + 32768) >> 16)};
    for (int c = 0; c < 3; ++c) out[c * plane + i] = le::f32ToF16(static_cast<float>(rgb[c]) / 255.0f);
  }
  return out;
}

std::vector<int> packetSizes(const std::string& path) {
  std::istringstream in(capture("ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 '" +
                                path + "'"));
  std::vector<int> sizes;
  // Reads integers until extraction fails.
  for (int s; in >> s;) sizes.push_back(s);
  return sizes;
}

void writeManifest(const std::string& dir, int NT, int W, int H, int crop, int frames, const std::string& extra) {
  auto n = [](int v) { return std::to_string(v); };
  // extra is spliced in verbatim before "NT", so it must be empty or end with a comma.
  spit(dir + "/manifest.json", "{\"format\": \"le-bundle-v0\", \"agent\": \"test\", " + extra + " \"NT\": " + n(NT) +
                                   ", \"H\": " + n(H) + ", \"W\": " + n(W) + ", \"crop\": " + n(crop) +
                                   ", \"amount\": 1.3, \"sigma\": 2, \"ksize\": 13, \"frames\": " + n(frames) +
                                   ", \"M_src_w\": " + n(W) + ", \"M_src_h\": " + n(H) + "}\n");
}

}  // namespace le::test
